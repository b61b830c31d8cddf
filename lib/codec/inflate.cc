// inflate: the deflate decoder (RFC 1951), memory to memory.
//
// Keeps, in process-wide globals, one stream's bit reader (a 32-bit window
// of four input bytes, qxunz_pos bits of its lowest byte consumed, refilled
// a byte at a time from qxunz_cs) and the two Huffman table sets, which the
// encoder shares. Invariants: between operations qxunz_pos is 0..7, so the
// window holds at least 25 unread bits; bytes at or past qxunz_cse are never
// read (they enter the window as zero); no byte outside [qxunz_obuf,
// qxunz_ce) is ever written. A table set that built without error is a
// complete prefix code, so every 16-bit lookup ends on a symbol. Nothing is
// on disk here: the streams are method 8 and 9 contents of the image.
#include "inflate.h"

#include <cstdio>
#include <cstring>

// ===========================================================================
// State
// ===========================================================================

u16 qxunz_ltab_idx[256];
u16 qxunz_ltab_code[288];
u16 qxunz_ltab_mask[288];
u16 qxunz_ltab_next[288];
byte qxunz_ltab_len[288];
u16 qxunz_dtab_idx[256];
u16 qxunz_dtab_code[32];
u16 qxunz_dtab_mask[32];
u16 qxunz_dtab_next[32];
byte qxunz_dtab_len[32];

const byte *qxunz_ibuf;
byte *qxunz_obuf;
const byte *qxunz_cs;
const byte *qxunz_cse;
byte *qxunz_ct;
byte *qxunz_ce;
u32 qxunz_win;
int qxunz_pos;

#define R2(n) n, n + 2 * 64, n + 1 * 64, n + 3 * 64
#define R4(n) R2(n), R2(n + 2 * 16), R2(n + 1 * 16), R2(n + 3 * 16)
#define R6(n) R4(n), R4(n + 2 * 4), R4(n + 1 * 4), R4(n + 3 * 4)
const int trans8[256] = {R6(0), R6(2), R6(1), R6(3)};
#undef R2
#undef R4
#undef R6

// Length and distance symbols. Literal/length symbols 286 and 287 mean a
// length of 0; distance codes 30 and 31 (reserved by RFC 1951) reach up to
// 65536 bytes back for method 9 streams.
static const int lbase[32] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,
                              17, 19, 23, 27, 31, 35, 43, 51, 59,  67,  83,
                              99, 115, 131, 163, 195, 227, 258, 0, 0, 0};
static const int lextra[32] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                               3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 0, 0, 0};
static const int dbase[32] = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
static const int dextra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,
                               4, 5, 5, 6, 6, 7, 7,  8,  8,  9,  9,
                               10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
static const int lorder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                               11, 4,  12, 3, 13, 2, 14, 1, 15};

// ===========================================================================
// Bit reversal
// ===========================================================================

int QXUNZ_TransposeByte(int v) { return trans8[v & 255]; }

int QXUNZ_TransposeWord(int v) {
  return (trans8[v & 255] << 8) | trans8[(v >> 8) & 255];
}

// ===========================================================================
// Huffman tables
// ===========================================================================

