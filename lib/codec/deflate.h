// Deflate encoder (RFC 1951): a greedy LZ77 parse over a 64 KiB circular
// window with 12-bit hash chains, then one dynamic-Huffman block per 65536
// input bytes. Codes are built with the decoder's table builder
// (QXUNZ_SetupTable) into the encoder's own tables. All state belongs to
// the calling thread: streams encoded in different threads never meet, and
// each thread encodes one stream at a time. The large arrays live in one
// heap object per thread, made on the thread's first use and freed when
// the thread ends; the names below reach the calling thread's copy.
#ifndef KELPO_DEFLATE_H
#define KELPO_DEFLATE_H

#include <cstdint>

#include "kelpo.h"

// Result codes of QXZ2_EncodeStream / QXZ2_EncodeBlock (0 or more: success).
//   -9 .. -12  a code table failed to build (see QXUNZ_SetupTable); an empty
//              input ends here with -12 (its lone end-of-block symbol has no
//              code).
//   -30        a block's code lengths exceed their limits (15, or 7 for the
//              code-length code) even after balancing; the block is not
//              written.
//   -31        the stream does not fit in osz bytes (or a block is written
//              with no stream begun); nothing is written beyond obuf + osz.
//   -32        "Deflate: LZ Buffer Overflow": the token buffer check of the
//              match finder failed (cannot happen by construction).
//   -33        bad arguments: null buffer, negative size, or a dynamic
//              block above 65536 bytes.
//   -34        out of memory (the thread's encoder state, or the token
//              storage of a fixed-code block).
enum {
  QXZ2_ERR_LIMIT = -30,
  QXZ2_ERR_SPACE = -31,
  QXZ2_ERR_LZOVERFLOW = -32,
  QXZ2_ERR_ARGS = -33,
  QXZ2_ERR_NOMEM = -34,
};

// Compresses isz bytes at ibuf into one complete raw deflate stream at obuf
// (capacity osz). Returns the stream's length, or a negative code above;
// after a negative code obuf holds no usable stream.
int QXZ2_EncodeStream(const byte *ibuf, byte *obuf, int isz, int osz);

// --- Stream state ------------------------------------------------------------
extern thread_local const byte *qxz2_ibuf;  // first byte of the stream's input
extern thread_local const byte *qxz2_ie;    // end of the input: bytes from here read as 0
extern thread_local byte *qxz2_obuf;        // first output byte
extern thread_local byte *qxz2_ct;          // next output byte
extern thread_local byte *qxz2_cte;         // end of the output buffer
extern thread_local u32 qxz2_win;           // pending bits, the earliest in bit 0
extern thread_local int qxz2_pos;           // number of pending bits, 0..7 between calls

// Steps 1 and 2 of a stream: records the input [ibuf, ibuf + isz) and the
// output, empties the bit accumulator and resets the match finder. Lets the
// block writers and the match finder be driven one block at a time.
void QXZ2_BeginStream(const byte *ibuf, int isz, byte *obuf, int osz);

// --- Match finder -------------------------------------------------------------
// Window index of stream offset p is (p + 65535) mod 65536. The arrays are
// the calling thread's (the first use of one in a thread makes them; a
// thread that cannot get the memory is stopped with a message).
extern thread_local byte (&qxz2_wbuf)[65536];  // the circular window
extern thread_local u16 (&qxz2_lbuf)[65536];   // chain link of each window index
extern thread_local u16 (&qxz2_hash)[4096];    // chain head of each 12-bit hash value
extern thread_local u16 qxz2_wpos;             // window index of the current position
extern thread_local byte (&qxz2_tbuf)[65536];  // token bytes of the current block
extern thread_local byte (&qxz2_mbuf)[8192];   // token kinds, one bit each, 1 = reference

