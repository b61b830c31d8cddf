// The span tree and the placement queries: tree shape after the inserts an
// image open makes, replacement and removal, the rotations (including the
// inner-heavy case that single rotations leave alone), pool growth, every
// consistency check (and that it leaves the context broken), and best-fit
// placement, both on the fixed vectors and against a brute-force model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kelpo_internal.h"

namespace {

// A block by start and length, with an exclusive end: {64, 4032} covers bytes 64 to 4095. It feeds
// the inserts and is also the form in which leaves are read back.
struct Span {
  u64 offs;
  u32 size;
};

// A context with the given spans inserted in order; freed on scope exit.
struct Tree {
  KELPO_Context *ctx = new KELPO_Context();
  Tree() = default;
  explicit Tree(std::initializer_list<Span> spans) {
    for (const Span &s : spans) KELPO_InsertSpan(ctx, s.offs, s.size, "x");
  }
  ~Tree() { kelpo_FreeContext(ctx); }
  // The destructor frees ctx, so a copy would free the same context twice.
  Tree(const Tree &) = delete;
  Tree &operator=(const Tree &) = delete;
  // The reference points into the node pool, which can move when an insert or allocation makes it
  // grow, so don't hold it across such a call.
  KELPO_SpansNode &at(int i) { return ctx->span[i]; }
  // Needs a non-empty tree: with spans_root 0 this would give slot 0, which is no tree node.
  KELPO_SpansNode &root() { return at(ctx->spans_root); }
};

// Free slots are chained through their size field and index 0 ends the chain. The bound on n stops
// the walk if a damaged list loops; the result is then n_spans + 1, which no correct count equals.
int FreeListLength(KELPO_Context *ctx) {
  int n = 0;
  for (int i = ctx->spans_free; i != 0 && n <= ctx->n_spans; i = ctx->span[i].size) n++;
  return n;
}

// Checks every structural invariant below node; collects the leaves.
// Returns the height (0 for a leaf).
int CheckNode(KELPO_Context *ctx, int node, std::vector<Span> &leaves,
              int *inner, bool balanced) {
  // lnode tells the kinds of slot apart: negative for a free slot, 0 for a leaf, positive for an
  // inner node.
  const KELPO_SpansNode &n = ctx->span[node];
  EXPECT_GE(n.lnode, 0) << "free slot " << node << " in the tree";
  if (n.lnode == 0) {
    leaves.push_back({n.offs, n.size});
    return 0;
  }
  ++*inner;
  EXPECT_GT(n.rnode, 0) << "inner node " << node << " without right child";
  size_t first_right = 0;
  int hl = CheckNode(ctx, n.lnode, leaves, inner, balanced);
  // Leaves are appended from left to right, so their count after the left descent is the index of
  // the right subtree's lowest leaf, whose start has to be this node's split key.
  first_right = leaves.size();
  int hr = CheckNode(ctx, n.rnode, leaves, inner, balanced);
  // An inner node keeps its height in size, where a leaf keeps its length. Leaves count as 0, so a
  // node above two leaves has height 1.
  EXPECT_EQ(n.size, (u32)(1 + std::max(hl, hr))) << "height of " << node;
  if (first_right < leaves.size()) {
    EXPECT_EQ(n.offs, leaves[first_right].offs) << "split key of " << node;
  }
  // Optional, because single rotations can leave a node whose sides differ by more than 1.
  if (balanced) {
    EXPECT_LE(std::abs(hl - hr), 1) << "balance at " << node;
  }
  return 1 + std::max(hl, hr);
}

// The leaves in order, after checking order, node count and pool
// accounting.
std::vector<Span> Leaves(KELPO_Context *ctx, bool balanced = false) {
  std::vector<Span> leaves;
  // Root 0 means there is no tree. Returning here also skips the count below, which would ask for
  // -1 inner nodes.
  if (ctx->spans_root == 0) return leaves;
  int inner = 0;
  CheckNode(ctx, ctx->spans_root, leaves, &inner, balanced);
  for (size_t i = 1; i < leaves.size(); i++)
    EXPECT_LT(leaves[i - 1].offs, leaves[i].offs) << "leaf order at " << i;
  EXPECT_EQ(inner, (int)leaves.size() - 1) << "a tree of k spans has 2k-1 nodes";
  // Slot 0 is never handed out, hence the -1. Two spans use three nodes, which leaves 65536 - 1 -
  // 1 - 2 = 65532 slots free; a leaked slot would make the list shorter than this.
  EXPECT_EQ(FreeListLength(ctx), ctx->n_spans - 1 - inner - (int)leaves.size());
  return leaves;
}

// Returns what fn printed to stdout. The flush pushes out text still held in stdio's buffer, and
// since gtest allows one stdout capture at a time, fn must not start another.
std::string Captured(const std::function<void()> &fn) {
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------
// Tree shape
// ---------------------------------------------------------------------------

TEST(SpanTree, BlankImageSpansMakeThreeNodes) {
  Tree t;
  std::string head = "$head", root = "$root";
  KELPO_InsertSpan(t.ctx, 0, 64, head.c_str());
  KELPO_InsertSpan(t.ctx, 64, 4032, root.c_str());
  head = "XXXXX";  // the tree keeps copies of its labels
  root = "YYYYY";

  // The inner node's offs is the start of its lowest right leaf, 64, and its size is the height,
  // 1.
  KELPO_SpansNode &r = t.root();
  EXPECT_NE(r.lnode, 0);
  EXPECT_EQ(r.offs, 64u);
  EXPECT_EQ(r.size, 1u);
  const KELPO_SpansNode &l = t.at(r.lnode), &rr = t.at(r.rnode);
  EXPECT_EQ(l.lnode, 0);
  EXPECT_EQ(l.offs, 0u);
  EXPECT_EQ(l.size, 64u);
  EXPECT_STREQ(l.name, "$head");
  EXPECT_EQ(rr.lnode, 0);
  EXPECT_EQ(rr.offs, 64u);
  EXPECT_EQ(rr.size, 4032u);
  EXPECT_STREQ(rr.name, "$root");
  EXPECT_EQ(Leaves(t.ctx).size(), 2u);
  // The first insert sets up the whole pool, long before two spans need it.
  EXPECT_EQ(t.ctx->n_spans, 65536);
  EXPECT_FALSE(t.ctx->broken);
}

TEST(SpanTree, InsertAtExistingStartReplacesInPlace) {
  Tree t{{0, 64}, {64, 4032}, {8192, 100}};
  int free_before = t.ctx->spans_free;
  std::string label = "<root>";
  KELPO_InsertSpan(t.ctx, 64, 8128, label.c_str());  // end == next start: fine
  label = "gone!!";
  EXPECT_EQ(t.ctx->spans_free, free_before) << "replacing takes no node";
  // Walks down by split key. An offset equal to the key goes right, because the key is itself the
  // start of a leaf on that side.
  int r = t.ctx->spans_root;
  while (t.at(r).lnode != 0) r = t.at(r).offs <= 64 ? t.at(r).rnode : t.at(r).lnode;
  EXPECT_STREQ(t.at(r).name, "<root>");
  u32 sz = 0;
  ASSERT_EQ(KELPO_LookupSpan(t.ctx, 64, &sz), 1);
  EXPECT_EQ(sz, 8128u);
  EXPECT_EQ(Leaves(t.ctx).size(), 3u);
  EXPECT_FALSE(t.ctx->broken);
}

// An insert of length 0 acts as a removal, which is why it can pass a null label. Offset 0 is
// exempt on both routes: the insert leaves the header in place and the delete returns 0.
TEST(SpanTree, ZeroLengthInsertRemovesButNeverTheHeader) {
  Tree t{{0, 64}, {64, 4032}, {4096, 100}};
  KELPO_InsertSpan(t.ctx, 4096, 0, nullptr);
  EXPECT_EQ(KELPO_LookupSpan(t.ctx, 4096, nullptr), 0);
  KELPO_InsertSpan(t.ctx, 0, 0, nullptr);
  EXPECT_EQ(KELPO_DeleteSpan(t.ctx, 0), 0);
  EXPECT_EQ(KELPO_LookupSpan(t.ctx, 0, nullptr), 1);
  EXPECT_EQ(KELPO_DeleteSpan(t.ctx, 100), 0) << "no span starts there";
  EXPECT_EQ(Leaves(t.ctx).size(), 2u);
  EXPECT_EQ(KELPO_DeleteSpan(t.ctx, 64), 1);
  // Down to the header alone: the root is a leaf again.
  EXPECT_EQ(t.root().lnode, 0);
  EXPECT_EQ(t.root().offs, 0u);
  EXPECT_EQ(Leaves(t.ctx).size(), 1u);
}

TEST(SpanTree, DeletingOnlyLeafEmptiesTheTree) {
  Tree t{{100, 10}};
  EXPECT_EQ(KELPO_DeleteSpan(t.ctx, 100), 1);
  EXPECT_EQ(t.ctx->spans_root, 0);
  EXPECT_EQ(KELPO_DeleteSpan(t.ctx, 100), 0);
  EXPECT_EQ(KELPO_LookupSpan(t.ctx, 100, nullptr), 0);
  // Every slot but 0 is back on the list: 65536 - 1.
  EXPECT_EQ(FreeListLength(t.ctx), 65535);
}

TEST(SpanTree, DeleteLiftsSiblingSubtree) {
  Tree t{{100, 10}, {200, 10}, {300, 10}};
  // root(200) [leaf 100, inner(300) [leaf 200, leaf 300]]
  int root = t.ctx->spans_root;
  // The indices are noted before the delete, because freeing a slot reuses its fields for the free
  // list.
  int left = t.root().lnode, right = t.root().rnode;
  int inner_l = t.at(right).lnode, inner_r = t.at(right).rnode;
  ASSERT_EQ(t.at(left).lnode, 0);
  ASSERT_NE(t.at(right).lnode, 0);

  // The parent takes over the key, height and children of the sibling, so what pointed to the
  // parent stays valid. Two slots become free: the removed leaf's and the sibling's.
  EXPECT_EQ(KELPO_DeleteSpan(t.ctx, 100), 1);
  EXPECT_EQ(t.ctx->spans_root, root) << "the parent keeps its index";
  EXPECT_EQ(t.root().lnode, inner_l);
  EXPECT_EQ(t.root().rnode, inner_r);
  EXPECT_EQ(t.root().offs, 300u);
  EXPECT_EQ(t.root().size, 1u);
  EXPECT_EQ(t.ctx->spans_free, right) << "sibling's old slot freed last";
  // A freed slot's size is its link to the next free one, so this reads the second entry of the
  // list.
  EXPECT_EQ((int)t.at(right).size, left) << "removed leaf's slot freed first";
  std::vector<Span> l = Leaves(t.ctx);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].offs, 200u);
  EXPECT_EQ(l[1].offs, 300u);
}

