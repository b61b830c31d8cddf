// zlib as the reference peer of the codec tests: raw deflate streams
// (no zlib header) of any level, memory level and strategy.
#ifndef KELPO_TESTS_ZLIB_PEER_H
#define KELPO_TESTS_ZLIB_PEER_H

#include <zlib.h>

#include <vector>

#include "kelpo.h"

namespace zpeer {
// The raw stream zlib makes of in; a test failure if zlib refuses.
std::vector<byte> RawDeflate(const std::vector<byte> &in, int level,
                             int strategy = Z_DEFAULT_STRATEGY,
                             int mem_level = 8);
}  // namespace zpeer

#endif
