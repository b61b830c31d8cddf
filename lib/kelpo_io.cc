// Placeholder: replaced by the real unit.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <cstdio>
#include "kelpo.h"

KELPO_FILE * KELPO_OpenFile(KELPO_Context *ctx, const char *name, const char *mode) { return nullptr; }

int KELPO_Close(KELPO_FILE *fd) { return 0; }

int KELPO_Read(KELPO_FILE *fd, void *buf, int sz) { return 0; }

int KELPO_Write(KELPO_FILE *fd, const void *buf, int sz) { return 0; }

u32 KELPO_Seek(KELPO_FILE *fd, u32 offs, int rel) { return 0; }

u32 KELPO_Tell(KELPO_FILE *fd) { return 0; }
