// Placeholder: replaced by the real unit.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <cstdio>
#include "kelpo.h"

int KELPO_CreateImage(const char *name) { return 0; }

KELPO_Context * KELPO_OpenImage(const char *name) { return nullptr; }

int KELPO_ProcessDir_R(KELPO_Context *ctx, int pos, const char *path) { return 0; }

int KELPO_CommitRoot(KELPO_Context *ctx) { return 0; }

int KELPO_CommitImage(KELPO_Context *ctx) { return 0; }

int KELPO_CloseImage(KELPO_Context *ctx) { return 0; }

int KELPO_FindFreeEntry(KELPO_Context *ctx, int last) { return 0; }

const char * KELPO_ParseName(const char *s, char *obuf) { return nullptr; }

int KELPO_LocateFile(KELPO_Context *ctx, const char *name) { return 0; }

int KELPO_LocateFile_R(KELPO_Context *ctx, int pos, const char *name) { return 0; }

int KELPO_CreateFile(KELPO_Context *ctx, const char *name) { return 0; }

int KELPO_CreateFile_R(KELPO_Context *ctx, int pos, const char *name) { return 0; }

int KELPO_DeleteFile(KELPO_Context *ctx, const char *name) { return 0; }

int KELPO_DeleteFile_R(KELPO_Context *ctx, int pos, int up, const char *name) { return 0; }

int KELPO_LocateFork(KELPO_Context *ctx, int pos, const char *name) { return 0; }

int KELPO_CreateFork(KELPO_Context *ctx, int pos, const char *name) { return 0; }

int KELPO_StatFile(KELPO_Context *ctx, const char *name, KELPO_STAT *stat) { return 0; }

int KELPO_SetFileTime(KELPO_Context *ctx, const char *name, u32 t) { return 0; }
