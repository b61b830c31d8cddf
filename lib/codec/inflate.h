// Deflate decoder (RFC 1951), memory to memory. The state is per thread:
// each thread codes one stream (decoded or encoded; the encoder shares the
// tables) at a time, and streams in different threads never meet.
//
// Result codes of the decoder (every failure is negative; the first one
// ends the stream, bytes already written stay, nothing is written outside
// obuf[0, osz)):
//
//    -2  block type 3
//    -3  stored block whose LEN is not the complement of NLEN
//    -7  code-length symbol above 18
//    -9  table leaves some of the 256 index entries empty
//   -10  code lengths over-subscribed
//   -11  code lengths incomplete (more than one symbol)
//   -12  no symbol has a code
//   -20  the stream needs bits beyond the isz input bytes
//   -21  the stream produces more than osz bytes
//   -22  a back-reference reaches before the start of the output
//   -23  bad arguments (null buffer, negative size, a DecodeRun symbol
//        outside 257..287)
//   -24  no code of the current table matches the input (tables not built)
//   -25  a code length above 15 was handed to the table builder
#ifndef KELPO_INFLATE_H
#define KELPO_INFLATE_H

#include "kelpo.h"

enum {
  QXUNZ_E_TYPE3 = -2,
  QXUNZ_E_NLEN = -3,
  QXUNZ_E_CLSYM = -7,
  QXUNZ_E_INDEX = -9,
  QXUNZ_E_OVERSUB = -10,
  QXUNZ_E_INCOMPLETE = -11,
  QXUNZ_E_EMPTY = -12,
  QXUNZ_E_INPUT = -20,
  QXUNZ_E_OUTPUT = -21,
  QXUNZ_E_DISTANCE = -22,
  QXUNZ_E_ARGS = -23,
  QXUNZ_E_NOCODE = -24,
  QXUNZ_E_LENGTH = -25,
};

// Decodes one complete raw deflate stream of at most isz bytes into obuf
// (capacity osz). Returns the bytes the stream occupies, or a negative code.
// Distance codes 30 and 31 (32769.. and 49153.., 14 extra bits) are accepted.
int QXUNZ_DecodeStream(const byte *ibuf, byte *obuf, int isz, int osz);
// The same decode through the plain block loop alone (QXUNZ_DecodeBlock):
// the straightforward reference that the fast loop is checked against. Same
// results, output bytes and error codes.
int QXUNZ_DecodeStreamRef(const byte *ibuf, byte *obuf, int isz, int osz);

// The stream decoder's fast loop has builds for CPUs with BMI2 (build 1)
// and with AVX-512BW as well (build 2), each used when the CPU has it.
// QXUNZ_UseBuild(level) makes every thread take the best build up to
// level (0 the portable one; 2, the default, the best the CPU has) and
// returns the build now in use. QXUNZ_UseBmi2(want) is level 0 for want 0,
// else 2, and returns 1 if a BMI2 build is now in use.
int QXUNZ_UseBuild(int level);
int QXUNZ_UseBmi2(int want);

// The decoder's diagnostics of a bad stream ("... Table Problem ...") are
// printed on standard output unless the calling thread has turned them off:
// a worker decoding ahead, or a check that reports damage its own way.
// Returns the previous setting (1 = quiet) of the calling thread.
int QXUNZ_SetQuiet(int quiet);

// Decoding tables: the literal/length set (also the code-length code while a
// dynamic header is read or written) and the distance set. The encoder
// builds its codes into these same arrays and writes the stored codes. They
// hold a block's codes while the plain decoder or a step function decodes
// it; QXUNZ_DecodeStream builds direct tables of its own for a dynamic
// block, so what these hold after it is left unspecified.
extern thread_local u16 qxunz_ltab_idx[256];
extern thread_local u16 qxunz_ltab_code[288];
extern thread_local u16 qxunz_ltab_mask[288];
extern thread_local u16 qxunz_ltab_next[288];
extern thread_local byte qxunz_ltab_len[288];
extern thread_local u16 qxunz_dtab_idx[256];
extern thread_local u16 qxunz_dtab_code[32];
extern thread_local u16 qxunz_dtab_mask[32];
extern thread_local u16 qxunz_dtab_next[32];
extern thread_local byte qxunz_dtab_len[32];

// trans8[v] is v with its eight bits in reverse order.
extern const int trans8[256];

int QXUNZ_SetupStatic(void);
int QXUNZ_TransposeByte(int v);
int QXUNZ_TransposeWord(int v);

// Builds a canonical Huffman decoding table set (see inflate.cc).
int QXUNZ_SetupTable(const byte *cl, int ncl, u16 *tc, u16 *tm, byte *tl,
                     u16 *ti, u16 *tn);

// ---------------------------------------------------------------------------
// Stream state and internal steps, exposed so tests can drive them. They
// work on the stream set up by QXUNZ_DecodeStream (or by a test that sets
// the state below the same way).
// ---------------------------------------------------------------------------

extern thread_local const byte *qxunz_ibuf;  // first input byte
extern thread_local byte *qxunz_obuf;        // first output byte
extern thread_local const byte *qxunz_cs;    // next input byte for the window
extern thread_local const byte *qxunz_cse;   // input end; bytes from here read 0
extern thread_local byte *qxunz_ct;          // next output byte
extern thread_local byte *qxunz_ce;          // end of the output
extern thread_local u32 qxunz_win;  // four input bytes, the earliest in 0-7
extern thread_local int qxunz_pos;  // bits consumed of the lowest byte, 0..7

// Bit reader: values are taken least significant bit first.
int QXUNZ_ReadBit(void);
int QXUNZ_Read2Bits(void);
int QXUNZ_Read3Bits(void);
int QXUNZ_Read4Bits(void);
int QXUNZ_Read5Bits(void);
int QXUNZ_ReadNBits(int n);  // REQUIRES: 0 <= n <= 25
void QXUNZ_SkipNBits(int n);
int QXUNZ_PeekWord(void);
void QXUNZ_AlignByte(void);
int QXUNZ_ReadAlignedByte(void);  // REQUIRES: qxunz_pos == 0
int QXUNZ_ReadAlignedWord(void);  // REQUIRES: qxunz_pos == 0

// Stream decoder steps. Block: 1 after a final block, 0 after another, or a
// negative code. The others: 0 or a negative code; DecodeSymbol and
// DecodeDistance return the symbol / distance, or -24.
int QXUNZ_DecodeBlock(void);
int QXUNZ_DecodeHeader(void);
int QXUNZ_DecodeCodeLengths(byte *cl, int ncl);
int QXUNZ_DecodeBlockData(void);
int QXUNZ_DecodeRun(int sym);
int QXUNZ_DecodeSymbol(void);
int QXUNZ_DecodeDistance(void);

#endif
