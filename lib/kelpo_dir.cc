// Placeholder: replaced by the real unit.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <cstdio>
#include "kelpo.h"

KELPO_DIR * KELPO_OpenDir(KELPO_Context *ctx, const char *name) { return nullptr; }

char * KELPO_ReadDir(KELPO_DIR *dir) { return nullptr; }

void KELPO_RewindDir(KELPO_DIR *dir) {}

void KELPO_CloseDir(KELPO_DIR *dir) {}

int KELPO_MkDir(KELPO_Context *ctx, const char *name) { return 0; }
