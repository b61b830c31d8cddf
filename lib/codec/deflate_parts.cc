// A deflate stream made in parts (see deflate_parts.h for why the parts
// equal the stream). Each part is a stream of the calling thread's codec,
// begun over the whole input so that a match may read the bytes before the
// part in place; the blocks before the part are not parsed, only the
// positions within reach of its first block are inserted.
#include "deflate_parts.h"

#include <cstring>
#include <new>

#include "deflate.h"

namespace {

constexpr int kBlock = 65536;
constexpr int kReach = 32768;

// Room for count dynamic blocks of n bytes in all: a literal takes at most
// 15 bits and a reference (of 3 bytes at least) at most 15 + 5 + 15 + 13,
// so 2 bytes per input byte, and a header fewer than 512 bytes.
size_t PartRoom(size_t n, int count) {
  return 2 * n + 512 * static_cast<size_t>(count) + 8;
}

// Appends n bits from src (whole bytes, zero-padded) at bit `at` of out,
// whose bits from `at` on are zero; writes no byte past (at + n + 7) / 8.
void AppendBits(byte *out, uint64_t at, const byte *src, uint64_t n) {
  if (n == 0) return;
  byte *o = out + at / 8;
  const unsigned s = static_cast<unsigned>(at % 8);
  const size_t nb = static_cast<size_t>((n + 7) / 8);
  if (s == 0) {
    std::memcpy(o, src, nb);
    return;
  }
  const size_t total = static_cast<size_t>((at % 8 + n + 7) / 8);
  for (size_t i = 0; i < nb; i++) {
    o[i] = static_cast<byte>(o[i] | (src[i] << s));
    if (i + 1 < total) o[i + 1] = static_cast<byte>(src[i] >> (8 - s));
  }
}

}  // namespace

int QXZ2_PartBlocks(int isz) {
  return isz <= kBlock ? 1 : static_cast<int>((isz - 1LL) / kBlock + 1);
}

int QXZ2_EncodePart(const byte *ibuf, int isz, int first, int count,
                    QXZ2_Part *part) {
  if (!part) return QXZ2_ERR_ARGS;
  part->bits.clear();
  part->block_bits.clear();
  if (isz < 0 || (!ibuf && isz) || first < 0 || count < 1 ||
      count > QXZ2_PartBlocks(isz) - first)
    return part->rc = QXZ2_ERR_ARGS;
  const long long start = static_cast<long long>(first) * kBlock;
  long long end = start + static_cast<long long>(count) * kBlock;
  if (end > isz) end = isz;
  const size_t room = PartRoom(static_cast<size_t>(end - start), count);
  // Beyond what a stream's room can be: the caller makes the stream whole.
  if (room > 0x7FFFFFFF) return part->rc = QXZ2_ERR_NOMEM;
  try {
    part->bits.resize(room);
    part->block_bits.reserve(static_cast<size_t>(count));
  } catch (...) {
    return part->rc = QXZ2_ERR_NOMEM;
  }
  byte *obuf = part->bits.data();
  QXZ2_BeginStream(ibuf, isz, obuf, static_cast<int>(room));
  // The positions within reach of the part's first byte, inserted as the
  // parse of the blocks before would have left them: the byte at stream
  // offset p sits at window index (p + 65535) mod 65536.
  const long long from = start > kReach ? start - kReach : 0;
  qxz2_wpos = static_cast<u16>((from + 65535) & 0xFFFF);
  if (start > from)
    QXZ2_UpdateWindowString(ibuf + from, static_cast<int>(start - from));
  const int last_block = QXZ2_PartBlocks(isz) - 1;
  int rc = 0;
  for (int b = first; b < first + count; b++) {
    const long long at = static_cast<long long>(b) * kBlock;
    const int len = static_cast<int>(end - at < kBlock ? end - at : kBlock);
    const uint64_t before = static_cast<uint64_t>(qxz2_ct - obuf) * 8 +
                            static_cast<uint64_t>(qxz2_pos);
    rc = QXZ2_EncodeBlock(ibuf + at, len, b == last_block);
    if (rc < 0) break;
    part->block_bits.push_back(static_cast<uint64_t>(qxz2_ct - obuf) * 8 +
                               static_cast<uint64_t>(qxz2_pos) - before);
  }
  if (rc >= 0) QXZ2_FlushBits();
  part->bits.resize(rc >= 0 ? static_cast<size_t>(qxz2_ct - obuf) : 0);
  // The buffers belong to the part and the caller: forget them.
  qxz2_ibuf = qxz2_ie = nullptr;
  qxz2_obuf = qxz2_ct = qxz2_cte = nullptr;
  return part->rc = rc < 0 ? rc : 0;
}

int QXZ2_JoinParts(const QXZ2_Part *parts, int nparts, byte *obuf, int osz) {
  if (!parts || nparts < 1 || osz < 0 || (!obuf && osz)) return QXZ2_ERR_ARGS;
  // First as the stream would meet them: each block in turn either fails
  // with its own code or is written only when it fits.
  uint64_t total = 0;
  for (int i = 0; i < nparts; i++) {
    uint64_t n = 0;
    for (uint64_t b : parts[i].block_bits) {
      if ((total + n + b + 7) / 8 > static_cast<uint64_t>(osz))
        return QXZ2_ERR_SPACE;
      n += b;
    }
    if (parts[i].rc < 0) return parts[i].rc;
    if ((n + 7) / 8 > parts[i].bits.size()) return QXZ2_ERR_ARGS;
    total += n;
  }
  uint64_t at = 0;
  for (int i = 0; i < nparts; i++) {
    uint64_t n = 0;
    for (uint64_t b : parts[i].block_bits) n += b;
    AppendBits(obuf, at, parts[i].bits.data(), n);
    at += n;
  }
  return static_cast<int>((total + 7) / 8);
}
