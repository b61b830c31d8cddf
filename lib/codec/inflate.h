// Deflate decoder (RFC 1951), memory to memory. Process-wide state: one
// stream (decoded or encoded; the encoder shares the tables) at a time.
#ifndef KELPO_INFLATE_H
#define KELPO_INFLATE_H

#include "kelpo.h"

// Decodes one complete raw deflate stream of at most isz bytes into obuf
// (capacity osz). Returns the bytes the stream occupies, or a negative code.
int QXUNZ_DecodeStream(const byte *ibuf, byte *obuf, int isz, int osz);

// Builds a canonical Huffman decoding table set (see inflate.cc).
int QXUNZ_SetupTable(const byte *cl, int ncl, u16 *tc, u16 *tm, byte *tl,
                     u16 *ti, u16 *tn);

#endif
