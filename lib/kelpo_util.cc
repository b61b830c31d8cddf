// Placeholder: replaced by the real unit.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <cstdio>
#include "kelpo.h"

u16 KELPO_GetU16(const byte *s) { return 0; }

u32 KELPO_GetU32(const byte *s) { return 0; }

u64 KELPO_GetU64(const byte *s) { return 0; }

void KELPO_SetU16(byte *s, int i) {}

void KELPO_SetU32(byte *s, u32 i) {}

void KELPO_SetU64(byte *s, u64 i) {}

u32 KELPO_CRC32(const byte *buf, int sz, u32 lcrc) { return 0; }

u32 KELPO_CombineCRC32(u32 crc1, u32 crc2, u32 len2) { return 0; }

int KELPO_CharEq(int i, int j) { return 0; }

int KELPO_Match(const char *s0, const char *s1) { return 0; }

int KELPO_Match2(const char *s0, const char *s1) { return 0; }

int KELPO_MultiMatch(const char *const *ms, const char *s) { return 0; }

int kelpo_stricmp(const char *s0, const char *s1) { return 0; }

int KELPO_HashName(const char *name) { return 0; }

int KELPO_WritePad(FILE *fd, int sz) { return 0; }

void kelpo_ShortenName(const char *comp, int len, char *obuf) {}

int kelpo_ShortNameHash(const char *comp, int len) { return 0; }

u32 kelpo_PackTime(int year, int month, int day, int hour, int minute, int second) { return 0; }

kelpo_TimeFields kelpo_UnpackTime(u32 t) { return {}; }
