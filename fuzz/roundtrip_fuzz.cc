// Round trip: any input goes through QXZ2_EncodeStream and back through
// QXUNZ_DecodeStream and must come out unchanged; encoding it a second time
// (after an unrelated stream) must give the same bytes. The first input
// byte picks an output capacity, so streams that do not fit are exercised
// too: they must fail cleanly without writing past the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "deflate.h"
#include "inflate.h"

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
  return 0;
}