TEST(SpanTree, RisingInsertsStayBalanced) {
  // Each start lies above all earlier ones, so the tree grows along its right edge and would
  // become a chain without rotations.
  Tree t{{0, 64}, {64, 4032}, {4096, 4096}, {8192, 4096}, {12288, 100}};
  std::vector<Span> l = Leaves(t.ctx, /*balanced=*/true);
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[4].offs, 12288u);
}

TEST(SpanTree, FallingInsertsStayBalanced) {
  // Each new span is the lowest of the right subtree: right rotations.
  Tree t{{0, 64}};
  // Ten spans, from 40960 down to 4096. The unsigned counter ends at 0, which fails the test, so
  // it never wraps.
  for (u64 o = 40960; o >= 4096; o -= 4096) KELPO_InsertSpan(t.ctx, o, 100, "f");
  std::vector<Span> l = Leaves(t.ctx, /*balanced=*/true);
  ASSERT_EQ(l.size(), 11u);
  EXPECT_EQ(l[1].offs, 4096u);
  // Eleven leaves don't fit in height 3, which holds at most 8, so 4 is the lowest height
  // possible.
  EXPECT_LE(t.root().size, 4u);
}

TEST(SpanTree, InnerHeavyCaseIsNotRepaired) {
  // The last span goes in beside leaf 700, on the left side of the node for 16700. The root then
  // has heights 0 and 2, and one left rotation only mirrors that to 2 and 0: 0, 700 and 13900 end
  // up on the left, 16700 alone on the right.
  Tree t{{0, 10}, {700, 10}, {16700, 10}, {13900, 10}};
  KELPO_SpansNode &r = t.root();
  EXPECT_EQ(KELPO_SpanNodeGetH(t.ctx, r.lnode), 2);
  EXPECT_EQ(t.at(r.rnode).lnode, 0) << "a single leaf on the right";
  EXPECT_EQ(t.at(r.rnode).offs, 16700u);
  EXPECT_EQ(r.size, 3u);
  EXPECT_EQ(r.offs, 16700u);
  EXPECT_EQ(Leaves(t.ctx).size(), 4u);  // unbalanced, but otherwise sound
}

