// libkelpo: one-time initialisation, byte-order hooks and clocks, and the
// ownership of a context's private state. Nothing in the library itself uses
// the hooks (every image field goes through the byte-wise accessors); they
// are set up for library clients.
#include <cstdlib>
#include <cstring>

#include "kelpo_internal.h"

// Picks identity or byte-swapping hooks from a probe of the host's byte order, once per process;
// before KELPO_Init they are null. A context's private state is created on demand and released
// with the context.
static int kelpo_init;
int kelpo_endianess;

u16 (*KELPO_US)(int);
u32 (*KELPO_UI)(u32);
u64 (*KELPO_UL)(u64);
u32 (*KELPO_GetTime)(void);
u32 (*KELPO_GetTimeMS)(void);

u16 kelpo_us(int v) { return (u16)v; }
u32 kelpo_ui(u32 v) { return v; }
u64 kelpo_ul(u64 v) { return v; }
// 0x1234 becomes 0x3412; bits above the low 16 are dropped.
u16 kelpo_swus(int v) { return (u16)(((v & 0xFF) << 8) | ((v >> 8) & 0xFF)); }
u32 kelpo_swui(u32 v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
u64 kelpo_swul(u64 v) {
  return ((u64)kelpo_swui((u32)v) << 32) | kelpo_swui((u32)(v >> 32));
}
u32 kelpo_def_time(void) { return 0; }
u32 kelpo_def_timems(void) { return 0; }

int KELPO_Init(void) {
  // Later calls stop here, so a clock installed after the first call is kept, while one installed
  // before it is overwritten.
  if (kelpo_init) return 0;
  kelpo_init = 1;
  KELPO_GetTime = kelpo_def_time;
  KELPO_GetTimeMS = kelpo_def_timems;
  const byte probe[4] = {0x12, 0x34, 0x56, 0x78};
  u32 v;
  std::memcpy(&v, probe, 4);
  if (v == 0x78563412u) {
    kelpo_endianess = 0;
    KELPO_US = kelpo_us;
    KELPO_UI = kelpo_ui;
    KELPO_UL = kelpo_ul;
  } else if (v == 0x12345678u) {
    kelpo_endianess = 1;
    KELPO_US = kelpo_swus;
    KELPO_UI = kelpo_swui;
    KELPO_UL = kelpo_swul;
  }
  return 0;
}

void KELPO_SetTimeFunc(u32 (*fn)(void)) { KELPO_GetTime = fn; }
void KELPO_SetTimeFuncMS(u32 (*fn)(void)) { KELPO_GetTimeMS = fn; }

KELPO_Private *kelpo_Priv(KELPO_Context *ctx) {
  // Null when the allocation fails; the next call then tries again.
  if (!ctx->priv) ctx->priv = new (std::nothrow) KELPO_Private();
  return ctx->priv;
}

const char *kelpo_ImageName(KELPO_Context *ctx) {
  // The name is borrowed from image_name and lasts only until that string changes or the context
  // is freed.
  if (ctx && ctx->priv && !ctx->priv->image_name.empty())
    return ctx->priv->image_name.c_str();
  return "image";
}

void kelpo_FreeContext(KELPO_Context *ctx) {
  if (!ctx) return;
  if (ctx->cachebuf) {
    // Each entry's blocks go before the array that holds their pointers; free ignores null ones.
    for (int i = 0; i < 1024; i++) {
      KELPO_CacheFile *c = &ctx->cachebuf[i];
      std::free(c->path);
      std::free(c->buffer);
      std::free(c->frag);
    }
    std::free(ctx->cachebuf);
  }
  std::free(ctx->root);
  std::free(ctx->span);
  delete ctx->priv;
  delete ctx;
}
