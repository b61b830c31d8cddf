// kelpo_spans: the space map of an open image. It keeps every occupied byte
// range of the image file (header area, root table, stored blocks) as a span
// in a height-balanced binary tree whose leaves hold the spans in order of
// start offset and whose inner nodes hold a split key (the smallest start in
// the right subtree) and a height. Nodes live in one malloc'd pool on the
// context, addressed by index; slot 0 is never used, so 0 means "none".
// Invariants: every inner node has two children; leaf starts increase
// strictly from left to right; a tree of k spans uses 2k - 1 nodes; the span
// at offset 0 (the header area) is never removed. Nothing here is stored in
// the image: the tree is rebuilt from the directory at every open.
//
// A failed consistency check prints its fixed message, sets ctx->broken and
// stops; from then on every operation here does nothing and every query
// gives 0, so the tree is never used in an inconsistent state.
//
// The open registers every block of the image through kelpo_RegisterSpan,
// which gives a block a span only when it lies inside the file, ends below
// 2 GiB and neither overlaps nor shares its start with any span already
// there (all sums and differences in 64 bits); an equal start is a second
// block, not a resize. The plain insert keeps replacing an equal start in
// place: that is how the writers re-register a block that grows or shrinks
// where it lies. So once an image is open no two spans overlap, and every
// span ends inside the file or where a writer placed it.
//
// Best fit, as specified, visits every leaf. Beside the tree the context
// keeps the leaves by start and the gaps between neighbours ordered by
// (length, start), in step with every insert and delete made through
// KELPO_InsertSpan / KELPO_DeleteSpan, so the smallest fitting gap (the
// lowest of equal ones) is one ordered-set lookup. While any gap is one the
// walk's check would refuse, the walk itself runs, so its message and
// failure are unchanged. With KELPO_Private::reference set only the walk is
// used.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "kelpo_internal.h"

namespace {

constexpr int kInitialSlots = 65536;
constexpr u32 kFreeOffs = 0xFFFFFFFFu;

}  // namespace

long kelpo_spans_failures = 0;

