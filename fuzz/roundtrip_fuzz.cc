// Round trip: any input goes through QXZ2_EncodeStream and back through
// QXUNZ_DecodeStream and must come out unchanged; encoding it a second time
// (after an unrelated stream) must give the same bytes. The first input
// byte picks an output capacity, so streams that do not fit are exercised
// too: they must fail cleanly without writing past the buffer. The fast
// parse must give the plain parse's tokens, on the input and on a longer
// stream made of copies of it, so that repeats lie far apart; that longer
// stream made in parts of one to three blocks must be the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "deflate.h"
#include "deflate_parts.h"
#include "inflate.h"

namespace {
// Parses in as one stream of blocks of 65536 bytes, plainly or not; the
// tokens and kind bits of every block go to out.
std::vector<byte> ParseAll(const std::vector<byte> &in, bool ref) {
  std::vector<byte> out;
  int isz = static_cast<int>(in.size());
  QXZ2_BeginStream(in.data(), isz, nullptr, 0);
  for (int at = 0; at < isz; at += 65536) {
    int sz = isz - at < 65536 ? isz - at : 65536;
    int n = (ref ? QXZ2_LZCompressBufferRef : QXZ2_LZCompressBuffer)(
        in.data() + at, qxz2_tbuf, qxz2_mbuf, sz);
    if (n < 0) abort();
    size_t bytes = 0;
    for (int i = 0; i < n; i++) bytes += (qxz2_mbuf[i >> 3] >> (i & 7)) & 1 ? 3 : 1;
    out.insert(out.end(), qxz2_tbuf, qxz2_tbuf + bytes);
    for (int i = 0; i < n; i++) out.push_back((qxz2_mbuf[i >> 3] >> (i & 7)) & 1);
  }
  return out;
}

void ExpectSameParse(const std::vector<byte> &in) {
  if (in.empty()) return;
  if (ParseAll(in, true) != ParseAll(in, false)) abort();
}

// The stream of in made whole and made in parts of `per` blocks, each part
// after an unrelated stream: the same result and bytes, in `room` bytes.
void ExpectSameInParts(const std::vector<byte> &in, int per, int room) {
  const int isz = static_cast<int>(in.size());
  std::vector<byte> whole(static_cast<size_t>(room) + 1), parts(whole.size());
  const int n = QXZ2_EncodeStream(in.data(), whole.data(), isz, room);
  const int nb = QXZ2_PartBlocks(isz);
  std::vector<QXZ2_Part> p(static_cast<size_t>((nb + per - 1) / per));
  std::vector<byte> other(64);
  for (size_t i = p.size(); i-- > 0;) {
    QXZ2_EncodeStream(reinterpret_cast<const byte *>("plugh plugh"), other.data(), 11, 64);
    const int first = static_cast<int>(i) * per;
    QXZ2_EncodePart(in.data(), isz, first, nb - first < per ? nb - first : per, &p[i]);
  }
  if (QXZ2_JoinParts(p.data(), static_cast<int>(p.size()), parts.data(), room) != n)
    abort();
  if (n > 0 && std::memcmp(whole.data(), parts.data(), static_cast<size_t>(n)) != 0)
    abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  int isz = static_cast<int>(size - 1);
  const byte *in = data + 1;
  int room = isz * 2 + 64;
  // Mostly ample room; sometimes a capacity that may be too small.
  int osz = data[0] < 32 ? room * data[0] / 64 : room;

  std::vector<byte> first(static_cast<size_t>(osz));
  int n = QXZ2_EncodeStream(in, first.data(), isz, osz);
  if (isz == 0) {
    if (n != -12) abort();
    return 0;
  }
  if (n < 0) {
    if (osz >= room) abort();  // only a lack of room may fail
    return 0;
  }
  if (n > osz) abort();

  std::vector<byte> back(static_cast<size_t>(isz));
  int used = QXUNZ_DecodeStream(first.data(), back.data(), n, isz);
  if (used != n || std::memcmp(back.data(), in, static_cast<size_t>(isz)) != 0)
    abort();

  // Determinism, and independence from the stream before.
  std::vector<byte> other(200), again(static_cast<size_t>(osz));
  QXZ2_EncodeStream(reinterpret_cast<const byte *>("xyzzy xyzzy"), other.data(), 11, 200);
  if (QXZ2_EncodeStream(in, again.data(), isz, osz) != n ||
      std::memcmp(again.data(), first.data(), static_cast<size_t>(n)) != 0)
    abort();

  std::vector<byte> plain(in, in + isz);
  ExpectSameParse(plain);
  // Copies with a changing byte between them: up to about 300 KB.
  std::vector<byte> copies;
  for (int k = 0; k < 1 + data[0] % 16 && copies.size() < 300000; k++) {
    copies.insert(copies.end(), plain.begin(), plain.end());
    copies.push_back(static_cast<byte>(k * 37));
  }
  ExpectSameParse(copies);
  // For half of the inputs, copies over three blocks or more are also
  // made in parts. An odd first byte gives the room of the single input:
  // often too small.
  if (data[0] % 4 == 0 || data[0] % 4 == 1) {
    while (copies.size() < 3 * 65536 + 7) {
      copies.insert(copies.end(), plain.begin(), plain.end());
      copies.push_back(static_cast<byte>(copies.size() * 13));
    }
    ExpectSameInParts(copies, 1 + data[0] / 4 % 3,
                      data[0] & 1 ? osz * 40 : static_cast<int>(copies.size() * 2 + 64));
  }
  return 0;
}