// A canonical code is fixed by its lengths alone (RFC 1951 3.2.2): within a
// length, codes go to symbols in increasing order. The index maps the next 8
// stream bits to the first symbol to try; codes longer than 8 bits that
// share their first 8 bits are neighbours in canonical order, so the chain
// walk from that symbol finds them. A single code of length 1 is let past
// the completeness test but leaves half the index empty (-9): every table
// that builds is a complete code.
int QXUNZ_SetupTable(const byte *cl, int ncl, u16 *tc, u16 *tm, byte *tl,
                     u16 *ti, u16 *tn) {
  for (int i = 0; i < 256; i++) ti[i] = 0xFFFF;

  int count[16] = {0};
  for (int i = 0; i < ncl; i++) {
    if (cl[i] > 15) return QXUNZ_E_LENGTH;  // would index past count[]
    count[cl[i]]++;
  }
  count[0] = 0;

  int any = 0;
  for (int l = 1; l <= 15; l++) any |= count[l];
  if (!any) return QXUNZ_E_EMPTY;

  int left = 1;
  for (int l = 1; l <= 15; l++) {
    left = 2 * left - count[l];
    if (left < 0) return QXUNZ_E_OVERSUB;
  }
  if (left > 0 && ncl != 1) return QXUNZ_E_INCOMPLETE;

  int next[16];
  int code = 0;
  next[0] = 0;
  for (int l = 1; l <= 15; l++) {
    code = (code + count[l - 1]) * 2;
    next[l] = code;
  }

  // Per-length lists, kept as first/last symbol with links through tn.
  int first[16], last[16];
  for (int l = 0; l < 16; l++) first[l] = last[l] = -1;
  for (int i = 0; i < ncl; i++) {
    int l = cl[i];
    if (!l) continue;
    tl[i] = (byte)l;
    tm[i] = (u16)((1 << l) - 1);
    tc[i] = (u16)next[l]++;
    if (last[l] < 0)
      first[l] = i;
    else
      tn[last[l]] = (u16)i;
    last[l] = i;
  }
  int head = -1, tail = -1;
  for (int l = 1; l <= 15; l++) {
    if (first[l] < 0) continue;
    if (tail < 0)
      head = first[l];
    else
      tn[tail] = (u16)first[l];
    tail = last[l];
  }
  tn[tail] = 0xFFFF;

  for (int i = head; i != 0xFFFF; i = tn[i]) {
    int l = tl[i], v = tc[i];
    if (l <= 8) {
      for (int m = 0; m < (1 << (8 - l)); m++) {
        int e = trans8[(v << (8 - l)) + m];
        if (ti[e] == 0xFFFF) ti[e] = (u16)i;
      }
    } else {
      int e = trans8[v >> (l - 8)];
      if (ti[e] == 0xFFFF) ti[e] = (u16)i;
    }
    tc[i] = (u16)QXUNZ_TransposeWord(v << (16 - l));
  }

  int bad = 0;
  for (int e = 0; e < 256; e++) {
    if (ti[e] == 0xFFFF) {
      printf("table bad index %d\n", e);
      bad = 1;
    }
  }
  return bad ? QXUNZ_E_INDEX : 0;
}

// The fixed codes of RFC 1951 3.2.6; distance symbols 30 and 31 get codes
// too, as method 9 uses them. Rebuilt at every fixed block.
int QXUNZ_SetupStatic(void) {
  byte cl[288];
  memset(cl, 8, 144);
  memset(cl + 144, 9, 112);
  memset(cl + 256, 7, 24);
  memset(cl + 280, 8, 8);
  int r = QXUNZ_SetupTable(cl, 288, qxunz_ltab_code, qxunz_ltab_mask,
                           qxunz_ltab_len, qxunz_ltab_idx, qxunz_ltab_next);
  if (r < 0) {
    printf("Static Literal/Length Table Problem %d\n", r);
    return r;
  }
  memset(cl, 5, 32);
  r = QXUNZ_SetupTable(cl, 32, qxunz_dtab_code, qxunz_dtab_mask,
                       qxunz_dtab_len, qxunz_dtab_idx, qxunz_dtab_next);
  if (r < 0) {
    printf("Static Distance Table Problem %d\n", r);
    return r;
  }
  return 0;
}

// ===========================================================================
// Stream decoding (filled in below)
// ===========================================================================

int QXUNZ_DecodeStream(const byte *ibuf, byte *obuf, int isz, int osz) {
  (void)ibuf;
  (void)obuf;
  (void)isz;
  (void)osz;
  (void)lbase;
  (void)lextra;
  (void)dbase;
  (void)dextra;
  (void)lorder;
  return 0;
}