namespace {

// Prints the check's message and marks the context broken.
void spans_fail(KELPO_Context *ctx, const char *msg) {
  kelpo_spans_failures++;
  std::fputs(msg, stdout);
  std::fflush(stdout);
  ctx->broken = 1;
}

// The same, for memory that ran out: no damage of the image.
void spans_no_memory(KELPO_Context *ctx) {
  spans_fail(ctx, "KELPO_AllocSpansNode: Out of memory\n");
  if (ctx->priv) ctx->priv->no_memory = true;
}

bool usable(KELPO_Context *ctx) { return ctx && !ctx->broken; }

KELPO_SpansNode &N(KELPO_Context *ctx, int node) { return ctx->span[node]; }

bool is_leaf(KELPO_Context *ctx, int node) { return N(ctx, node).lnode == 0; }

u64 leaf_end(const KELPO_SpansNode &n) { return (u64)n.offs + n.size; }

void mark_free(KELPO_Context *ctx, int i) {
  KELPO_SpansNode &n = N(ctx, i);
  n.lnode = -1;
  n.rnode = -1;
  n.offs = kFreeOffs;
  n.size = (u32)ctx->spans_free;
  ctx->spans_free = i;
}

// Labels point at copies owned by the context: the root table moves when
// it grows and cache paths are freed, so the callers' texts do not last.
const char *span_label(KELPO_Context *ctx, const char *name) {
  if (!name) return nullptr;
  try {
    KELPO_Private *p = kelpo_Priv(ctx);
    return p ? p->Label(name) : nullptr;
  } catch (...) {
    return nullptr;  // a missing label costs nothing but the label
  }
}

// First use: 65536 slots, free list 1, 2, 3, ... in increasing order.
bool create_pool(KELPO_Context *ctx) {
  void *p = std::malloc(sizeof(KELPO_SpansNode) * kInitialSlots);
  if (!p) return false;
  ctx->span = static_cast<KELPO_SpansNode *>(p);
  std::memset(&ctx->span[0], 0, sizeof(KELPO_SpansNode));  // never used
  ctx->n_spans = kInitialSlots;
  ctx->spans_free = 0;
  for (int n = kInitialSlots - 1; n >= 1; n--) mark_free(ctx, n);
  return true;
}

// Grows the pool by half; the new slots are pushed from the top down so
// that the lowest new index is handed out first.
bool grow_pool(KELPO_Context *ctx) {
  int old = ctx->n_spans;
  if (old > INT_MAX - old / 2) return false;
  int n = old + old / 2;
  void *p = std::realloc(ctx->span, sizeof(KELPO_SpansNode) * (size_t)n);
  if (!p) return false;
  ctx->span = static_cast<KELPO_SpansNode *>(p);
  std::memset(&ctx->span[old], 0xFF, sizeof(KELPO_SpansNode) * (size_t)(n - old));
  ctx->n_spans = n;
  for (int i = n - 1; i >= old; i--) mark_free(ctx, i);
  std::printf("Expand: %d->%d\n", old, n);
  return true;
}

// ---------------------------------------------------------------------------
// The gap index (kelpo_SpanIndex)
// ---------------------------------------------------------------------------

// The index to keep in step, or null when only the plain walk is to be used.
kelpo_SpanIndex *span_index(KELPO_Context *ctx) {
  KELPO_Private *p = kelpo_Priv(ctx);
  if (!p) return nullptr;
  if (p->reference) {
    p->spans.ok = false;
    return nullptr;
  }
  return &p->spans;
}

using Leaf = std::map<u32, u32>::iterator;

// The gap after leaf it, as the walk computes it from the next leaf's start
// (in 64 bits: an overlap of any length is one).
void gap_add(kelpo_SpanIndex &ix, Leaf it, int sign) {
  Leaf nx = std::next(it);
  if (nx == ix.leaves.end()) return;
  u64 end = (u64)it->first + it->second;
  if (end > nx->first) {
    ix.bad += sign;
    return;
  }
  u32 gap = (u32)(nx->first - end);
  if (sign > 0) {
    ix.gaps.insert({gap, it->first});
  } else {
    ix.gaps.erase({gap, it->first});
  }
}

void index_clear(kelpo_SpanIndex &ix) {
  ix.ok = false;
  ix.leaves.clear();
  ix.gaps.clear();
  ix.bad = 0;
}

// The leaf at offs now has length size (new or replaced).
void index_set(kelpo_SpanIndex &ix, u32 offs, u32 size) {
  Leaf it = ix.leaves.find(offs);
  if (it != ix.leaves.end()) {
    gap_add(ix, it, -1);
    it->second = size;
    gap_add(ix, it, +1);
    return;
  }
  Leaf at = ix.leaves.lower_bound(offs);
  bool has_prev = at != ix.leaves.begin();
  Leaf prev = has_prev ? std::prev(at) : at;
  if (has_prev) gap_add(ix, prev, -1);
  it = ix.leaves.emplace_hint(at, offs, size);
  if (has_prev) gap_add(ix, prev, +1);
  gap_add(ix, it, +1);
}

void index_erase(kelpo_SpanIndex &ix, u32 offs) {
  Leaf it = ix.leaves.find(offs);
  if (it == ix.leaves.end()) {
    index_clear(ix);  // out of step: rebuilt on next use
    return;
  }
  bool has_prev = it != ix.leaves.begin();
  Leaf prev = has_prev ? std::prev(it) : it;
  if (has_prev) gap_add(ix, prev, -1);
  gap_add(ix, it, -1);
  ix.leaves.erase(it);
  if (has_prev) gap_add(ix, prev, +1);
}

// Rebuilds the index from the tree's leaves, left to right. False when it
// cannot be had (the caller walks instead).
bool index_build(KELPO_Context *ctx, kelpo_SpanIndex &ix) {
  index_clear(ix);
  try {
    std::vector<int> stack;
    if (ctx->spans_root > 0) stack.push_back(ctx->spans_root);
    long steps = 0;
    while (!stack.empty()) {
      int node = stack.back();
      stack.pop_back();
      if (node <= 0 || node >= ctx->n_spans || ++steps > ctx->n_spans) {
        index_clear(ix);
        return false;
      }
      const KELPO_SpansNode &n = N(ctx, node);
      if (n.lnode == 0) {
        ix.leaves.emplace_hint(ix.leaves.end(), n.offs, n.size);
        continue;
      }
      stack.push_back(n.rnode);
      stack.push_back(n.lnode);
    }
    for (Leaf it = ix.leaves.begin(); it != ix.leaves.end(); ++it)
      gap_add(ix, it, +1);
  } catch (...) {
    index_clear(ix);
    return false;
  }
  ix.ok = true;
  return true;
}

// What a change made to the leaf at its offset.
enum Change { kUnchanged, kSet, kGone };

// Runs a change of the leaf set made through the wrappers (fn says what it
// did to the leaf at offs: now of length size, or gone) and follows it.
template <class Fn>
void index_change(KELPO_Context *ctx, u64 offs, u32 size, Fn fn) {
  kelpo_SpanIndex *ix = span_index(ctx);
  if (!ix) {
    fn();
    return;
  }
  ix->busy++;
  Change what = fn();
  ix->busy--;
  if (what == kUnchanged || !ix->ok || !usable(ctx)) return;
  if (offs > 0xFFFFFFFFu) {
    index_clear(*ix);  // the tree keeps 32-bit starts: let it be re-read
    return;
  }
  try {
    if (what == kGone)
      index_erase(*ix, (u32)offs);
    else
      index_set(*ix, (u32)offs, size);
  } catch (...) {
    index_clear(*ix);
  }
}

// A change of the leaf set not made through the wrappers.
void index_outside(KELPO_Context *ctx) {
  KELPO_Private *p = ctx ? ctx->priv : nullptr;
  if (p && p->spans.busy == 0) index_clear(p->spans);
}

}  // namespace

