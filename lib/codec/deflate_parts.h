// One deflate stream made in parts on several threads, byte for byte the
// stream QXZ2_EncodeStream makes of the same input.
//
// Why this works: the match found at a position depends only on the 32768
// bytes before it and the bytes up to the end of its block (only positions
// within reach are ever chosen, and the candidate budget is charged by
// their order among the positions within reach), and each block's codes
// depend only on its own tokens. So a run of blocks can be parsed by a
// stream of its own, begun over the whole input and primed with the 32768
// bytes before the run; only the bit offset at which each block starts is
// left to the join.
#ifndef KELPO_DEFLATE_PARTS_H
#define KELPO_DEFLATE_PARTS_H

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "kelpo.h"

// Grows without zeroing: a part's room is twice its input, and the writer
// sets every byte it keeps, so zeroing would only touch pages for nothing.
template <class T>
struct QXZ2_UninitAlloc : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = QXZ2_UninitAlloc<U>;
  };
  QXZ2_UninitAlloc() = default;
  template <class U>
  QXZ2_UninitAlloc(const QXZ2_UninitAlloc<U> &) {}
  template <class U>
  void construct(U *p) {
    ::new (static_cast<void *>(p)) U;
  }
  template <class U, class... A>
  void construct(U *p, A &&...a) {
    ::new (static_cast<void *>(p)) U(std::forward<A>(a)...);
  }
};

// Blocks [first, first + count) of the stream of the isz bytes at ibuf,
// their bits from bit 0 of `bits` on; the blocks a stream of isz bytes has
// are QXZ2_PartBlocks(isz). rc is 0, or the code of the first block that
// failed (its bits and those of the blocks after it are not kept).
struct QXZ2_Part {
  std::vector<byte, QXZ2_UninitAlloc<byte>> bits;  // zero-padded to whole bytes
  std::vector<uint64_t> block_bits;  // length of each block kept, in bits
  int rc = 0;
};

// The number of blocks of a stream of isz bytes (an empty input has one).
int QXZ2_PartBlocks(int isz);

// Encodes a part on the calling thread (its codec state is the thread's
// own, as for any stream). Returns part->rc: QXZ2_ERR_NOMEM when the part's
// room cannot be had (or would pass 2 GiB), and the caller should then
// make the stream whole.
int QXZ2_EncodePart(const byte *ibuf, int isz, int first, int count,
                    QXZ2_Part *part);

// Joins the parts, which together cover every block in order, into obuf
// (capacity osz). Returns exactly what QXZ2_EncodeStream(ibuf, obuf, isz,
// osz) returns: the stream's length, or the first failing block's code
// (QXZ2_ERR_SPACE where the stream would pass osz).
int QXZ2_JoinParts(const QXZ2_Part *parts, int nparts, byte *obuf, int osz);

#endif
