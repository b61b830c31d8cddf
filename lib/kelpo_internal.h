// Library-private declarations shared by the units of libkelpo.
#ifndef KELPO_INTERNAL_H
#define KELPO_INTERNAL_H

#include <string>
#include <unordered_set>
#include <vector>

#include "kelpo.h"

// Private state of a context, owned by it (KELPO_Context::priv).
struct KELPO_Private {
  std::string image_name;  // host name of the image, for messages

  // Span labels are copied here: the texts they come from (root-table
  // names, cache paths) move or go away, the copies stay put.
  std::unordered_set<std::string> labels;
  const char *Label(const char *s) {
    if (!s) return nullptr;
    return labels.insert(s).first->c_str();
  }

  // --- kelpo_image ---------------------------------------------------------
  // Entries met by the chain walk of an open (one byte each), so a chain
  // that loops or joins another is refused; empty outside the walk.
  std::vector<unsigned char> walk_seen;
  int walk_depth = 0;

  // --- kelpo_cache ---------------------------------------------------------
  // (fields of the cache unit go here)
};

// The private state of ctx, made on first use.
KELPO_Private *kelpo_Priv(KELPO_Context *ctx);
// The image's host name for messages ("image" when unknown).
const char *kelpo_ImageName(KELPO_Context *ctx);
// Releases every byte the context owns (root table, span pool, cache
// records with their paths, buffers and fragment arrays, private state) and
// the context itself. Does not touch ctx->fd.
void kelpo_FreeContext(KELPO_Context *ctx);
// The cache's key of an image path (kelpo_cache): the stored form, its
// components shortened as the directory keeps them and joined by one "/".
// A path that names nothing keeps its text with the "/" runs folded.
std::string kelpo_CacheKey(const char *name);

// Byte-order hooks and clocks (libkelpo); installed by KELPO_Init.
u16 kelpo_us(int v);
u32 kelpo_ui(u32 v);
u64 kelpo_ul(u64 v);
u16 kelpo_swus(int v);
u32 kelpo_swui(u32 v);
u64 kelpo_swul(u64 v);
u32 kelpo_def_time(void);
u32 kelpo_def_timems(void);
extern u16 (*KELPO_US)(int);
extern u32 (*KELPO_UI)(u32);
extern u64 (*KELPO_UL)(u64);
extern u32 (*KELPO_GetTime)(void);
extern u32 (*KELPO_GetTimeMS)(void);

#endif
