// Placeholder: replaced by the real unit.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <cstdio>
#include "kelpo.h"

KELPO_CacheFile * KELPO_AllocCache(KELPO_Context *ctx) { return nullptr; }

void KELPO_FreeCache(KELPO_Context *ctx, KELPO_CacheFile *cur) {}

void KELPO_MoveFrontMRU(KELPO_Context *ctx, KELPO_CacheFile *cur) {}

KELPO_CacheFile * KELPO_LookupCache(KELPO_Context *ctx, const char *name) { return nullptr; }

void KELPO_ReleaseCache(KELPO_Context *ctx, KELPO_CacheFile *cache) {}

void KELPO_DropCache(KELPO_Context *ctx, const char *name) {}

int KELPO_CommitCacheAll(KELPO_Context *ctx) { return 0; }

int KELPO_ClearCacheAll(KELPO_Context *ctx) { return 0; }

void KELPO_ClearCacheMost(KELPO_Context *ctx) {}

KELPO_CacheFile * KELPO_GetCache(KELPO_Context *ctx, const char *name) { return nullptr; }

int KELPO_CommitCache(KELPO_Context *ctx, KELPO_CacheFile *cur) { return 0; }
