/*
 * Compresses a whole buffer with one deflate call and returns the raw stream, cut to the bytes
 * written.
 */
#include "zlib_peer.h"

#include <gtest/gtest.h>

namespace zpeer {
std::vector<byte> RawDeflate(const std::vector<byte> &in, int level,
                             int strategy, int mem_level) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, mem_level, strategy), Z_OK);
  // Z_STREAM_END in a single call needs room for the whole stream, which deflateBound gives.
  std::vector<byte> out(deflateBound(&z, static_cast<uLong>(in.size())) + 16);
  z.next_in = const_cast<byte *>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
}  // namespace zpeer