// ---------------------------------------------------------------------------
// Node pool
// ---------------------------------------------------------------------------

int KELPO_AllocSpansNode(KELPO_Context *ctx) {
  if (!usable(ctx)) return 0;
  if (!ctx->span && !create_pool(ctx)) {
    spans_no_memory(ctx);
    return 0;
  }
  if (ctx->spans_free == 0 && !grow_pool(ctx)) {
    spans_no_memory(ctx);
    return 0;
  }
  int i = ctx->spans_free;
  if (i <= 0 || i >= ctx->n_spans) {
    spans_fail(ctx, "KELPO_AllocSpansNode: Range sanity failed\n");
    return 0;
  }
  if (N(ctx, i).lnode != -1 || N(ctx, i).rnode != -1) {
    spans_fail(ctx, "KELPO_AllocSpansNode: Purity sanity failed\n");
    return 0;
  }
  ctx->spans_free = (int)N(ctx, i).size;
  std::memset(&N(ctx, i), 0, sizeof(KELPO_SpansNode));
  return i;
}

// A slot returned twice is not detected (it would cost a walk of the list).
void KELPO_FreeSpansNode(KELPO_Context *ctx, int node) {
  if (!usable(ctx)) return;
  if (node <= 0 || node >= ctx->n_spans) {
    spans_fail(ctx, "KELPO_FreeSpansNode: Range sanity failed\n");
    return;
  }
  mark_free(ctx, node);
}

// ---------------------------------------------------------------------------
// Heights, split keys and rotations
// ---------------------------------------------------------------------------

u64 KELPO_SpanNodeGetMin(KELPO_Context *ctx, int node) {
  if (!usable(ctx) || node <= 0) return 0;
  while (!is_leaf(ctx, node)) node = N(ctx, node).lnode;
  return N(ctx, node).offs;
}

// The start of the last span, not its end.
u64 KELPO_SpanNodeGetMax(KELPO_Context *ctx, int node) {
  if (!usable(ctx) || node <= 0) return 0;
  while (!is_leaf(ctx, node)) node = N(ctx, node).rnode;
  return N(ctx, node).offs;
}

// A leaf's size field is its span length, so a leaf's height is 0.
int KELPO_SpanNodeGetH(KELPO_Context *ctx, int node) {
  if (!usable(ctx) || node <= 0 || is_leaf(ctx, node)) return 0;
  return (int)N(ctx, node).size;
}

int KELPO_SpanNodeCalcH(KELPO_Context *ctx, int node) {
  if (!usable(ctx) || node <= 0 || is_leaf(ctx, node)) return 0;
  int hl = KELPO_SpanNodeGetH(ctx, N(ctx, node).lnode);
  int hr = KELPO_SpanNodeGetH(ctx, N(ctx, node).rnode);
  int h = 1 + (hl > hr ? hl : hr);
  N(ctx, node).size = (u32)h;
  return h;
}

