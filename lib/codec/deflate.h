// Deflate encoder (RFC 1951): greedy LZ77 over a 64 KiB window, one dynamic
// block per 65536 input bytes. Shares the decoder's table arrays.
#ifndef KELPO_DEFLATE_H
#define KELPO_DEFLATE_H

#include "kelpo.h"

// Compresses isz bytes into obuf (capacity osz). Returns the stream length,
// or a negative code (nothing usable in obuf then).
int QXZ2_EncodeStream(const byte *ibuf, byte *obuf, int isz, int osz);

#endif