// Inserts the position s (l positions from s) into the window and chains.
// The hash reads the two bytes after s; at or past qxz2_ie they read as 0
// (for s outside the recorded input the caller vouches for them).
void QXZ2_UpdateWindowByte(const byte *s);
void QXZ2_UpdateWindowString(const byte *s, int l);
// Longest match of at least 3 bytes for cs within the block ending at ce,
// at most 258 long and 32768 back. Returns 1 with *rl, *rd set, else 0.
// Changes nothing.
int QXZ2_LookupString(const byte *cs, const byte *ce, int *rl, int *rd);
// The same search written plainly over the window alone, for tests: it
// REQUIRES the look-ahead from cs (up to 258 bytes, not past ce) to be
// copied into qxz2_wbuf from qxz2_wpos on, as QXZ2_LZCompressBufferRef does.
int QXZ2_LookupStringRef(const byte *cs, const byte *ce, int *rl, int *rd);
// Parses sz bytes into tokens (obuf) and kind bits (mbuf); returns the
// number of tokens, or -32 (-34 without the thread's state). Literal: 1 byte. Reference: length - 3, then
// the distance's low and high byte. REQUIRES: obuf holds sz bytes and
// mbuf (sz + 7) / 8 (qxz2_tbuf and qxz2_mbuf: sz at most 65536).
int QXZ2_LZCompressBuffer(const byte *ibuf, byte *obuf, byte *mbuf, int sz);
// The same parse with the look-ahead copy and QXZ2_LookupStringRef; must
// leave the same tokens and the same match-finder state.
int QXZ2_LZCompressBufferRef(const byte *ibuf, byte *obuf, byte *mbuf, int sz);
// For tests, between streams only: sets the clock that numbers the match
// finder's positions in its private index, so that a test can make it run
// past its limit (about 2^30 positions) inside a stream.
void QXZ2_SetIndexClock(u32 clock);
// For tests: the size of the private index's table of three-byte keys,
// 2^bits heads for bits 15 or 17, taken by every stream begun afterwards
// in the calling thread; 0 (the default) chooses by the stream's bytes.
// Only the speed depends on it.
void QXZ2_SetKey3Table(int bits);

// --- Statistics and code lengths ---------------------------------------------
// lstat: 288 ints, dstat: 32 ints (cleared first); counts the n tokens and
// one end-of-block symbol.
void QXZ2_StatLZBuffer(const byte *tbuf, const byte *mbuf, int n, int *lstat,
                       int *dstat);
// The same count token by token, for tests: both must give the same counts.
void QXZ2_StatLZBufferRef(const byte *tbuf, const byte *mbuf, int n,
                          int *lstat, int *dstat);
void QXZ2_StatLZRun(const byte *cs, int *lstat, int *dstat);
// Adds the code-length symbols (0..18) that send nc lengths; no clearing.
void QXZ2_StatLengths(const byte *cl, int nc, int *stat);
// Code lengths for nc (at most 288) frequencies, limited to ml by up to four
// balancing passes; deeper lengths are left (with two messages) when the
// passes do not reach the limit.
void QXZ2_BuildLengths(const int *stat, int nc, byte *cl, int ml);
// The same build with the plain scan of the root list for each merge, for
// tests: both must give the same lengths and messages for every input.
void QXZ2_BuildLengthsRef(const int *stat, int nc, byte *cl, int ml);
// nodes: pairs (left, right); a reference >= 0 is an internal node, -(s+1)
// the leaf of symbol s. Returns the subtree's height after balancing.
int QXZ2_BalanceTree_r(int16_t *nodes, int16_t *nlen, int root, int h, int ml);
void QXZ2_CalcLengths_r(const int16_t *nodes, byte *cl, int root, int h);

// --- Bit writer: least significant bit first; the value must fit ----------
void QXZ2_WriteBit(int i);
void QXZ2_Write2Bits(int i);
void QXZ2_Write3Bits(int i);
void QXZ2_Write4Bits(int i);
void QXZ2_Write5Bits(int i);
void QXZ2_WriteNBits(int i, int n);  // n from 0 to 16
void QXZ2_FlushBits(void);           // pads the last byte with zero bits

// --- Block writer ----------------------------------------------------------------
// With the literal/length table set; v outside 0..287 writes nothing.
void QXZ2_EncodeSymbol(int v);
void QXZ2_EncodeLengths(const byte *cl, int nc);
void QXZ2_EncodeLZRun(const byte *cs);
// Writes the n tokens and the end-of-block symbol with the current codes.
// Up to seven bytes past what it writes, within qxz2_cte, may be stored
// ahead (and are rewritten by whatever is written next).
void QXZ2_EncodeLZBuffer(const byte *tbuf, const byte *mbuf, int n);
// One dynamic block of isz (at most 65536) bytes; 0 or a negative code.
int QXZ2_EncodeBlock(const byte *ibuf, int isz, int last);
// For tests: with on, the calling thread's dynamic blocks are counted,
// built and written by the plain references (token by token, the scan of
// the root list, the table builder, the run-length walk per use) instead
// of the fast paths; every stream and result must stay the same.
void QXZ2_SetPlainBlocks(int on);
// One fixed-code block; 0 or a negative code. Not used by the stream.
int QXZ2_EncodeBlockStatic(const byte *ibuf, int isz, int last);

#endif