// Sets the split key from the right subtree and checks the order against
// the left one (start offsets only: ends are not compared here).
u64 KELPO_SpanNodeCalcMid(KELPO_Context *ctx, int node) {
  if (!usable(ctx) || node <= 0 || is_leaf(ctx, node)) return 0;
  u64 mid = KELPO_SpanNodeGetMin(ctx, N(ctx, node).rnode);
  N(ctx, node).offs = (u32)mid;
  if (KELPO_SpanNodeGetMax(ctx, N(ctx, node).lnode) >= mid) {
    spans_fail(ctx, "KELPO_SpanNodeCalcMid: Overlap sanity failed\n");
    return 0;
  }
  return mid;
}

namespace {

void refresh_children(KELPO_Context *ctx, int node) {
  KELPO_SpanNodeCalcMid(ctx, N(ctx, node).lnode);
  KELPO_SpanNodeCalcMid(ctx, N(ctx, node).rnode);
  KELPO_SpanNodeCalcH(ctx, N(ctx, node).lnode);
  KELPO_SpanNodeCalcH(ctx, N(ctx, node).rnode);
}

// Both rotations keep the index of the top node, so the parent's link to it
// stays valid: the old top's contents move down into the former child.
void rotate_right(KELPO_Context *ctx, int n) {
  int a = N(ctx, n).lnode;
  int ll = N(ctx, a).lnode;
  u32 aoffs = N(ctx, a).offs;
  N(ctx, a).lnode = N(ctx, a).rnode;
  N(ctx, a).rnode = N(ctx, n).rnode;
  N(ctx, a).offs = N(ctx, n).offs;
  N(ctx, n).rnode = a;
  N(ctx, n).lnode = ll;
  N(ctx, n).offs = aoffs;
  refresh_children(ctx, n);
}

void rotate_left(KELPO_Context *ctx, int n) {
  int b = N(ctx, n).rnode;
  int rr = N(ctx, b).rnode;
  u32 boffs = N(ctx, b).offs;
  N(ctx, b).rnode = N(ctx, b).lnode;
  N(ctx, b).lnode = N(ctx, n).lnode;
  N(ctx, b).offs = N(ctx, n).offs;
  N(ctx, n).lnode = b;
  N(ctx, n).rnode = rr;
  N(ctx, n).offs = boffs;
  refresh_children(ctx, n);
}

}  // namespace

// Single rotations only: a child that is heavy on its inner side is rotated
// all the same and the node may stay out of balance.
void KELPO_BalanceSpansNode(KELPO_Context *ctx, int node) {
  if (!usable(ctx) || node <= 0 || is_leaf(ctx, node)) return;
  int hl = KELPO_SpanNodeCalcH(ctx, N(ctx, node).lnode);
  int hr = KELPO_SpanNodeCalcH(ctx, N(ctx, node).rnode);
  if (hl > hr + 1)
    rotate_right(ctx, node);
  else if (hr > hl + 1)
    rotate_left(ctx, node);
  KELPO_SpanNodeCalcH(ctx, node);
  KELPO_SpanNodeCalcMid(ctx, node);
}

// ---------------------------------------------------------------------------
// Insert, delete, lookup
// ---------------------------------------------------------------------------

// A length of 0 removes the span at offs (never the header's at 0); a span
// already starting at offs is replaced in place, keeping its node.
void KELPO_InsertSpan(KELPO_Context *ctx, u64 offs, u32 size,
                      const char *name) {
  if (!usable(ctx)) return;
  if (size == 0) {
    if (offs != 0) KELPO_DeleteSpan(ctx, offs);
    return;
  }
  // The tree keeps 32-bit starts: a span it cannot hold whole is refused,
  // never cut down to a start that belongs to another.
  if (offs + size > 0xFFFFFFFFu) {
    spans_fail(ctx, "KELPO_InsertSpan: Span beyond 4 GiB\n");
    return;
  }
  index_change(ctx, offs, size, [&] {
    if (ctx->spans_root == 0) {
      int n = KELPO_AllocSpansNode(ctx);
      if (n == 0) return kUnchanged;
      N(ctx, n).offs = (u32)offs;
      N(ctx, n).size = size;
      N(ctx, n).name = span_label(ctx, name);
      ctx->spans_root = n;
      return kSet;
    }
    KELPO_InsertSpan_R(ctx, ctx->spans_root, 0, offs, size, name);
    return kSet;  // or broken, which the index does not follow
  });
}