TEST(SpanTree, HelpersOnLeavesAndInnerNodes) {
  Tree t{{0, 64}, {64, 100}, {4096, 100}};
  int root = t.ctx->spans_root, leaf = t.root().lnode;
  EXPECT_EQ(KELPO_SpanNodeGetMin(t.ctx, root), 0u);
  EXPECT_EQ(KELPO_SpanNodeGetMax(t.ctx, root), 4096u) << "start, not end";
  // The height and split key helpers have to tell leaves apart first, because a leaf uses the same
  // two fields for its length and start. Both give 0 here and must not write to the leaf.
  EXPECT_EQ(KELPO_SpanNodeGetH(t.ctx, leaf), 0);
  EXPECT_EQ(KELPO_SpanNodeCalcH(t.ctx, leaf), 0);
  EXPECT_EQ(t.at(leaf).size, 64u) << "a leaf's length is not a height";
  EXPECT_EQ(KELPO_SpanNodeCalcMid(t.ctx, leaf), 0u);
  EXPECT_EQ(t.at(leaf).offs, 0u);
  EXPECT_EQ(KELPO_SpanNodeCalcMid(t.ctx, root), 64u);
  EXPECT_EQ(KELPO_SpanNodeCalcH(t.ctx, root), 2);
}

TEST(SpanTree, LookupNeedsTheExactStart) {
  Tree empty;
  // The 7 is a marker: it shows that a failed lookup leaves the output value alone.
  u32 sz = 7;
  EXPECT_EQ(KELPO_LookupSpan(empty.ctx, 0, &sz), 0);
  Tree t{{0, 64}, {64, 4032}};
  EXPECT_EQ(KELPO_LookupSpan(t.ctx, 65, &sz), 0);
  EXPECT_EQ(sz, 7u);
  EXPECT_EQ(KELPO_LookupSpan(t.ctx, 64, &sz), 1);
  EXPECT_EQ(sz, 4032u);
  // The tree stores the low 32 bits but compares 64-bit offsets widened.
  EXPECT_EQ(KELPO_LookupSpan(t.ctx, 64 + (1ull << 32), &sz), 0);
}

