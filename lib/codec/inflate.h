// Deflate decoder (RFC 1951), memory to memory. Process-wide state: one
// stream (decoded or encoded; the encoder shares the tables) at a time.
#ifndef KELPO_INFLATE_H
#define KELPO_INFLATE_H

#include "kelpo.h"

// Decodes one complete raw deflate stream of at most isz bytes into obuf
// (capacity osz). Returns the bytes the stream occupies, or a negative code.
int QXUNZ_DecodeStream(const byte *ibuf, byte *obuf, int isz, int osz);

// Decoding tables: the literal/length set (also the code-length code while a
// dynamic header is read or written) and the distance set. The encoder
// builds its codes into these same arrays and writes the stored codes.
extern u16 qxunz_ltab_idx[256];
extern u16 qxunz_ltab_code[288];
extern u16 qxunz_ltab_mask[288];
extern u16 qxunz_ltab_next[288];
extern byte qxunz_ltab_len[288];
extern u16 qxunz_dtab_idx[256];
extern u16 qxunz_dtab_code[32];
extern u16 qxunz_dtab_mask[32];
extern u16 qxunz_dtab_next[32];
extern byte qxunz_dtab_len[32];

int QXUNZ_SetupStatic(void);
int QXUNZ_TransposeByte(int v);
int QXUNZ_TransposeWord(int v);

// Builds a canonical Huffman decoding table set (see inflate.cc).
int QXUNZ_SetupTable(const byte *cl, int ncl, u16 *tc, u16 *tm, byte *tl,
                     u16 *ti, u16 *tn);

#endif