// roffs: start of the nearest span to the right of this subtree, 0 for none.
void KELPO_InsertSpan_R(KELPO_Context *ctx, int node, u64 roffs, u64 offs,
                        u32 size, const char *name) {
  if (!usable(ctx) || node <= 0) return;
  index_outside(ctx);
  if (!is_leaf(ctx, node)) {
    u64 key = N(ctx, node).offs;
    if (offs < key)
      KELPO_InsertSpan_R(ctx, N(ctx, node).lnode, key, offs, size, name);
    else
      KELPO_InsertSpan_R(ctx, N(ctx, node).rnode, roffs, offs, size, name);
    KELPO_BalanceSpansNode(ctx, node);
    return;
  }
  KELPO_SpansNode &leaf = N(ctx, node);
  if ((u64)leaf.offs == offs) {
    if (roffs != 0 && offs + size > roffs) {
      spans_fail(ctx, "KELPO_InsertSpan_R: Bad insert\n");
      return;
    }
    leaf.size = size;
    leaf.name = span_label(ctx, name);
    return;
  }
  // Only the start is checked here: an end reaching into the next span is
  // left for the placement queries to notice.
  if ((u64)leaf.offs <= offs && offs < leaf_end(leaf)) {
    spans_fail(ctx, "KELPO_InsertSpan_R: Bad insert 2\n");
    return;
  }
  if (offs < (u64)leaf.offs) {
    spans_fail(ctx, "KELPO_InsertSpan_R: Left Insert\n");
    return;
  }
  const char *label = span_label(ctx, name);
  int l = KELPO_AllocSpansNode(ctx);  // may move the pool: no references
  if (l == 0) return;
  int r = KELPO_AllocSpansNode(ctx);
  if (r == 0) return;
  KELPO_SpansNode &old = N(ctx, node);
  N(ctx, l).offs = old.offs;
  N(ctx, l).size = old.size;
  N(ctx, l).name = old.name;
  N(ctx, r).offs = (u32)offs;
  N(ctx, r).size = size;
  N(ctx, r).name = label;
  old.lnode = l;
  old.rnode = r;
  old.offs = (u32)offs;
  old.size = 1;
}

int KELPO_DeleteSpan(KELPO_Context *ctx, u64 offs) {
  if (!usable(ctx) || offs == 0 || ctx->spans_root == 0) return 0;
  int res = 0;
  index_change(ctx, offs, 0, [&] {
    int root = ctx->spans_root;
    if (is_leaf(ctx, root)) {
      if ((u64)N(ctx, root).offs != offs) return kUnchanged;
      KELPO_FreeSpansNode(ctx, root);
      ctx->spans_root = 0;
      res = 1;
    } else {
      res = KELPO_DeleteSpan_R(ctx, root, offs);
    }
    return res ? kGone : kUnchanged;
  });
  return res;
}

namespace {

bool leaf_at(KELPO_Context *ctx, int node, u64 offs) {
  return is_leaf(ctx, node) && (u64)N(ctx, node).offs == offs;
}

// The parent takes over the surviving sibling in place (its index stays
// valid for its own parent); both freed slots return to the pool.
void absorb(KELPO_Context *ctx, int node, int gone, int keep) {
  KELPO_FreeSpansNode(ctx, gone);
  N(ctx, node) = N(ctx, keep);
  KELPO_FreeSpansNode(ctx, keep);
}

}  // namespace

int KELPO_DeleteSpan_R(KELPO_Context *ctx, int node, u64 offs) {
  if (!usable(ctx) || node <= 0 || is_leaf(ctx, node)) return 0;
  index_outside(ctx);
  int l = N(ctx, node).lnode, r = N(ctx, node).rnode;
  if (leaf_at(ctx, l, offs)) {
    absorb(ctx, node, l, r);
    return usable(ctx) ? 1 : 0;
  }
  if (leaf_at(ctx, r, offs)) {
    absorb(ctx, node, r, l);
    return usable(ctx) ? 1 : 0;
  }
  int res;
  if (offs < (u64)N(ctx, node).offs) {
    res = KELPO_DeleteSpan_R(ctx, l, offs);
  } else {
    res = KELPO_DeleteSpan_R(ctx, r, offs);
    if (usable(ctx))
      N(ctx, node).offs = (u32)KELPO_SpanNodeGetMin(ctx, N(ctx, node).rnode);
  }
  KELPO_BalanceSpansNode(ctx, node);
  return usable(ctx) ? res : 0;
}

int KELPO_LookupSpan(KELPO_Context *ctx, u64 offs, u32 *sz) {
  if (!usable(ctx) || ctx->spans_root == 0) return 0;
  return KELPO_LookupSpan_R(ctx, ctx->spans_root, offs, sz);
}

