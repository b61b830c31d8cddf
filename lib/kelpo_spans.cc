// Placeholder: replaced by the real unit.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <cstdio>
#include "kelpo.h"

int KELPO_AllocSpansNode(KELPO_Context *ctx) { return 0; }

void KELPO_FreeSpansNode(KELPO_Context *ctx, int node) {}

void KELPO_InsertSpan(KELPO_Context *ctx, u64 offs, u32 size, const char *name) {}

void KELPO_InsertSpan_R(KELPO_Context *ctx, int node, u64 roffs, u64 offs, u32 size, const char *name) {}

int KELPO_DeleteSpan(KELPO_Context *ctx, u64 offs) { return 0; }

int KELPO_DeleteSpan_R(KELPO_Context *ctx, int node, u64 offs) { return 0; }

int KELPO_LookupSpan(KELPO_Context *ctx, u64 offs, u32 *sz) { return 0; }

int KELPO_LookupSpan_R(KELPO_Context *ctx, int node, u64 offs, u32 *sz) { return 0; }

u64 KELPO_SpanNodeGetMin(KELPO_Context *ctx, int node) { return 0; }

u64 KELPO_SpanNodeGetMax(KELPO_Context *ctx, int node) { return 0; }

int KELPO_SpanNodeGetH(KELPO_Context *ctx, int node) { return 0; }

int KELPO_SpanNodeCalcH(KELPO_Context *ctx, int node) { return 0; }

u64 KELPO_SpanNodeCalcMid(KELPO_Context *ctx, int node) { return 0; }

void KELPO_BalanceSpansNode(KELPO_Context *ctx, int node) {}

int KELPO_NextSpan(KELPO_Context *ctx, u64 offs) { return 0; }

u64 KELPO_NextSpan_R(KELPO_Context *ctx, int node, u64 offs, u64 roffs) { return 0; }

int KELPO_CheckSpan(KELPO_Context *ctx, u64 offs, u32 size) { return 0; }

u64 KELPO_FindMinSpan(KELPO_Context *ctx, u32 size) { return 0; }

void KELPO_FindMinSpan_R(KELPO_Context *ctx, int node, u32 size, u64 *offs, u32 *sz, u64 roffs) {}

void KELPO_PrintFreeSpans(KELPO_Context *ctx) {}

void KELPO_PrintFreeSpans_R(KELPO_Context *ctx, int node, u64 roffs) {}
