// libFuzzer target for QXUNZ_DecodeStream. Each input is decoded twice
// (with room for 128 KiB, then with half of what the first pass produced,
// to reach the output-limit paths), each time by the stream decoder and by
// the plain block decoder: their results, output bytes and reader states
// must agree. When the stream decodes and zlib's raw inflate accepts it
// too, both must give the same bytes (zlib refuses some streams we accept:
// distance codes 30/31, symbols 286/287).
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "inflate.h"

namespace {

void Check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "inflate_fuzz: %s\n", what);
    abort();
  }
}

// Decodes with both decoders; returns the result and the bytes produced.
int Both(const byte *in, int isz, int osz, std::vector<byte> &out, long &made) {
  std::vector<byte> a(osz), b(osz);
  int ra = QXUNZ_DecodeStream(in, a.data(), isz, osz);
  made = qxunz_ct - qxunz_obuf;
  long cs = qxunz_cs - in;
  u32 win = qxunz_win;
  int pos = qxunz_pos;
  int rb = QXUNZ_DecodeStreamRef(in, b.data(), isz, osz);
  Check(ra == rb, "results differ");
  Check(made == qxunz_ct - qxunz_obuf, "output lengths differ");
  Check(cs == qxunz_cs - in && win == qxunz_win && pos == qxunz_pos,
        "reader states differ");
  Check(a == b, "output bytes differ");
  Check(ra <= isz, "result beyond the input");
  static const std::vector<byte> zeros(1 << 17);
  Check(osz == made ||
            memcmp(a.data() + made, zeros.data(), (size_t)(osz - made)) == 0,
        "bytes written past the output");
  out.swap(a);
  return ra;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  static const byte none[1] = {0};
  if (!size) data = none;  // the empty input still needs a real pointer
  int isz = (int)size;
  // The decoder prints table problems; keep the fuzzer's output readable.
  static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;

  std::vector<byte> out;
  long made = 0;
  int r = Both(data, isz, 1 << 17, out, made);
  if (r > 0) {
    z_stream z{};
    if (inflateInit2(&z, -15) == Z_OK) {
      std::vector<byte> zo(made + 1);
      z.next_in = const_cast<byte *>(data);
      z.avail_in = (uInt)r;
      z.next_out = zo.data();
      z.avail_out = (uInt)zo.size();
      if (inflate(&z, Z_FINISH) == Z_STREAM_END) {
        Check((long)z.total_out == made, "zlib length differs");
        Check(memcmp(zo.data(), out.data(), made) == 0, "zlib bytes differ");
        Check((int)z.total_in == r, "zlib stream length differs");
      }
      inflateEnd(&z);
    }
  }
  if (made > 0) Both(data, isz, (int)(made / 2), out, made);
  return 0;
}