int KELPO_LookupSpan_R(KELPO_Context *ctx, int node, u64 offs, u32 *sz) {
  if (!usable(ctx) || node <= 0) return 0;
  while (!is_leaf(ctx, node))
    node = offs < (u64)N(ctx, node).offs ? N(ctx, node).lnode
                                         : N(ctx, node).rnode;
  if ((u64)N(ctx, node).offs != offs) return 0;
  if (sz) *sz = N(ctx, node).size;
  return 1;
}

// ---------------------------------------------------------------------------
// Placement queries
// ---------------------------------------------------------------------------

// The start of the span after the one at offs; 0 when it is the last one.
int KELPO_NextSpan(KELPO_Context *ctx, u64 offs) {
  if (!usable(ctx) || ctx->spans_root == 0) return 0;
  u64 r = KELPO_NextSpan_R(ctx, ctx->spans_root, offs, 0);
  return usable(ctx) ? (int)(u32)r : 0;
}

u64 KELPO_NextSpan_R(KELPO_Context *ctx, int node, u64 offs, u64 roffs) {
  if (!usable(ctx) || node <= 0) return 0;
  while (!is_leaf(ctx, node)) {
    u64 key = N(ctx, node).offs;
    if (offs < key) {
      roffs = key;
      node = N(ctx, node).lnode;
    } else {
      node = N(ctx, node).rnode;
    }
  }
  if (offs < (u64)N(ctx, node).offs) {
    spans_fail(ctx, "KELPO_NextSpan_R: Prior Node\n");
    return 0;
  }
  if ((u64)N(ctx, node).offs != offs) {
    spans_fail(ctx, "KELPO_NextSpan_R: Missing Node\n");
    return 0;
  }
  return roffs;
}

// May the block registered at offs take size bytes where it is? Its own
// current length does not matter; the last span may grow freely.
int KELPO_CheckSpan(KELPO_Context *ctx, u64 offs, u32 size) {
  if (!usable(ctx)) return 0;
  if (offs == 0) return size == 0 ? 1 : 0;
  int64_t nxt = KELPO_NextSpan(ctx, offs);
  if (!usable(ctx)) return 0;  // the query failed: "last span" is not meant
  if (nxt == 0) return 1;
  return (int64_t)(offs + size) <= nxt ? 1 : 0;
}

// Best fit: the smallest gap that holds size bytes, the lowest of equal
// ones, else the end of the last span. 0 for a length of 0, an empty tree
// or a failed check (offset 0 always belongs to the header area).
u64 KELPO_FindMinSpan(KELPO_Context *ctx, u32 size) {
  if (!usable(ctx) || size == 0 || ctx->spans_root == 0) return 0;
  kelpo_SpanIndex *ix = span_index(ctx);
  if (ix && (ix->ok || index_build(ctx, *ix)) && ix->bad == 0 &&
      !ix->leaves.empty()) {
    auto g = ix->gaps.lower_bound({size, 0});
    Leaf at = g != ix->gaps.end() ? ix->leaves.find(g->second)
                                  : std::prev(ix->leaves.end());
    if (at != ix->leaves.end()) return (u64)at->first + at->second;
    index_clear(*ix);  // out of step: the walk answers
  }
  u64 best = 0;
  u32 gap = 0;
  KELPO_FindMinSpan_R(ctx, ctx->spans_root, size, &best, &gap, 0);
  return usable(ctx) ? best : 0;
}

void KELPO_FindMinSpan_R(KELPO_Context *ctx, int node, u32 size, u64 *offs,
                         u32 *sz, u64 roffs) {
  if (!usable(ctx) || node <= 0) return;
  if (!is_leaf(ctx, node)) {
    int r = N(ctx, node).rnode;
    KELPO_FindMinSpan_R(ctx, N(ctx, node).lnode, size, offs, sz,
                        N(ctx, node).offs);
    KELPO_FindMinSpan_R(ctx, r, size, offs, sz, roffs);
    return;
  }
  const KELPO_SpansNode &leaf = N(ctx, node);
  if (roffs == 0) {
    if (*sz == 0) {
      *offs = leaf_end(leaf);
      *sz = size;
    }
    return;
  }
  // In 64 bits: a span reaching more than 2 GiB past the next one's start
  // is an overlap, not a wide gap.
  if (leaf_end(leaf) > roffs) {
    spans_fail(ctx, "KELPO_FindMinSpan_R: Sequence sanity fail\n");
    return;
  }
  u64 wide = roffs - leaf_end(leaf);
  u32 gap = wide > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)wide;
  if (gap < size) return;
  if (*sz != 0 && gap >= *sz) return;
  *offs = leaf_end(leaf);
  *sz = gap;
}