// ---------------------------------------------------------------------------
// Node pool
// ---------------------------------------------------------------------------

TEST(SpanPool, GrowsByHalfWhenFull) {
  Tree t;
  // The first allocation creates the pool. Numbering starts at 1 because index 0 stands for "no
  // node" in links and results.
  EXPECT_EQ(KELPO_AllocSpansNode(t.ctx), 1);
  for (int i = 2; i < 65535; i++) ASSERT_EQ(KELPO_AllocSpansNode(t.ctx), i);
  // Taking the last slot empties the list but doesn't grow the pool yet; growth waits for the next
  // request.
  std::string out = Captured([&] { EXPECT_EQ(KELPO_AllocSpansNode(t.ctx), 65535); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(t.ctx->spans_free, 0);
  int got = 0;
  out = Captured([&] { got = KELPO_AllocSpansNode(t.ctx); });
  // 65536 + 65536 / 2 = 98304.
  EXPECT_EQ(out, "Expand: 65536->98304\n");
  EXPECT_EQ(got, 65536);
  EXPECT_EQ(t.ctx->n_spans, 98304);
  // Slots 0 to 65536 are off the list: 0 is reserved and the others have been handed out.
  EXPECT_EQ(FreeListLength(t.ctx), 98304 - 65537);
  // Fetched after the growth, so it refers to the pool's present memory. A new slot must come back
  // cleared, since lnode 0 is what makes it a leaf.
  const KELPO_SpansNode &n = t.at(got);
  EXPECT_EQ(n.lnode, 0);
  EXPECT_EQ(n.offs, 0u);
  EXPECT_EQ(n.name, nullptr);
  // Freed slots are reused most recently freed first.
  KELPO_FreeSpansNode(t.ctx, 17);
  KELPO_FreeSpansNode(t.ctx, 40000);
  EXPECT_EQ(KELPO_AllocSpansNode(t.ctx), 40000);
  EXPECT_EQ(KELPO_AllocSpansNode(t.ctx), 17);
  // With the two freed slots used up, allocation goes on where the new part of the pool had
  // stopped.
  EXPECT_EQ(KELPO_AllocSpansNode(t.ctx), 65537);
  EXPECT_FALSE(t.ctx->broken);
}

TEST(SpanPool, TreeSurvivesPoolMove) {
  // Enough spans that the pool grows in the middle of an insert.
  Tree t;
  KELPO_InsertSpan(t.ctx, 0, 64, "$head");
  // k spans take 2k - 1 nodes, so the 65535 usable slots are full at 32768 spans and the next
  // insert has to grow the pool. A node reference kept across that growth inside the insert would
  // dangle.
  for (u64 i = 1; i <= 40000; i++) KELPO_InsertSpan(t.ctx, i * 100, 50, "f");
  EXPECT_EQ(t.ctx->n_spans, 98304);
  std::vector<Span> l = Leaves(t.ctx);
  ASSERT_EQ(l.size(), 40001u);
  EXPECT_EQ(l.back().offs, 4000000u);
  EXPECT_FALSE(t.ctx->broken);
}

// ---------------------------------------------------------------------------
// Consistency checks: message, broken context, nothing done afterwards
// ---------------------------------------------------------------------------

struct CheckCase {
  // The spans must go in without complaint; act then trips one check, and message is the entire
  // output expected from it.
  const char *what;
  std::vector<Span> spans;
  std::function<void(Tree &)> act;
  const char *message;
};

TEST(SpanChecks, FailedCheckPrintsAndBreaksTheContext) {
  // The numbers sit just over each limit. 64 + 4937 = 5001 passes the next start at 5000 by one
  // byte, 100 lies inside 64..4095, and slot 65536 is the first one past the pool. In the overlap
  // row, 500 + 600 = 1100 runs beyond the start at 1000.
  const CheckCase cases[] = {
      {"grow past next span", {{0, 64}, {64, 4032}, {5000, 100}},
       [](Tree &t) { KELPO_InsertSpan(t.ctx, 64, 4937, "r"); },
       "KELPO_InsertSpan_R: Bad insert\n"},
      {"start inside a span", {{0, 64}, {64, 4032}},
       [](Tree &t) { KELPO_InsertSpan(t.ctx, 100, 10, "f"); },
       "KELPO_InsertSpan_R: Bad insert 2\n"},
      {"below the first span", {{100, 10}},
       [](Tree &t) { KELPO_InsertSpan(t.ctx, 50, 10, "f"); },
       "KELPO_InsertSpan_R: Left Insert\n"},
      {"free slot 0", {{0, 64}},
       [](Tree &t) { KELPO_FreeSpansNode(t.ctx, 0); },
       "KELPO_FreeSpansNode: Range sanity failed\n"},
      {"free past the pool", {{0, 64}},
       [](Tree &t) { KELPO_FreeSpansNode(t.ctx, 65536); },
       "KELPO_FreeSpansNode: Range sanity failed\n"},
      {"free list head out of range", {{0, 64}},
       [](Tree &t) {
         // Valid slots end at n_spans - 1, so this is the lowest index out of range.
         t.ctx->spans_free = t.ctx->n_spans;
         KELPO_AllocSpansNode(t.ctx);
       },
       "KELPO_AllocSpansNode: Range sanity failed\n"},
      {"free list head in use", {{0, 64}},
       [](Tree &t) {
         // Replaces the negative mark of a free slot with the 0 of a leaf, so the slot looks taken
         // while still on the list.
         t.at(t.ctx->spans_free).lnode = 0;
         KELPO_AllocSpansNode(t.ctx);
       },
       "KELPO_AllocSpansNode: Purity sanity failed\n"},
      {"leaves out of order", {{0, 64}, {64, 10}},
       [](Tree &t) {
         int r = t.ctx->spans_root;
         // Both leaves now start at 0, and the right one has to start above the left one.
         t.at(t.at(r).rnode).offs = 0;
         KELPO_SpanNodeCalcMid(t.ctx, r);
       },
       "KELPO_SpanNodeCalcMid: Overlap sanity failed\n"},
      {"next of a missing span", {{0, 64}, {64, 4032}},
       [](Tree &t) { EXPECT_EQ(KELPO_NextSpan(t.ctx, 100), 0); },
       "KELPO_NextSpan_R: Missing Node\n"},
      {"next below every span", {{100, 10}, {200, 10}},
       [](Tree &t) { EXPECT_EQ(KELPO_NextSpan(t.ctx, 50), 0); },
       "KELPO_NextSpan_R: Prior Node\n"},
      {"check of a missing span is no fit", {{0, 64}, {64, 4032}},
       [](Tree &t) { EXPECT_EQ(KELPO_CheckSpan(t.ctx, 100, 1), 0); },
       "KELPO_NextSpan_R: Missing Node\n"},
      // A start outside every span but an end past the next start gets in
      // (only the start is checked); placement then notices the overlap.
      {"overlapping blocks", {{0, 64}, {1000, 100}, {500, 600}},
       [](Tree &t) { EXPECT_EQ(KELPO_FindMinSpan(t.ctx, 10), 0u); },
       "KELPO_FindMinSpan_R: Sequence sanity fail\n"},
  };
  for (const CheckCase &c : cases) {
    SCOPED_TRACE(c.what);
    Tree t;
    for (const Span &s : c.spans) KELPO_InsertSpan(t.ctx, s.offs, s.size, "x");
    // Makes sure the flag and the message below come from act and not from building the tree.
    ASSERT_FALSE(t.ctx->broken);
    EXPECT_EQ(Captured([&] { c.act(t); }), c.message);
    EXPECT_EQ(t.ctx->broken, 1);

    // From now on nothing happens and every query gives 0.
    int root = t.ctx->spans_root, free_head = t.ctx->spans_free;
    // Several of these calls would succeed on a working context: the insert lies above all spans,
    // the first span exists, and a check of start 0 with size 0 gives 1. Their zeros therefore
    // come from the broken flag.
    std::string later = Captured([&] {
      KELPO_InsertSpan(t.ctx, 1u << 20, 10, "late");
      EXPECT_EQ(KELPO_DeleteSpan(t.ctx, c.spans.back().offs), 0);
      EXPECT_EQ(KELPO_LookupSpan(t.ctx, c.spans.front().offs, nullptr), 0);
      EXPECT_EQ(KELPO_AllocSpansNode(t.ctx), 0);
      EXPECT_EQ(KELPO_FindMinSpan(t.ctx, 10), 0u);
      EXPECT_EQ(KELPO_CheckSpan(t.ctx, 0, 0), 0);
      EXPECT_EQ(KELPO_NextSpan(t.ctx, c.spans.front().offs), 0);
      KELPO_PrintFreeSpans(t.ctx);
    });
    // The failure is reported once; later calls add no message, and root and free list stay as
    // they were.
    EXPECT_EQ(later, "");
    EXPECT_EQ(t.ctx->spans_root, root);
    EXPECT_EQ(t.ctx->spans_free, free_head);
  }
}

TEST(SpanChecks, FreeOnAContextWithoutPool) {
  // No insert has been made, so there is no pool yet and even slot 1, valid later, is out of
  // range.
  Tree t;
  EXPECT_EQ(Captured([&] { KELPO_FreeSpansNode(t.ctx, 1); }),
            "KELPO_FreeSpansNode: Range sanity failed\n");
  EXPECT_EQ(t.ctx->broken, 1);
}

// ---------------------------------------------------------------------------
// Placement
// ---------------------------------------------------------------------------

TEST(Placement, BlankImage) {
  Tree t{{0, 64}, {64, 4032}};
  // There is no gap between the spans, so the block goes to the end of the last one: 64 + 4032 =
  // 4096.
  EXPECT_EQ(KELPO_FindMinSpan(t.ctx, 100), 4096u);
  EXPECT_EQ(KELPO_FindMinSpan(t.ctx, 0), 0u);
  EXPECT_EQ(KELPO_CheckSpan(t.ctx, 64, 4032), 1);
  EXPECT_EQ(KELPO_CheckSpan(t.ctx, 64, 8000), 1) << "the last span grows freely";
  EXPECT_EQ(KELPO_NextSpan(t.ctx, 0), 64);
  // 0 also means "no next span". Unlike a start that is missing from the tree, this doesn't break
  // the context.
  EXPECT_EQ(KELPO_NextSpan(t.ctx, 64), 0);
  EXPECT_EQ(KELPO_CheckSpan(t.ctx, 0, 0), 1);
  // The header can't be given a new size: even 1 byte is refused, although the next span starts
  // only at 64.
  EXPECT_EQ(KELPO_CheckSpan(t.ctx, 0, 1), 0);
  EXPECT_EQ(Captured([&] { KELPO_PrintFreeSpans(t.ctx); }), "");
  EXPECT_FALSE(t.ctx->broken);
}

TEST(Placement, EmptyTree) {
  Tree t;
  EXPECT_EQ(KELPO_NextSpan(t.ctx, 0), 0);
  // 0 can serve as "no place", because in an image that offset belongs to the header.
  EXPECT_EQ(KELPO_FindMinSpan(t.ctx, 10), 0u);
  EXPECT_EQ(Captured([&] { KELPO_PrintFreeSpans(t.ctx); }), "");
  EXPECT_FALSE(t.ctx->broken);
}

// In the second case the gaps are 200 bytes at 64, 10 at 300 and 80 at 320, with the tail at 410.
// A request of 50 takes the 80-byte gap though the one at 64 comes first, 81 needs the 200-byte
// gap, and 201 fits none and goes to the tail. In the third case 90 bytes are free at both 110 and
// 210, and the lower offset wins.
TEST(Placement, BestFitVectors) {
  struct {
    const char *what;
    std::vector<Span> spans;
    std::vector<std::pair<u32, u64>> fits;  // request -> offset
  } cases[] = {
      {"one 904-byte gap",
       {{0, 64}, {64, 4032}, {4096, 1000}, {6000, 500}},
       {{904, 5096}, {905, 6500}, {100, 5096}}},
      {"best fit, not first fit",
       {{0, 64}, {264, 36}, {310, 10}, {400, 10}},
       {{50, 320}, {10, 300}, {81, 64}, {201, 410}, {200, 64}, {80, 320}}},
      {"lower of equal gaps",
       {{0, 64}, {100, 10}, {200, 10}, {300, 10}},
       {{90, 110}, {36, 64}, {37, 110}}},
      {"adjacent spans leave no gap",
       {{0, 64}, {64, 4032}, {4096, 100}},
       {{1, 4196}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Tree t;
    for (const Span &s : c.spans) KELPO_InsertSpan(t.ctx, s.offs, s.size, "x");
    // The query reserves nothing, so all requests of a case see the same gaps.
    for (auto [size, want] : c.fits)
      EXPECT_EQ(KELPO_FindMinSpan(t.ctx, size), want) << "request " << size;
    EXPECT_FALSE(t.ctx->broken);
  }
}

TEST(Placement, FitInPlaceUpToNextSpan) {
  Tree t{{0, 64}, {64, 4032}, {4096, 1000}, {6000, 500}};
  // The limit is the distance to the next start, 6000 - 4096 = 1904, and not the span's present
  // length of 1000.
  EXPECT_EQ(KELPO_CheckSpan(t.ctx, 4096, 1904), 1);
  EXPECT_EQ(KELPO_CheckSpan(t.ctx, 4096, 1905), 0);
  EXPECT_EQ(KELPO_CheckSpan(t.ctx, 4096, 1), 1) << "shrinking always fits";
  EXPECT_EQ(KELPO_CheckSpan(t.ctx, 64, 4033), 0);
  EXPECT_EQ(KELPO_CheckSpan(t.ctx, 6000, 1u << 30), 1);
  EXPECT_EQ(KELPO_NextSpan(t.ctx, 4096), 6000);
}

TEST(Placement, GapListing) {
  // The listing gives the first and last free byte in hex: 4096 is 0x1000 and 4999 is 0x1387,
  // which makes 904 bytes. Space after the last span is not listed.
  Tree t{{0, 64}, {64, 4032}, {5000, 100}};
  EXPECT_EQ(Captured([&] { KELPO_PrintFreeSpans(t.ctx); }),
            "Free: 00001000..00001387 (904 bytes)\n");
  Tree u{{0, 64}, {264, 36}, {310, 10}, {400, 10}};
  EXPECT_EQ(Captured([&] { KELPO_PrintFreeSpans(u.ctx); }),
            "Free: 00000040..00000107 (200 bytes)\n"
            "Free: 0000012C..00000135 (10 bytes)\n"
            "Free: 00000140..0000018F (80 bytes)\n");
  // An overlap is listed, unchecked, with a negative count.
  Tree o{{0, 64}, {1000, 100}, {500, 600}};
  EXPECT_EQ(Captured([&] { KELPO_PrintFreeSpans(o.ctx); }),
            "Free: 00000040..000001F3 (436 bytes)\n"
            "Free: 0000044C..000003E7 (-100 bytes)\n");
}

// Single rotations leave some nodes unbalanced, but never by much: in any
// insert order the height stays logarithmic, so the recursive descents
// stay shallow.
TEST(SpanTree, HeightStaysLogarithmicInRandomOrder) {
  std::vector<u64> offs;
  for (u64 i = 1; i <= 20000; i++) offs.push_back(i * 100);
  // The seed fixes the generator, but how std::shuffle uses it is up to the standard library. The
  // insert order can differ between platforms, so the heights are tested against bounds and not
  // exact values.
  std::shuffle(offs.begin(), offs.end(), std::mt19937(5));
  Tree t{{0, 64}};
  for (u64 o : offs) KELPO_InsertSpan(t.ctx, o, 50, "f");
  EXPECT_EQ(Leaves(t.ctx).size(), 20001u);
  EXPECT_LE(t.root().size, 22u);  // the AVL bound, 1.44 * log2(20001) + 2
  std::shuffle(offs.begin(), offs.end(), std::mt19937(6));
  // 15000 of the 20000 blocks go, which leaves 5000 and the header.
  for (size_t i = 0; i < 15000; i++) ASSERT_EQ(KELPO_DeleteSpan(t.ctx, offs[i]), 1);
  EXPECT_EQ(Leaves(t.ctx).size(), 5001u);
  // The formula used above gives about 19.7 for 5001 leaves.
  EXPECT_LE(t.root().size, 20u);
  EXPECT_FALSE(t.ctx->broken);
}

// Random inserts, replacements and removals against a map; after each step
// the tree is checked whole and best fit is compared with a linear scan.
TEST(Placement, MatchesBruteForceModel) {
  Tree t;
  // Maps start to length and is kept in step with the tree. The header is the lowest key and is
  // never removed, so the model is never empty.
  std::map<u64, u32> model{{0, 64}};
  KELPO_InsertSpan(t.ctx, 0, 64, "$head");
  std::mt19937 rng(12345);
  // Scans the gaps in rising order. best_gap 0 means nothing found yet, which is unambiguous
  // because want is at least 1 and an empty gap never qualifies. The strict comparison keeps the
  // lower of two equal gaps, as the tree does.
  auto fits_model = [&](u32 want) -> u64 {
    u64 best = 0;
    u32 best_gap = 0;
    for (auto it = model.begin(); it != model.end(); ++it) {
      auto nx = std::next(it);
      u64 end = it->first + it->second;
      // The last span has no gap after it, only open space: its end is the answer when no gap was
      // large enough.
      if (nx == model.end()) return best_gap ? best : end;
      u32 gap = (u32)(nx->first - end);
      if (gap >= want && (best_gap == 0 || gap < best_gap)) best = end, best_gap = gap;
    }
    return best;
  };
  for (int step = 0; step < 3000; step++) {
    // Never 0, since an insert of length 0 would remove a span instead of adding one.
    u32 want = 1 + rng() % 3000;
    int op = rng() % 3;
    // Two steps in three add a block, so the tree grows over the run in spite of the removals.
    if (op < 2) {  // place a new block where best fit says
      u64 at = KELPO_FindMinSpan(t.ctx, want);
      ASSERT_EQ(at, fits_model(want)) << "step " << step;
      KELPO_InsertSpan(t.ctx, at, want, "f");
      model[at] = want;
    } else if (model.size() > 1) {  // remove or resize an existing block
      // Picks an index from 1 to size - 1, which leaves out the header. With the header alone
      // there is nothing to pick and the step does nothing.
      auto it = std::next(model.begin(), 1 + rng() % (model.size() - 1));
      if (rng() % 2) {
        ASSERT_EQ(KELPO_DeleteSpan(t.ctx, it->first), 1);
        model.erase(it);
      } else {
        auto nx = std::next(it);
        // Room reaches to the next start, so each size from 1 to room has to pass the check. The
        // last span has no limit, and 5000 just keeps it moderate.
        u32 room = nx == model.end() ? 5000 : (u32)(nx->first - it->first);
        u32 sz = 1 + rng() % room;
        ASSERT_EQ(KELPO_CheckSpan(t.ctx, it->first, sz), 1);
        // An insert at a start already in the tree replaces that span, which is how a block is
        // resized.
        KELPO_InsertSpan(t.ctx, it->first, sz, "g");
        it->second = sz;
      }
    }
    ASSERT_FALSE(t.ctx->broken) << "step " << step;
    // The full walk visits every node, so it runs on each 50th step and on the last 49, while the
    // broken flag is tested on every step.
    if (step % 50 == 0 || step > 2950) {
      std::vector<Span> l = Leaves(t.ctx);
      ASSERT_EQ(l.size(), model.size());
      size_t i = 0;
      // The map iterates by rising start, the same order as the leaves, so both can be compared
      // index by index.
      for (auto [o, s] : model) {
        EXPECT_EQ(l[i].offs, o);
        EXPECT_EQ(l[i].size, s);
        i++;
      }
    }
  }
}

}  // namespace
