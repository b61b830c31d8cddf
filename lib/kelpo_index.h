// Indexes that let the image and span units answer in logarithmic or
// constant time what the plain algorithms find by walking: they are kept
// beside the specified records, never stored in the image, and give exactly
// the plain algorithms' answers. Each is a cache of facts derivable from
// ctx->root or the span tree; when one can no longer be trusted it is
// marked stale and rebuilt from those records on next use. Setting
// KELPO_Private::reference makes both units use the plain algorithms only.
#ifndef KELPO_INDEX_H
#define KELPO_INDEX_H

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelpo.h"

// kelpo_image: the root table's directory index, free entries and the
// record of what the image on disk holds.
struct kelpo_TableIndex {
  static constexpr u32 kNone = 0xFFFFFFFFu;

  // --- directory index: valid only while `ok` ----------------------------
  // A chain's id is 0 for the root chain (from entry 0) and d + 1 for the
  // chain below directory entry d.
  bool ok = false;
  // id (4 bytes) + case-folded name -> the first entry of that chain with
  // that name, for every named entry reachable from entry 0.
  std::unordered_map<std::string, u32> names;
  std::vector<u32> head;  // entry d: the first child the index knows, or
                          // kNone when d is not a directory it knows
  std::vector<u32> tail;  // chain id: its last entry (kNone: unknown)
  std::vector<unsigned char> linked;  // entry reachable in some chain
  std::vector<unsigned long long> freebits;  // bit i: entry i is free
                                             // (unnamed, not pinned)
  bool dups = false;  // some chain names two entries alike (crafted image)
  std::string key;    // scratch for lookups
  // The name and chain of every entry as the index last saw them, and the
  // entries handed out to callers since the last check: a caller that
  // renames or relinks one of those behind the library's back is noticed
  // at the next lookup, and the index rebuilt.
  struct Seen {
    char name[32];
    byte chain[4];
  };
  std::vector<Seen> seen;
  std::vector<u32> handed;

  // --- entries that may differ from the image's copy (KELPO_Private::disk)
  // Each is listed once (flagged in touched_bit); valid while touched_ok.
  bool touched_ok = false;
  std::vector<u32> touched;
  std::vector<unsigned char> touched_bit;
};

// kelpo_spans: the leaves of the span tree by start, and the gaps between
// neighbours ordered by (length, start of the span before the gap).
struct kelpo_SpanIndex {
  bool ok = false;
  std::map<u32, u32> leaves;              // start -> length
  std::set<std::pair<u32, u32>> gaps;     // (gap, start of the span before)
  long bad = 0;  // gaps the placement check would refuse (overlaps)
  int busy = 0;  // inside an insert or delete that keeps the index in step
};

#endif