void KELPO_PrintFreeSpans(KELPO_Context *ctx) {
  if (!usable(ctx) || ctx->spans_root == 0) return;
  KELPO_PrintFreeSpans_R(ctx, ctx->spans_root, 0);
}

// Overlaps are not checked here: they print with a negative byte count.
void KELPO_PrintFreeSpans_R(KELPO_Context *ctx, int node, u64 roffs) {
  if (!usable(ctx) || node <= 0) return;
  if (!is_leaf(ctx, node)) {
    int r = N(ctx, node).rnode;
    KELPO_PrintFreeSpans_R(ctx, N(ctx, node).lnode, N(ctx, node).offs);
    KELPO_PrintFreeSpans_R(ctx, r, roffs);
    return;
  }
  if (roffs == 0) return;  // the space after the last span is not a gap
  u32 end = (u32)leaf_end(N(ctx, node));
  u32 gap = (u32)roffs - end;
  if (gap != 0)
    std::printf("Free: %08X..%08X (%d bytes)\n", (unsigned)end,
                (unsigned)(end + gap - 1), (int)gap);
}

// ---------------------------------------------------------------------------
// Registering the blocks of an image being opened
// ---------------------------------------------------------------------------

namespace {

constexpr u64 kHeaderEnd = 64;
constexpr u64 kLimit = 0x7FFFFFFFu;  // every block ends at or below this

}  // namespace

kelpo_BlockCheck kelpo_CheckBlock(KELPO_Context *ctx, u64 offs, u64 size) {
  if (!usable(ctx)) return kelpo_BlockOverlap;
  if (size == 0) return kelpo_BlockOk;
  if (offs < kHeaderEnd) return kelpo_BlockHeader;
  // offs < 2^64 - 2^32 here or the sum below wraps: such a start is out of
  // reach as well.
  if (offs > kLimit || offs + size > kLimit) return kelpo_BlockBeyond;
  if (offs + size > ctx->eof) return kelpo_BlockPastEnd;
  if (ctx->spans_root == 0) return kelpo_BlockOk;
  // The leaf this start would join, and the start of the span after it.
  int node = ctx->spans_root;
  u64 roffs = 0;
  for (long steps = 0; !is_leaf(ctx, node); steps++) {
    if (steps > ctx->n_spans) return kelpo_BlockOverlap;  // not a tree
    u64 key = N(ctx, node).offs;
    if (offs < key) {
      roffs = key;
      node = N(ctx, node).lnode;
    } else {
      node = N(ctx, node).rnode;
    }
    if (node <= 0 || node >= ctx->n_spans) return kelpo_BlockOverlap;
  }
  const KELPO_SpansNode &leaf = N(ctx, node);
  if ((u64)leaf.offs == offs) return kelpo_BlockShared;
  if ((u64)leaf.offs < offs ? leaf_end(leaf) > offs
                            : offs + size > (u64)leaf.offs)
    return kelpo_BlockOverlap;
  if (roffs != 0 && offs + size > roffs) return kelpo_BlockOverlap;
  return kelpo_BlockOk;
}

kelpo_BlockCheck kelpo_RegisterSpan(KELPO_Context *ctx, u64 offs, u32 size,
                                    const char *label) {
  kelpo_BlockCheck c = kelpo_CheckBlock(ctx, offs, size);
  if (c != kelpo_BlockOk || size == 0) return c;
  KELPO_InsertSpan(ctx, offs, size, label);
  return usable(ctx) ? kelpo_BlockOk : kelpo_BlockOverlap;
}

const char *kelpo_BlockReason(kelpo_BlockCheck c) {
  switch (c) {
    case kelpo_BlockOk: return "no damage";
    case kelpo_BlockHeader: return "a block overlaps the header";
    case kelpo_BlockBeyond: return "a block lies beyond 2 GiB";
    case kelpo_BlockPastEnd: return "a block lies past the end of the image";
    case kelpo_BlockShared: return "two blocks start at one offset";
    case kelpo_BlockOverlap: return "blocks overlap";
  }
  return "blocks overlap";
}
