// Placeholder: replaced by the real unit.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <cstdio>
#include "kelpo.h"

KELPO_CacheFile * KELPO_GetCacheFragmented(KELPO_Context *ctx, const char *name) { return nullptr; }

int KELPO_BufferFragmented(KELPO_Context *ctx, KELPO_CacheFile *cur) { return 0; }

int KELPO_CommitCacheFragment(KELPO_Context *ctx, KELPO_CacheFile *cur, int num) { return 0; }

int KELPO_CommitCacheFragmented(KELPO_Context *ctx, KELPO_CacheFile *cur) { return 0; }
