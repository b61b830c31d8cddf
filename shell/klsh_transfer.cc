// Placeholder: replaced by the real unit.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <cstdio>
#include "kelpo.h"
#include "kelposh.h"

void KELPO_AddFile(KELPO_Context *ctx, const char *name) {}

void KELPO_ExtractFile(KELPO_Context *ctx, const char *name) {}

void KELPO_ExtractFiles(KELPO_Context *ctx, const char *const *ms) {}

void KELPO_ExtractFiles_R(KELPO_Context *ctx, int pos, const char *path, const char *const *ms) {}

u32 KELPO_FromCTime(const time_t *tp) { return 0; }

time_t KELPO_ToCTime(u32 t) { return 0; }

char * KELPO_TimeStr(u32 t) { return nullptr; }
