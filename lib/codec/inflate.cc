// inflate: the deflate decoder (RFC 1951), memory to memory.
//
// Keeps, in per-thread variables, one stream's bit reader (a 32-bit window
// of four input bytes, qxunz_pos bits of its lowest byte consumed, refilled
// a byte at a time from qxunz_cs) and the two Huffman table sets, which the
// encoder shares. Invariants: between operations qxunz_pos is 0..7, so the
// window holds at least 25 unread bits; bytes at or past qxunz_cse are never
// read (they enter the window as zero); no byte outside [qxunz_obuf,
// qxunz_ce) is ever written (the fast loop stores a little ahead of its
// output inside that range, and puts those bytes back). A table set that built without error is a
// complete prefix code, so every 16-bit lookup ends on a symbol. Nothing is
// on disk here: the streams are method 8 and 9 contents of the image.
#include "inflate.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

// ===========================================================================
// State
// ===========================================================================

// Per thread, as every stream's state is.
static thread_local bool qxunz_quiet;

int QXUNZ_SetQuiet(int quiet) {
  int was = qxunz_quiet;
  qxunz_quiet = quiet != 0;
  return was;
}

[[gnu::format(printf, 1, 2)]] static void qxunz_Say(const char *fmt, ...) {
  if (qxunz_quiet) return;
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
}

thread_local u16 qxunz_ltab_idx[256];
thread_local u16 qxunz_ltab_code[288];
thread_local u16 qxunz_ltab_mask[288];
thread_local u16 qxunz_ltab_next[288];
thread_local byte qxunz_ltab_len[288];
thread_local u16 qxunz_dtab_idx[256];
thread_local u16 qxunz_dtab_code[32];
thread_local u16 qxunz_dtab_mask[32];
thread_local u16 qxunz_dtab_next[32];
thread_local byte qxunz_dtab_len[32];

thread_local const byte *qxunz_ibuf;
thread_local byte *qxunz_obuf;
thread_local const byte *qxunz_cs;
thread_local const byte *qxunz_cse;
thread_local byte *qxunz_ct;
thread_local byte *qxunz_ce;
thread_local u32 qxunz_win;
thread_local int qxunz_pos;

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

// Copies the first n entries of t after themselves, by 16-byte pieces where
// there are that many: the string copy that a memcpy of a size not known
// in advance becomes here takes longer to start than these tables take.
template <typename T>
static inline void qxunz_Double(T *t, u32 n) {
  constexpr u32 k = 16 / sizeof(T);
  if (n < k) {
    memcpy(t + n, t, sizeof *t * n);
    return;
  }
  for (u32 j = 0; j < n; j += k) {
    byte v[16];
    memcpy(v, t + j, 16);
    memcpy(t + n + j, v, 16);
  }
}

// A canonical code is fixed by its lengths alone (RFC 1951 3.2.2): within a
// length, codes go to symbols in increasing order, so the symbols in
// canonical order (by length, then symbol) are all a builder needs. A
// counting sort gives that order without a branch per symbol. This step is
// shared by the chain tables here and the stream decoder's direct tables,
// so both refuse exactly the same lengths.
//
// Result: 0 for a complete code (`order` holds its n symbols, then the
// unused ones; count[l] the number of codes of length l, count[0] 0), 1 for
// a lone code with ncl 1 (let past the completeness test: the caller
// decides), or the negative code. REQUIRES: order has room for ncl entries.
static int qxunz_Sort(const byte *cl, int ncl, u16 *order, int *n,
                      int count[16]) {
  *n = 0;
  // The lengths are taken as four quarters side by side (the last one with
  // the odd ones at the end), each with its own tally, so that runs of
  // equal lengths do not make each count wait on the one before.
  const int q = ncl / 4;
  int tally[4][16] = {};
  for (int k = 0; k < q; k++) {
    int a = cl[k], b = cl[q + k], c = cl[2 * q + k], d = cl[3 * q + k];
    if ((a | b | c | d) > 15) return QXUNZ_E_LENGTH;  // past the tallies
    tally[0][a]++;
    tally[1][b]++;
    tally[2][c]++;
    tally[3][d]++;
  }
  for (int k = 4 * q; k < ncl; k++) {
    if (cl[k] > 15) return QXUNZ_E_LENGTH;
    tally[3][cl[k]]++;
  }
  for (int l = 0; l < 16; l++)
    count[l] = tally[0][l] + tally[1][l] + tally[2][l] + tally[3][l];
  int zeros = count[0];
  count[0] = 0;
  int any = 0;
  for (int l = 1; l <= 15; l++) any |= count[l];
  if (!any) return QXUNZ_E_EMPTY;

  int left = 1;
  for (int l = 1; l <= 15; l++) {
    left = 2 * left - count[l];
    if (left < 0) return QXUNZ_E_OVERSUB;
  }
  if (left > 0) return ncl == 1 ? 1 : QXUNZ_E_INCOMPLETE;

  // Symbols of length l take the places from at[0][l] on, quarter after
  // quarter; those of length 0 go after all the others and are not used.
  int at[4][16];
  at[0][0] = ncl - zeros;
  at[0][1] = 0;
  for (int l = 2; l <= 15; l++) at[0][l] = at[0][l - 1] + count[l - 1];
  for (int h = 1; h < 4; h++)
    for (int l = 0; l < 16; l++) at[h][l] = at[h - 1][l] + tally[h - 1][l];
  for (int k = 0; k < q; k++) {
    order[at[0][cl[k]]++] = (u16)k;
    order[at[1][cl[q + k]]++] = (u16)(q + k);
    order[at[2][cl[2 * q + k]]++] = (u16)(2 * q + k);
    order[at[3][cl[3 * q + k]]++] = (u16)(3 * q + k);
  }
  for (int k = 4 * q; k < ncl; k++) order[at[3][cl[k]]++] = (u16)k;
  *n = ncl - zeros;
  return 0;
}

// The index maps the next 8 stream bits to the first symbol to try; codes
// longer than 8 bits that share their first 8 bits are neighbours in
// canonical order, so the chain walk from that symbol finds them. A single
// code of length 1 is let past the completeness test but leaves half the
// index empty (-9): every table that builds is a complete code.
// REQUIRES: order has room for ncl entries (scratch).
static int qxunz_Setup(const byte *cl, int ncl, u16 *tc, u16 *tm, byte *tl,
                       u16 *ti, u16 *tn, u16 *order) {
  memset(ti, 0xFF, 256 * sizeof *ti);
  int n, count[16];
  int r = qxunz_Sort(cl, ncl, order, &n, count);
  if (r < 0) return r;
  if (r > 0) {
    // The lone code of length l: its index entries one by one.
    int l = cl[0];
    tl[0] = (byte)l;
    tm[0] = (u16)((1 << l) - 1);
    tc[0] = 0;
    tn[0] = 0xFFFF;
    for (int e = 0; e < 256; e += 1 << std::min(l, 8)) ti[e] = 0;
    for (int e = 0; e < 256; e++)
      if (ti[e] == 0xFFFF) qxunz_Say("table bad index %d\n", e);
    return QXUNZ_E_INDEX;
  }

  // Along the canonical order the codes grow as bit strings: each is the
  // one before plus 1, moved up by the step in length. The index entries of
  // a code of l <= 8 bits are its reversed code plus every multiple of 2^l;
  // they are made by doubling (the codes of length l take their entry in
  // the first 2^l entries, copied up before longer codes come). A longer
  // code is the first of its 8-bit prefix when that prefix differs from the
  // one before it.
  u32 code = 0, prev = cl[order[0]];
  int have = 0, last_prefix = -1;
  for (int k = 0; k < n; k++) {
    int s = order[k];
    u32 l = cl[s];
    code <<= l - prev;
    prev = l;
    int rev = QXUNZ_TransposeWord((int)(code << (16 - l)));
    code++;
    tl[s] = (byte)l;
    tm[s] = (u16)((1u << l) - 1);
    tc[s] = (u16)rev;
    tn[s] = k + 1 < n ? order[k + 1] : (u16)0xFFFF;
    if (l <= 8) {
      if (!have) have = (int)l;
      for (; have < (int)l; have++) qxunz_Double(ti, 1u << have);
      ti[rev] = (u16)s;
      continue;
    }
    for (; have < 8; have++) qxunz_Double(ti, 1u << have);
    if ((rev & 255) != last_prefix) {
      last_prefix = rev & 255;
      ti[last_prefix] = (u16)s;
    }
  }
  for (; have < 8; have++) qxunz_Double(ti, 1u << have);
  return 0;
}

int QXUNZ_SetupTable(const byte *cl, int ncl, u16 *tc, u16 *tm, byte *tl,
                     u16 *ti, u16 *tn) {
  if ((!cl && ncl > 0) || !tc || !tm || !tl || !ti || !tn) return QXUNZ_E_ARGS;
  std::unique_ptr<u16[]> big;
  u16 local[320];
  u16 *order = local;
  if (ncl > 320) {
    big.reset(new (std::nothrow) u16[(size_t)ncl]);
    if (!big) return QXUNZ_E_ARGS;
    order = big.get();
  }
  return qxunz_Setup(cl, std::max(ncl, 0), tc, tm, tl, ti, tn, order);
}

// The fixed codes of RFC 1951 3.2.6; distance symbols 30 and 31 get codes
// too, as method 9 uses them. Every fixed block sets them up again.
namespace {
template <int N>
struct qxunz_Set {
  u16 idx[256], code[N], mask[N], next[N];
  byte len[N];
  int r;  // the build's result

  // A build that writes every entry, so its result never depends on what
  // the arrays held.
  explicit qxunz_Set(const byte *cl)
      : r(QXUNZ_SetupTable(cl, N, code, mask, len, idx, next)) {}
  void CopyTo(u16 *ti, u16 *tc, u16 *tm, u16 *tn, byte *tl) const {
    memcpy(ti, idx, sizeof idx);
    memcpy(tc, code, sizeof code);
    memcpy(tm, mask, sizeof mask);
    memcpy(tn, next, sizeof next);
    memcpy(tl, len, sizeof len);
  }
};
}  // namespace

// The fixed codes' lengths, 288 literal/length and 32 distance lengths.
static void qxunz_FixedLengths(byte *lit, byte *dist) {
  memset(lit, 8, 144);
  memset(lit + 144, 9, 112);
  memset(lit + 256, 7, 24);
  memset(lit + 280, 8, 8);
  memset(dist, 5, 32);
}

int QXUNZ_SetupStatic(void) {
  // Built once (thread-safe), copied in at every fixed block.
  static const qxunz_Set<288> lit = [] {
    byte cl[288], dl[32];
    qxunz_FixedLengths(cl, dl);
    return qxunz_Set<288>(cl);
  }();
  static const qxunz_Set<32> dist = [] {
    byte cl[288], dl[32];
    qxunz_FixedLengths(cl, dl);
    return qxunz_Set<32>(dl);
  }();
  if (lit.r < 0) {
    qxunz_Say("Static Literal/Length Table Problem %d\n", lit.r);
    return lit.r;
  }
  lit.CopyTo(qxunz_ltab_idx, qxunz_ltab_code, qxunz_ltab_mask, qxunz_ltab_next,
             qxunz_ltab_len);
  if (dist.r < 0) {
    qxunz_Say("Static Distance Table Problem %d\n", dist.r);
    return dist.r;
  }
  dist.CopyTo(qxunz_dtab_idx, qxunz_dtab_code, qxunz_dtab_mask,
              qxunz_dtab_next, qxunz_dtab_len);
  return 0;
}

// ===========================================================================
// Bit reader
// ===========================================================================

// Bytes at or past the end of the input enter the window as zero, so a
// corrupt stream can never make the reader touch memory beyond it; the
// decoder notices a stream that used such bits with qxunz_Overrun().
static inline u32 qxunz_NextByte(void) {
  u32 b = qxunz_cs < qxunz_cse ? *qxunz_cs : 0;
  qxunz_cs++;
  return b;
}

static inline void qxunz_Advance(int n) {
  qxunz_pos += n;
  while (qxunz_pos > 7) {
    qxunz_win = (qxunz_win >> 8) | (qxunz_NextByte() << 24);
    qxunz_pos -= 8;
  }
}

// True once the stream has consumed bits beyond the end of its input.
static inline bool qxunz_Overrun(void) {
  return (qxunz_cs - qxunz_ibuf - 4) * 8 + qxunz_pos >
         (qxunz_cse - qxunz_ibuf) * 8;
}

// Places the reader at bit `bit` of the input, loading the window afresh.
static void qxunz_Seek(long bit) {
  qxunz_cs = qxunz_ibuf + (bit >> 3);
  qxunz_win = 0;
  for (int k = 0; k < 4; k++) qxunz_win |= qxunz_NextByte() << (8 * k);
  qxunz_pos = (int)(bit & 7);
}

static inline long qxunz_BitPos(void) {
  return (qxunz_cs - qxunz_ibuf - 4) * 8 + qxunz_pos;
}

int QXUNZ_ReadNBits(int n) {
  int v = (int)((qxunz_win >> qxunz_pos) & ((1u << n) - 1));
  qxunz_Advance(n);
  return v;
}

int QXUNZ_ReadBit(void) { return QXUNZ_ReadNBits(1); }
int QXUNZ_Read2Bits(void) { return QXUNZ_ReadNBits(2); }
int QXUNZ_Read3Bits(void) { return QXUNZ_ReadNBits(3); }
int QXUNZ_Read4Bits(void) { return QXUNZ_ReadNBits(4); }
int QXUNZ_Read5Bits(void) { return QXUNZ_ReadNBits(5); }
void QXUNZ_SkipNBits(int n) { qxunz_Advance(n); }
int QXUNZ_PeekWord(void) { return (int)((qxunz_win >> qxunz_pos) & 0xFFFF); }

void QXUNZ_AlignByte(void) {
  if (qxunz_pos > 0) qxunz_Advance(8 - qxunz_pos);
}

int QXUNZ_ReadAlignedByte(void) {
  int v = (int)(qxunz_win & 0xFF);
  qxunz_Advance(8);
  return v;
}

int QXUNZ_ReadAlignedWord(void) {
  int v = (int)(qxunz_win & 0xFFFF);
  u32 b0 = qxunz_NextByte();
  u32 b1 = qxunz_NextByte();
  qxunz_win = (qxunz_win >> 16) | (b0 << 16) | (b1 << 24);
  return v;
}

// ===========================================================================
// Symbols
// ===========================================================================

// The lookup of a canonical table: the index names the first candidate, the
// chain walks the codes that share its first 8 bits. A table that built is
// complete, so the walk ends on a symbol; the end-of-chain test only keeps
// stale or never-built tables (which the encoder also writes) from sending
// it out of bounds.
static inline int qxunz_Lookup(u32 w, const u16 *ti, const u16 *tc,
                               const u16 *tm, const u16 *tn) {
  int s = ti[w & 255];
  while (s != 0xFFFF && (w & tm[s]) != tc[s]) s = tn[s];
  return s == 0xFFFF ? QXUNZ_E_NOCODE : s;
}

int QXUNZ_DecodeSymbol(void) {
  int s = qxunz_Lookup((u32)QXUNZ_PeekWord(), qxunz_ltab_idx, qxunz_ltab_code,
                       qxunz_ltab_mask, qxunz_ltab_next);
  if (s >= 0) qxunz_Advance(qxunz_ltab_len[s]);
  return s;
}

int QXUNZ_DecodeDistance(void) {
  int d = qxunz_Lookup((u32)QXUNZ_PeekWord(), qxunz_dtab_idx, qxunz_dtab_code,
                       qxunz_dtab_mask, qxunz_dtab_next);
  if (d < 0) return d;
  qxunz_Advance(qxunz_dtab_len[d]);
  return dbase[d] + QXUNZ_ReadNBits(dextra[d]);
}

// ===========================================================================
// Block data
// ===========================================================================

// The reference is copied byte by byte from the output itself: a distance
// shorter than the length repeats the last `distance` bytes. A length of 0
// (symbols 286, 287) reads its distance and copies nothing.
// A symbol outside 257..287 is no length: -23.
int QXUNZ_DecodeRun(int sym) {
  if (sym < 257 || sym > 287) return QXUNZ_E_ARGS;  // no length symbol
  int i = sym - 257;
  int len = lbase[i] + QXUNZ_ReadNBits(lextra[i]);
  int dist = QXUNZ_DecodeDistance();
  if (dist < 0) return dist;
  if (qxunz_Overrun()) return QXUNZ_E_INPUT;
  if (len == 0) return 0;
  if (dist > qxunz_ct - qxunz_obuf) return QXUNZ_E_DISTANCE;
  if (len > qxunz_ce - qxunz_ct) return QXUNZ_E_OUTPUT;
  const byte *src = qxunz_ct - dist;
  for (int k = 0; k < len; k++) *qxunz_ct++ = *src++;
  return 0;
}

// Every item (literal, reference, end of block) is checked against the end
// of the input before it takes effect, so a truncated stream stops at the
// first item that needs the missing bits and writes nothing for it.
int QXUNZ_DecodeBlockData(void) {
  for (;;) {
    int s = QXUNZ_DecodeSymbol();
    if (s < 0) return s;
    if (s < 256) {
      if (qxunz_Overrun()) return QXUNZ_E_INPUT;
      if (qxunz_ct == qxunz_ce) return QXUNZ_E_OUTPUT;
      *qxunz_ct++ = (byte)s;
    } else if (s == 256) {
      return qxunz_Overrun() ? QXUNZ_E_INPUT : 0;
    } else {
      int r = QXUNZ_DecodeRun(s);
      if (r < 0) return r;
    }
  }
}

// ===========================================================================
// Block headers
// ===========================================================================

// The literal/length and distance lengths are one sequence (RFC 1951
// 3.2.7): a repeat may run from one set into the other. A repeat is not cut
// at ncl; the lengths it would store past the sequence are ignored, so they
// are simply not written.
int QXUNZ_DecodeCodeLengths(byte *cl, int ncl) {
  if (!cl && ncl > 0) return QXUNZ_E_ARGS;
  int prev = 0, n = 0;
  while (n < ncl) {
    int s = QXUNZ_DecodeSymbol();
    if (s < 0) return s;
    int rep, val;
    if (s <= 15) {
      rep = 1;
      val = prev = s;
    } else if (s == 16) {
      rep = 3 + QXUNZ_ReadNBits(2);
      val = prev;
    } else if (s == 17) {
      rep = 3 + QXUNZ_ReadNBits(3);
      val = prev = 0;
    } else if (s == 18) {
      rep = 11 + QXUNZ_ReadNBits(7);
      val = prev = 0;
    } else {
      return QXUNZ_E_CLSYM;
    }
    for (; rep > 0 && n < ncl; rep--) cl[n++] = (byte)val;
  }
  return 0;
}

static void qxunz_DumpLengths(const byte *cl, int n) {
  for (int i = 0; i < n; i++) qxunz_Say("%d:%d ", i, cl[i]);
  qxunz_Say("\n");
}

// A dynamic block's code lengths, the literal/length ones and then the
// distance ones. A repeat may store up to 137 + 7 entries past them.
struct qxunz_Lengths {
  byte cl[512];
  int nlit = 0, ndist = 0;
};

// Builds one code of a dynamic header into its chain table set (the
// literal/length set or the distance set); a failure is reported with the
// first `dump` lengths.
static int qxunz_HeaderTable(const char *what, const byte *cl, int ncl,
                             int dump, bool lit) {
  u16 order[288];
  int r = lit ? qxunz_Setup(cl, ncl, qxunz_ltab_code, qxunz_ltab_mask,
                            qxunz_ltab_len, qxunz_ltab_idx, qxunz_ltab_next,
                            order)
              : qxunz_Setup(cl, ncl, qxunz_dtab_code, qxunz_dtab_mask,
                            qxunz_dtab_len, qxunz_dtab_idx, qxunz_dtab_next,
                            order);
  if (r < 0) {
    qxunz_Say("%s Table Problem %d\n", what, r);
    qxunz_DumpLengths(cl, dump);
  }
  return r;
}

// The stream decoder's direct tables (see the fast block data below), made
// straight from the lengths; false leaves the code to the chain tables'
// builder, which decides and reports as the plain decoder does.
static bool qxunz_DirectCodes(const byte *hcl, u16 *t);
static bool qxunz_DirectLit(const byte *cl, int n);
static bool qxunz_DirectDist(const byte *cl, int n);
static int qxunz_FastLengths(const u16 *t, byte *cl, int ncl);

// HLIT and HDIST values beyond RFC 1951's 286 and 30 codes are accepted:
// symbols 286/287 and distance codes 30/31 have meanings here.
//
// The fast path builds no chain tables for a block whose codes all go into
// direct tables: those live for one block, and nothing reads the chain
// tables after it. Result: 1 for that case (the lengths stay in *L should
// the plain loop need the chain tables after all), 0 when the chain tables
// hold the block's codes, or a negative code.
static int qxunz_Header(bool fast, qxunz_Lengths *L) {
  int nlit = QXUNZ_ReadNBits(5) + 257;
  int ndist = QXUNZ_ReadNBits(5) + 1;
  int nclen = QXUNZ_ReadNBits(4) + 4;
  byte hcl[32] = {0};
  for (int i = 0; i < nclen; i++) hcl[lorder[i]] = (byte)QXUNZ_ReadNBits(3);
  // A truncated header would otherwise build tables from the zero bits past
  // the end and report them as a table problem.
  if (qxunz_Overrun()) return QXUNZ_E_INPUT;

  u16 pre[128];
  bool direct = fast && qxunz_DirectCodes(hcl, pre);
  int r;
  if (!direct && (r = qxunz_HeaderTable("Codes", hcl, 32, 20, true)) < 0)
    return r;

  byte *lcl = L->cl;
  r = direct ? qxunz_FastLengths(pre, lcl, nlit + ndist)
             : QXUNZ_DecodeCodeLengths(lcl, nlit + ndist);
  if (r < 0) return r;
  if (qxunz_Overrun()) return QXUNZ_E_INPUT;
  const byte *dcl = lcl + nlit;
  L->nlit = nlit;
  L->ndist = ndist;

  bool dlit = fast && qxunz_DirectLit(lcl, nlit);
  if (!dlit &&
      (r = qxunz_HeaderTable("Literal/Length", lcl, nlit, nlit, true)) < 0)
    return r;
  bool ddist = fast && qxunz_DirectDist(dcl, ndist);
  if (!ddist &&
      (r = qxunz_HeaderTable("Distance", dcl, ndist, ndist, false)) < 0)
    return r;
  if (dlit && ddist) return 1;
  // A code the builder took but the direct tables did not: the plain loop
  // decodes the block, over chain tables for both codes.
  if (dlit) qxunz_HeaderTable("Literal/Length", lcl, nlit, nlit, true);
  return 0;
}

int QXUNZ_DecodeHeader(void) {
  qxunz_Lengths L;
  return qxunz_Header(false, &L);
}

// A stored block starts at a byte boundary (the rest of the header's byte
// is dropped); LEN and NLEN guard each other. The bytes are copied whole:
// the same as LEN aligned byte reads, then the window is reloaded after
// them.
static int qxunz_Stored(void) {
  QXUNZ_AlignByte();
  int len = QXUNZ_ReadAlignedWord();
  int nlen = QXUNZ_ReadAlignedWord();
  if (qxunz_Overrun()) return QXUNZ_E_INPUT;
  if (len != (nlen ^ 0xFFFF)) return QXUNZ_E_NLEN;
  long at = qxunz_BitPos() >> 3;
  if (len > (qxunz_cse - qxunz_ibuf) - at) return QXUNZ_E_INPUT;
  if (len > qxunz_ce - qxunz_ct) return QXUNZ_E_OUTPUT;
  if (len) memcpy(qxunz_ct, qxunz_ibuf + at, (size_t)len);
  qxunz_ct += len;
  qxunz_Seek((at + len) * 8);
  return 0;
}

static bool qxunz_HaveFast(void);
static int qxunz_FastData(const qxunz_Lengths *L);

static int qxunz_Block(bool fast) {
  int final = QXUNZ_ReadBit();
  int type = QXUNZ_Read2Bits();
  if (qxunz_Overrun()) return QXUNZ_E_INPUT;
  // Without memory for its tables the fast path leaves the block to the
  // plain one.
  fast = fast && qxunz_HaveFast();
  int r;
  switch (type) {
    case 0:
      r = qxunz_Stored();
      break;
    case 1:
      // The fast path's fixed tables are its own, made once.
      if (fast) {
        r = qxunz_FastData(nullptr);
        break;
      }
      r = QXUNZ_SetupStatic();
      if (r >= 0) r = QXUNZ_DecodeBlockData();
      break;
    case 2: {
      qxunz_Lengths L;
      r = qxunz_Header(fast, &L);
      if (r > 0)
        r = qxunz_FastData(&L);
      else if (r == 0)
        r = QXUNZ_DecodeBlockData();
      break;
    }
    default:
      return QXUNZ_E_TYPE3;
  }
  return r < 0 ? r : final;
}

int QXUNZ_DecodeBlock(void) { return qxunz_Block(false); }

// ===========================================================================
// Stream
// ===========================================================================

static int qxunz_Stream(const byte *ibuf, byte *obuf, int isz, int osz,
                        bool fast) {
  if (!ibuf || isz < 0 || osz < 0 || (!obuf && osz > 0)) return QXUNZ_E_ARGS;
  qxunz_ibuf = ibuf;
  qxunz_obuf = obuf;
  qxunz_ct = obuf;
  qxunz_cse = ibuf + isz;
  qxunz_ce = obuf + osz;
  qxunz_Seek(0);
  for (;;) {
    int r = qxunz_Block(fast);
    if (r < 0) return r;
    if (r == 1) break;
  }
  return (int)((qxunz_cs - 4 - ibuf) + (qxunz_pos > 0 ? 1 : 0));
}

int QXUNZ_DecodeStream(const byte *ibuf, byte *obuf, int isz, int osz) {
  return qxunz_Stream(ibuf, obuf, isz, osz, true);
}

int QXUNZ_DecodeStreamRef(const byte *ibuf, byte *obuf, int isz, int osz) {
  return qxunz_Stream(ibuf, obuf, isz, osz, false);
}

// ===========================================================================
// Fast block data
// ===========================================================================

// The tables above (8-bit index + chain) are what the plain decoder, the
// step functions and the encoder use. For speed the stream decoder builds,
// per block and straight from the code lengths, one direct table per
// alphabet instead (root tables of LFAST_BITS and DFAST_BITS, with
// second-level tables for the longer codes) whose entries already say what
// the symbol means, and reads the input through a 64-bit bit buffer
// refilled a word at a time. Lengths that do not make a complete code go to
// the chain tables' builder, which refuses and reports them. The main
// loop runs only while enough input and output room remain that it needs no
// bounds test per item and never reads past the input; a careful loop over
// the same tables, checking each item as the plain loop does, decodes the
// rest of the block; an entry without a code hands the block back to the
// plain loop. The dynamic header's code lengths are read through a direct
// table too. Every result, output byte, error code and the reader state
// left behind are the plain loop's (the tests compare both).
//
// Entry: bits 0-7 bits to consume (code length plus, for lengths and
// distances, their extra bits), bits 8-11 code length, bits 12-15
// exception flags, bits 16-31 base length or base distance. A second-level
// link keeps its table's offset in bits 16-31 and its index bits in bits
// 8-11, and consumes nothing. Bit 31 marks a literal entry, laid out apart:
// bits 0-7 bits to consume (its code length), bits 8-15 its byte.

enum { LFAST_BITS = 11, DFAST_BITS = 9 };
// Room for the second-level tables. A complete code whose group of codes
// under one root entry is d bits deeper than the root has at least d + 1
// codes there, so 288 symbols need at most 57 groups of 16 entries (11-bit
// root) and 32 symbols at most 4 groups of 64 and one of 8 (9-bit root).
enum { LSUB_ROOM = 1024, DSUB_ROOM = 512 };
enum : u32 {
  F_NONE = 1u << 12,  // no code: the plain loop decides
  F_END = 1u << 13,   // end of block
  F_SUB = 1u << 14,   // link to a second-level table
  F_LEN0 = 1u << 15,  // symbols 286, 287: a distance, nothing copied
  F_EXC = F_NONE | F_END | F_SUB | F_LEN0,
  F_LIT = 1u << 31,
};
static_assert(LFAST_BITS <= 15 && DFAST_BITS <= 15, "direct tables");
// The main loop's budget of the 64 bits of a refill (see qxunz_DataLoop).
static_assert(29 + 2 * LFAST_BITS <= 64 && 29 + 15 + 5 + 15 <= 64 &&
                  29 + LFAST_BITS <= 64 && DFAST_BITS <= 15,
              "bits per refill");

struct qxunz_Fast {
  u32 lit[(1 << LFAST_BITS) + LSUB_ROOM];
  u32 dist[(1 << DFAST_BITS) + DSUB_ROOM];
};
// The direct tables of one thread, 32 KB, and keep: on the heap, made at
// the thread's first coded block, since static thread-local storage comes
// out of every thread's stack.
// keep: the output bytes ahead of the main loop as they were before it, as
// the loop's wide stores run up to kJunk bytes past the output they make
// (see qxunz_DataLoop). Each later chunk copies kKeep bytes: long chunks
// make that copy a small part of the work per output byte.
enum { kJunk = 64, kChunk = 8192, kKeep = kChunk + 512, kFirst = 512 };
struct qxunz_FastSet {
  qxunz_Fast dyn, fixed;
  bool fixed_built = false, fixed_ok = false;
  byte keep[kKeep];
};
static thread_local std::unique_ptr<qxunz_FastSet> qxunz_fast;

// An entry is its symbol's part plus the code length cl (which is also
// what the symbol consumes before its extra bits) times 1 (literals, end of
// block) or 0x101 (lengths and distances, which keep cl in bits 8-11 as
// well), so that building one takes no branch on what the symbol is.
namespace {
struct qxunz_EntryParts {
  u32 lit[288], dist[32];
  qxunz_EntryParts() {
    for (int s = 0; s < 288; s++) {
      int i = s - 257;
      lit[s] = s < 256    ? F_LIT | ((u32)s << 8)
               : s == 256 ? (u32)F_END
               : lbase[i] == 0
                   ? (u32)F_LEN0
                   : ((u32)lbase[i] << 16) | (u32)lextra[i];
    }
    for (int d = 0; d < 32; d++) dist[d] = ((u32)dbase[d] << 16) | (u32)dextra[d];
  }
};
const qxunz_EntryParts qxunz_parts;
}  // namespace

static inline u32 qxunz_LitEntry(int s, u32 cl) {
  return qxunz_parts.lit[s] + cl * (s > 256 ? 0x101u : 1u);
}

static inline u32 qxunz_DistEntry(int d, u32 cl) {
  return qxunz_parts.dist[d] + cl * 0x101u;
}

// Fills a direct table of `bits` root bits, with its second-level tables
// in the `room` entries after the root, for the code of lengths cl[0, ncl);
// make(s, l) is the entry of symbol s with a code of l bits. False, with
// the table in any state, if the lengths are not a complete code or the
// code does not fit.
//
// The codes are taken in canonical order, each as the stream sends it
// (bit-reversed), and the next one is made from the one before: adding 1
// to a reversed code sets its highest clear bit and clears those above.
// The codes of each length l <= bits take their one entry in the first
// 2^l entries, which are then copied up before longer codes come, so each
// root entry is written once. The longer codes that share their first
// `bits` bits follow each other, the longest last; their table is as deep
// as the codes from the first of them on first fill a whole table. Its
// entries keep the whole code length: the lookup leaves the bit buffer
// alone until the symbol is known.
template <u32 bits, u32 room, typename T, typename Make>
static bool qxunz_Direct(T *t, const byte *cl, int ncl, Make make) {
  u16 order[288];
  int n, count[16];
  if (ncl > 288 || qxunz_Sort(cl, ncl, order, &n, count) != 0) return false;
  u32 left[32] = {};
  for (int l = 1; l < 16; l++) left[l] = (u32)count[l];
  u32 len = 1;
  while (!left[len]) len++;
  if (len > bits) return false;
  const u16 *s = order;
  u32 size = 1u << len, code = 0;
  auto advance = [&] {
    u32 bit = 1u << (31 - __builtin_clz(code ^ (size - 1)));
    code = (code & (bit - 1)) | bit;
  };
  for (;;) {
    for (u32 k = left[len]; k > 0; k--) {
      t[code] = make(*s++, len);
      if (code == size - 1) {
        // The last code: the rest of the root repeats what is there.
        for (; len < bits; len++) qxunz_Double(t, 1u << len);
        return true;
      }
      advance();
    }
    if (len == bits) break;
    qxunz_Double(t, size);
    size = 1u << ++len;
  }
  if constexpr (sizeof(T) < 4) {
    return false;  // no room for links in such entries
  } else {
    const u32 mask = (1u << bits) - 1, end = (1u << bits) + room;
    u32 next = 1u << bits, prefix = ~0u, off = 0, sb = 0;
    for (;;) {
      do {
        if (++len > 15) return false;
      } while (!left[len]);
      size = 1u << len;
      for (; left[len] > 0; left[len]--) {
        if ((code & mask) != prefix) {
          prefix = code & mask;
          sb = len - bits;
          for (u32 used = left[len]; used < (1u << sb);
               used = 2 * used + left[bits + sb])
            if (++sb > 15 - bits) return false;
          if (next + (1u << sb) > end) return false;
          off = next;
          next += 1u << sb;
          t[prefix] = F_SUB | (off << 16) | (sb << 8) | bits;
        }
        T e = make(*s++, len);
        for (u32 i = code >> bits; i < (1u << sb); i += 1u << (len - bits))
          t[off + i] = e;
        if (code == size - 1) return true;
        advance();
      }
    }
  }
}

static bool qxunz_FillLit(u32 *t, const byte *cl, int n) {
  return qxunz_Direct<LFAST_BITS, LSUB_ROOM>(t, cl, n,
                      [](u32 s, u32 l) { return qxunz_LitEntry((int)s, l); });
}

static bool qxunz_FillDist(u32 *t, const byte *cl, int n) {
  return qxunz_Direct<DFAST_BITS, DSUB_ROOM>(t, cl, n,
                      [](u32 d, u32 l) { return qxunz_DistEntry((int)d, l); });
}

static bool qxunz_DirectLit(const byte *cl, int n) {
  return qxunz_FillLit(qxunz_fast->dyn.lit, cl, n);
}

static bool qxunz_DirectDist(const byte *cl, int n) {
  return qxunz_FillDist(qxunz_fast->dyn.dist, cl, n);
}

// The code-length code: 7-bit codes at most (its lengths have 3 bits), so
// a table of 128 entries, each the symbol and its length times 256.
static bool qxunz_DirectCodes(const byte *hcl, u16 *t) {
  return qxunz_Direct<7, 0>(t, hcl, 32,
                      [](u32 s, u32 l) { return (u16)(s | (l << 8)); });
}

static bool qxunz_HaveFast(void) {
  if (!qxunz_fast) qxunz_fast.reset(new (std::nothrow) qxunz_FastSet);
  return qxunz_fast != nullptr;
}

// The fast loop's helpers are inlined into each build of it (portable and
// BMI2), so that each gets its own code.
#if defined(__GNUC__) || defined(__clang__)
#define QXUNZ_ALWAYS inline __attribute__((always_inline))
#else
#define QXUNZ_ALWAYS inline
#endif
#define QXUNZ_INLINE static QXUNZ_ALWAYS

QXUNZ_INLINE u64 qxunz_Load64(const byte *p) {
  u64 v;
  memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

QXUNZ_INLINE void qxunz_Store64(byte *p, u64 v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  memcpy(p, &v, 8);
}

// Copies exactly len (3..258) bytes from dist back; writes nothing past
// out + len, so the output is byte for byte the plain decoder's even when a
// later item fails. Each piece reads only bytes written before it: 16-byte
// pieces need dist >= 16, 8-byte ones dist >= 8, and a last piece may
// overlap the one before it (it rewrites the same values). Shorter
// distances repeat their pattern: memset for 1, words stepped by a multiple
// of the period, or single bytes.
QXUNZ_INLINE byte *qxunz_Copy(byte *out, unsigned dist, unsigned len) {
  const byte *src = out - dist;
  byte *end = out + len;
  if (__builtin_expect(dist >= 16, 1)) {
    if (len <= 16) {
      if (__builtin_expect(len >= 4, 1)) {
        // Four 4-byte pieces at 0, k, len - 4 - k and len - 4 with
        // k = ceil((len - 4) / 3) leave no gap up to 16 bytes, without a
        // branch on the length.
        unsigned x = len - 4, k = (x + 2) / 3;
        u32 a, b, c, d;
        memcpy(&a, src, 4);
        memcpy(&b, src + k, 4);
        memcpy(&c, src + x - k, 4);
        memcpy(&d, src + x, 4);
        memcpy(out, &a, 4);
        memcpy(out + k, &b, 4);
        memcpy(out + x - k, &c, 4);
        memcpy(out + x, &d, 4);
      } else {
        out[0] = src[0];
        out[1] = src[1];
        out[2] = src[2];
      }
      return end;
    }
    do {
      memcpy(out, src, 16);
      out += 16;
      src += 16;
    } while (end - out > 16);
    memcpy(end - 16, end - 16 - dist, 16);
    return end;
  }
  if (dist >= 8) {
    if (len >= 8) {
      do {
        memcpy(out, src, 8);
        out += 8;
        src += 8;
      } while (end - out >= 8);
      memcpy(end - 8, end - 8 - dist, 8);
      return end;
    }
    if (len >= 4) {
      u32 a, b;
      memcpy(&a, src, 4);
      memcpy(&b, src + len - 4, 4);
      memcpy(out, &a, 4);
      memcpy(end - 4, &b, 4);
      return end;
    }
  } else if (dist == 1) {
    memset(out, *src, len);
    return end;
  } else if (len >= 16) {
    // A short pattern repeats with any multiple of its period: after 8
    // bytes copied one by one, step (the smallest multiple >= 8) lets
    // whole words follow, each reading only bytes of the pattern.
    for (int k = 0; k < 8; k++) out[k] = src[k];
    unsigned step = dist * ((8 + dist - 1) / dist);
    for (out += 8; end - out >= 8; out += 8) memcpy(out, out - step, 8);
    memcpy(end - 8, end - 8 - step, 8);
    return end;
  }
  while (out < end) *out++ = *src++;
  return end;
}

// The main loop's copy of len (3..258) bytes from dist back: whole pieces
// from the start, so it may store up to kJunk - 3 bytes past out + len
// (what the following items overwrite, or the loop puts back). A load that
// overlaps stores still in flight waits for them to reach the cache, so
// each path keeps its loads clear of the copy's own stores where it can:
// a copy that does not overlap itself loads all its first 64 bytes before
// storing any, and short distances make their pattern in registers.
QXUNZ_INLINE void qxunz_Put16(byte *out, const byte *src) {
  byte v[16];
  memcpy(v, src, 16);
  memcpy(out, v, 16);
}
// 16 bytes in a register: a byte array of 64 went through the stack.
#if defined(__GNUC__) || defined(__clang__)
typedef byte qxunz_V16 __attribute__((vector_size(16)));
#else
struct qxunz_V16 {
  byte b[16];
};
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QXUNZ_HAVE_BMI2_PATH 1
#endif

// kMask: the build for CPUs with AVX-512BW, where most references (those
// of up to 64 bytes that do not overlap themselves) are one 64-byte load
// and one store of exactly len bytes under a mask, and the rest take the
// exact copy: nothing is stored past out + len, so that build has no bytes
// ahead to put back. In assembly, as its intrinsics cannot be inlined into
// a function built for every CPU.
template <bool kMask>
QXUNZ_INLINE byte *qxunz_WideCopy(byte *out, unsigned dist, unsigned len) {
  const byte *src = out - dist;
  byte *const end = out + len;
#ifdef QXUNZ_HAVE_BMI2_PATH
  if constexpr (kMask) {
    if (__builtin_expect(len <= dist && len <= 64, 1)) {
      const u64 m = ~0ull >> (64 - len);  // len is 3..64
      __asm__("kmovq %[m], %%k1\n\t"
              "vmovdqu8 %[s], %%zmm16\n\t"
              "vmovdqu8 %%zmm16, %[d]%{%%k1%}"
              : [d] "+m"(*(byte(*)[64])out)
              : [m] "r"(m), [s] "m"(*(const byte(*)[64])src)
              : "k1", "xmm16");
      return end;
    }
    return qxunz_Copy(out, dist, len);
  }
#endif
  // 64 bytes first: longer references are few, so the branch to the loop
  // is seldom mispredicted. Bytes of the first 64 that the copy itself
  // makes are only the junk past len when len <= dist, so loading them
  // early does not matter.
  if (__builtin_expect(dist >= 16, 1)) {
    if (__builtin_expect(len <= dist, 1)) {
      qxunz_V16 v[4];
      for (int k = 0; k < 4; k++) memcpy(&v[k], src + 16 * k, 16);
      for (int k = 0; k < 4; k++) memcpy(out + 16 * k, &v[k], 16);
      if (__builtin_expect(len <= 64, 1)) return end;
      out += 64;
      src += 64;
    }
    // The rest in 16-byte pieces; in an overlapping copy each reads what
    // the ones before it made.
    do {
      qxunz_Put16(out, src);
      out += 16;
      src += 16;
    } while (out < end);
    return end;
  }
  if (dist >= 8) {
    // The first dist bytes of a 16-byte load are the pattern; stores a
    // period apart lay it out from registers alone.
    u64 a = qxunz_Load64(src), b = qxunz_Load64(src + 8);
    do {
      qxunz_Store64(out, a);
      qxunz_Store64(out + 8, b);
      out += dist;
    } while (out < end);
    return end;
  }
  if (dist == 1) {
    u64 v = 0x0101010101010101ull * *src;
    for (int k = 0; k < 8; k++) memcpy(out + 8 * k, &v, 8);
    for (out += 64; out < end; out += 8) memcpy(out, &v, 8);
    return end;
  }
  // Distances 2-7: the pattern widened to 16 bytes in registers (lo, and hi
  // the same pattern 8 bytes on), then stored a whole number of periods
  // apart. kRem8: 8 mod dist; kStride: the largest multiple of dist up to
  // 16 (tables, as a division here costs more than the copy).
  static const byte kRem8[8] = {0, 0, 0, 2, 0, 3, 2, 1};
  static const byte kStride[8] = {0, 0, 16, 15, 16, 15, 12, 14};
  u64 lo = qxunz_Load64(src) & ((1ull << (8 * dist)) - 1);
  lo |= lo << (8 * dist);
  if (dist < 4) lo |= lo << (16 * dist);
  u32 r = kRem8[dist];
  u64 hi = (lo >> (8 * r)) | (lo << (8 * (dist - r)));
  const u32 stride = kStride[dist];
  do {
    qxunz_Store64(out, lo);
    qxunz_Store64(out + 8, hi);
    out += stride;
  } while (out < end);
  return end;
}

// The careful reader of the block ends and of the code lengths: the same
// 64-bit buffer, but refilled with bounds, bytes past the end entering as
// zero as in the plain reader, and the bit position known exactly, so each
// item can be checked against the end of the input as the plain loop does.
struct qxunz_Careful {
  const byte *ibuf;
  long isz;
  long ip;   // next input byte to enter the buffer
  u64 bb;    // bc bits, the earliest in bit 0; zero above them
  u32 bc;

  QXUNZ_ALWAYS void Fill() {
    if (ip + 8 <= isz) {
      bb |= qxunz_Load64(ibuf + ip) << bc;
      ip += (63 - bc) >> 3;
      bc |= 56;
      return;
    }
    while (bc <= 56) {
      bb |= (u64)(ip < isz ? ibuf[ip] : 0) << bc;
      ip++;
      bc += 8;
    }
  }
  QXUNZ_ALWAYS void Start(const byte *in, long n, long bit) {
    ibuf = in;
    isz = n;
    ip = bit >> 3;
    bb = 0;
    bc = 0;
    Fill();
    Drop((u32)(bit & 7));
  }
  QXUNZ_ALWAYS void Drop(u32 n) {
    bb >>= n;
    bc -= n;
  }
  QXUNZ_ALWAYS long Pos() const { return ip * 8 - (long)bc; }
  QXUNZ_ALWAYS bool Over() const { return Pos() > isz * 8; }
};

// QXUNZ_DecodeCodeLengths through a direct table of the code-length code
// (7-bit codes at most) and the careful reader: the same lengths, the same
// results, and the reader left at the same bit.
// REQUIRES: cl has room for ncl + 144 entries (a repeat stores up to 7
// past its last length, which may itself run 137 past the sequence).
static int qxunz_FastLengths(const u16 *t, byte *cl, int ncl) {
  qxunz_Careful rd;
  rd.Start(qxunz_ibuf, qxunz_cse - qxunz_ibuf, qxunz_BitPos());
  int r = 0, n = 0;
  u32 prev = 0;
  // An item takes at most 7 + 7 bits: a refill gives several.
  while (n < ncl) {
    if (rd.bc < 14) rd.Fill();
    u32 e = t[rd.bb & 127];  // a complete code: every entry is a symbol
    rd.Drop(e >> 8);
    u32 s = e & 255;
    if (s <= 15) {
      cl[n++] = (byte)s;
      prev = s;
      continue;
    }
    int rep;
    u32 val = 0;
    if (s == 16) {
      rep = 3 + (int)(rd.bb & 3);
      rd.Drop(2);
      val = prev;
    } else if (s == 17) {
      rep = 3 + (int)(rd.bb & 7);
      rd.Drop(3);
    } else {
      rep = 11 + (int)(rd.bb & 127);
      rd.Drop(7);
    }
    prev = val;
    // Whole words: the array has room for them past the sequence.
    u64 w = 0x0101010101010101ull * val;
    for (int j = 0; j < rep; j += 8) memcpy(cl + n + j, &w, 8);
    n = std::min(n + rep, ncl);
  }
  qxunz_Seek(rd.Pos());
  return r;
}

// The low n bits of v, n being the low byte of `n` (at most 31), which is
// the byte bzhi reads: an entry passes as it stands. The BMI2 build takes
// that one bzhi; compilers do not pick it by themselves for this, and its
// intrinsic cannot be inlined into the loop that both builds share.
template <bool kBmi2>
QXUNZ_ALWAYS u32 qxunz_Low(u32 v, u32 n) {
#ifdef QXUNZ_HAVE_BMI2_PATH
  if constexpr (kBmi2) {
    u32 r;
    __asm__("bzhi %2, %1, %0" : "=r"(r) : "rm"(v), "r"(n));
    return r;
  }
#endif
  return v & ((1u << (n & 31)) - 1);
}

// The block data loop over the direct tables. Result: 0 at the end of the
// block, a negative code, or 1 where the plain loop must take over (an
// entry without a code), with the reader and the output handed back.
template <bool kBmi2, bool kMask>
QXUNZ_ALWAYS int qxunz_DataLoop(const qxunz_Fast *f) {
  const u32 *const lt = f->lit;
  // The distance table lies at a fixed offset from the literal table and is
  // reached from lt: one register for both (a pointer of its own ended up
  // on the stack, loaded again for every reference).
  const u32 kDist = sizeof f->lit / sizeof *f->lit;
  static_assert(offsetof(qxunz_Fast, dist) == sizeof f->lit, "layout");
#define QXUNZ_DT (lt + kDist)
  const byte *const ibuf = qxunz_ibuf;
  const byte *const iend = qxunz_cse;
  byte *const obuf = qxunz_obuf;
  byte *const oend = qxunz_ce;
  long start = qxunz_BitPos();
  byte *out = qxunz_ct;
  int r = 1;
  const u32 lmask = (1u << LFAST_BITS) - 1, dmask = (1u << DFAST_BITS) - 1;
// The value of a length or distance entry: its base plus the extra bits
// that follow the code in `saved` (the buffer before the entry's bits were
// dropped).
// A code and its extra bits take at most 15 + 14 bits, so 32 bits of
// `saved` hold them; bits 8-12 of such entries are the code length (bit 12
// is clear).
#define QXUNZ_VALUE(e, saved)                                    \
  (((e) >> 16) + (qxunz_Low<kBmi2>((u32)(saved), (e)) >>        \
                  (((e) >> 8) & 31)))
#define QXUNZ_SUB(t, e, b, bits) \
  ((t)[((e) >> 16) + ((u32)((b) >> (bits)) & ((1u << (((e) >> 8) & 15)) - 1))])

  // Room for two refills (16 input bytes) and, per round of the main loop,
  // a literal and the longest reference with the pieces of its wide copy
  // (64 bytes, or 258 and up to 15 more), so that the loop needs no bounds
  // test per item and never reads past the input.
  const long kIn = 16, kOut = 1 + 258 + 15;
  static_assert(kJunk <= 258 + 15, "a short reference's pieces");
  if (iend - (ibuf + (start >> 3)) >= kIn && oend - out >= kOut) {
    const byte *in = ibuf + (start >> 3);
    const byte *const in_last = iend - kIn;
    byte *const out_last = oend - kOut;
    // The wide stores leave up to kJunk bytes from out on that are not yet
    // the output; when the loop ends they get back what they held. keep
    // holds the bytes from `base` on as they were before the loop (those
    // from out + kJunk on are untouched, so a new chunk copies them from
    // the buffer itself). The masked build stores no such bytes and keeps
    // nothing: its copy of the chunks cost it 2-4%.
    [[maybe_unused]] byte *const keep = qxunz_fast->keep;
    // One test per round for both the end of the room and the next chunk:
    // `limit` is the nearer of the two.
    // The first chunk is short: its bytes are the ones not yet in the cache
    // (the output of a new stream), and the next chunk's are fetched while
    // it is decoded.
    [[maybe_unused]] byte *base = out;
    byte *limit = kMask ? out_last + 1 : std::min(out + kFirst, out_last + 1);
    long ahead = 0;
    if constexpr (!kMask) {
      memcpy(keep, out,
             (size_t)std::min<long>(kFirst + kKeep - kChunk, oend - out));
      ahead = kFirst + kKeep - kChunk;
    }
    for (long k = ahead; k < ahead + kChunk && k < oend - out; k += 64)
      __builtin_prefetch(out + k, 1);
    // bb holds bc valid bits; the bits above them are the following input
    // bits (a refill ORs them in again unchanged). `in` is the input byte
    // whose first bit sits at bit bc of bb. Only the low byte of bc counts:
    // entries are subtracted whole, their upper bits wrap away.
    u64 bb = qxunz_Load64(in) >> (start & 7);
    in += 7;
    u32 bc = 56 - (u32)(start & 7);
#define QXUNZ_REFILL()                   \
  do {                                   \
    bb |= qxunz_Load64(in) << (bc & 63); \
    in += (63 - (bc & 63)) >> 3;         \
    bc |= 56;                            \
  } while (0)
#define QXUNZ_DROP(e) \
  do {                \
    bb >>= (e) & 63;  \
    bc -= (e);        \
  } while (0)

    // Each round starts with the entry of the next bits looked up and at
    // most 29 bits taken since the last refill (after a refill all 64 bits
    // of bb are input bits, those above bc too). A refill comes right after
    // a lookup, which reads the bits already there, so that no lookup
    // waits for a refill; every entry drops its bits before its kind is
    // tested, so that a mispredicted kind does not wait for the shift (the
    // rare entries put them back).
    QXUNZ_REFILL();
    u32 e = lt[bb & lmask];
#define QXUNZ_LITERAL()      \
  do {                       \
    QXUNZ_DROP(e);           \
    *out++ = (byte)(e >> 8); \
  } while (0)
    while (in <= in_last) {
      if (__builtin_expect(out >= limit, 0)) {
        if (out > out_last) break;
        if constexpr (!kMask) {
          long off = out - base;
          memmove(keep, keep + off, kJunk);
          base = out;
          limit = std::min(out + kChunk, out_last + 1);
          memcpy(keep + kJunk, out + kJunk,
                 (size_t)(std::min<long>(kKeep, oend - out) - kJunk));
        }
      }
      // Up to two literals a round, as literals are most symbols of most
      // data (a longer run of them tried here mispredicts more than it
      // saves): 29 + 11 bits and a lookup, a refill, 11 and a lookup.
      u64 saved = bb;
      QXUNZ_DROP(e);
      if (e & F_LIT) {
        *out++ = (byte)(e >> 8);
        e = lt[bb & lmask];
        QXUNZ_REFILL();
        saved = bb;
        QXUNZ_DROP(e);
        if (e & F_LIT) {
          *out++ = (byte)(e >> 8);
          e = lt[bb & lmask];
          continue;
        }
      }
      if (__builtin_expect(e & F_EXC, 0)) {
        bb = saved;
        bc += e;
        if (e & F_SUB) e = QXUNZ_SUB(lt, e, bb, LFAST_BITS);
        if (e & F_LIT) {
          QXUNZ_LITERAL();
          QXUNZ_REFILL();
          e = lt[bb & lmask];
          continue;
        }
        if (e & F_NONE) break;
        QXUNZ_DROP(e);
        if (e & F_END) {
          r = 0;
          break;
        }
        if (e & F_LEN0) {
          // Length 0: its distance is read, nothing is copied.
          u32 d = QXUNZ_DT[bb & dmask];
          if (d & F_SUB) d = QXUNZ_SUB(QXUNZ_DT, d, bb, DFAST_BITS);
          if (d & F_NONE) {
            bb = saved;
            bc += e & 0xFF;
            break;
          }
          QXUNZ_REFILL();
          QXUNZ_DROP(d);
          e = lt[bb & lmask];
          continue;
        }
      }
      // A reference: at most 29 + 20 bits taken when its distance is looked
      // up (15 more for a second-level entry), then a refill for the
      // distance's 29 and the next lookup.
      u32 len = QXUNZ_VALUE(e, saved);
      u32 d = QXUNZ_DT[bb & dmask];
      if (__builtin_expect(d & (F_SUB | F_NONE), 0)) {
        if (d & F_SUB) d = QXUNZ_SUB(QXUNZ_DT, d, bb, DFAST_BITS);
        if (d & F_NONE) {
          bb = saved;
          bc += e & 0xFF;
          break;
        }
      }
      QXUNZ_REFILL();
      u64 dsaved = bb;
      QXUNZ_DROP(d);
      u32 dist = QXUNZ_VALUE(d, dsaved);
      if (__builtin_expect(dist > (u32)(out - obuf), 0)) {
        r = QXUNZ_E_DISTANCE;
        break;
      }
      e = lt[bb & lmask];
      // The output a chunk ahead, on its way to the cache: one line per
      // reference keeps pace with the output better than a burst per
      // chunk. (A prefetch past the buffer's end touches nothing.)
      __builtin_prefetch(out + kChunk, 1);
      out = qxunz_WideCopy<kMask>(out, dist, len);
    }
#undef QXUNZ_LITERAL
#undef QXUNZ_REFILL
#undef QXUNZ_DROP
    if constexpr (!kMask)
      memcpy(out, keep + (out - base), (size_t)std::min<long>(kJunk, oend - out));
    start = (in - ibuf) * 8 - (bc & 0xFF);
  }

  // The careful loop: the end of the block, one item at a time, each
  // checked as the plain loop checks it (input first, then the output).
  if (r == 1) {
    qxunz_Careful rd;
    rd.Start(ibuf, iend - ibuf, start);
    for (;;) {
      rd.Fill();
      u32 e = lt[rd.bb & lmask];
      if (!(e & F_LIT) && (e & F_SUB)) e = QXUNZ_SUB(lt, e, rd.bb, LFAST_BITS);
      if (e & F_LIT) {
        rd.Drop(e & 0xFF);
        if (rd.Over()) {
          r = QXUNZ_E_INPUT;
          break;
        }
        if (out == oend) {
          r = QXUNZ_E_OUTPUT;
          break;
        }
        *out++ = (byte)(e >> 8);
        continue;
      }
      if (e & F_NONE) break;
      u64 saved = rd.bb;
      rd.Drop(e & 0xFF);
      if (e & F_END) {
        r = rd.Over() ? QXUNZ_E_INPUT : 0;
        break;
      }
      u32 len = e & F_LEN0 ? 0 : QXUNZ_VALUE(e, saved);
      // A length and a distance take at most 20 + 29 of the 57 bits.
      u32 d = QXUNZ_DT[rd.bb & dmask];
      if (d & F_SUB) d = QXUNZ_SUB(QXUNZ_DT, d, rd.bb, DFAST_BITS);
      if (d & F_NONE) {
        rd.bb = saved;  // the plain loop reads the item again
        rd.bc += e & 0xFF;
        break;
      }
      u64 dsaved = rd.bb;
      rd.Drop(d & 0xFF);
      u32 dist = QXUNZ_VALUE(d, dsaved);
      if (rd.Over()) {
        r = QXUNZ_E_INPUT;
        break;
      }
      if (len == 0) continue;
      if (dist > (u32)(out - obuf)) {
        r = QXUNZ_E_DISTANCE;
        break;
      }
      if (len > (u32)(oend - out)) {
        r = QXUNZ_E_OUTPUT;
        break;
      }
      out = qxunz_Copy(out, dist, len);
    }
    start = rd.Pos();
  }
#undef QXUNZ_VALUE
#undef QXUNZ_SUB
#undef QXUNZ_DT

  qxunz_ct = out;
  qxunz_Seek(start);
  return r;
}

// The same loop built for CPUs with BMI2 (shifts by a register amount
// without the flags, bit-field extraction), and for those that also have
// AVX-512BW (masked copies), chosen at run time.
#ifdef QXUNZ_HAVE_BMI2_PATH
__attribute__((target("bmi2"))) static int qxunz_DataLoopBmi2(
    const qxunz_Fast *f) {
  return qxunz_DataLoop<true, false>(f);
}
__attribute__((target("bmi2,avx512f,avx512bw"))) static int qxunz_DataLoopMask(
    const qxunz_Fast *f) {
  return qxunz_DataLoop<true, true>(f);
}
#endif

static int qxunz_DataLoopPortable(const qxunz_Fast *f) {
  return qxunz_DataLoop<false, false>(f);
}

// The best build the CPU can run: 0 portable, 1 BMI2, 2 AVX-512BW too.
static int qxunz_CpuBuild() {
#ifdef QXUNZ_HAVE_BMI2_PATH
  static const int best = !__builtin_cpu_supports("bmi2")       ? 0
                          : !__builtin_cpu_supports("avx512bw") ? 1
                                                                : 2;
  return best;
#else
  return 0;
#endif
}

static std::atomic<int> qxunz_want_build{2};

int QXUNZ_UseBuild(int level) {
  level = std::clamp(level, 0, 2);
  qxunz_want_build.store(level, std::memory_order_relaxed);
  return std::min(level, qxunz_CpuBuild());
}

int QXUNZ_UseBmi2(int want) { return QXUNZ_UseBuild(want ? 2 : 0) >= 1; }

static int qxunz_FastData(const qxunz_Lengths *L) {
  qxunz_FastSet *fs = qxunz_fast.get();
  qxunz_Fast *f = &fs->dyn;
  if (!L) {
    // The fixed codes never change: their direct tables are made once.
    f = &fs->fixed;
    if (!fs->fixed_built) {
      byte lcl[288], dcl[32];
      qxunz_FixedLengths(lcl, dcl);
      fs->fixed_ok = qxunz_FillLit(f->lit, lcl, 288) &&
                     qxunz_FillDist(f->dist, dcl, 32);
      fs->fixed_built = true;
    }
    if (!fs->fixed_ok) {
      int r = QXUNZ_SetupStatic();
      return r < 0 ? r : QXUNZ_DecodeBlockData();
    }
  }
  int r;
  const int build =
      std::min(qxunz_want_build.load(std::memory_order_relaxed), qxunz_CpuBuild());
#ifdef QXUNZ_HAVE_BMI2_PATH
  if (build == 2)
    r = qxunz_DataLoopMask(f);
  else if (build == 1)
    r = qxunz_DataLoopBmi2(f);
  else
#endif
    r = qxunz_DataLoopPortable(f);
  if (r <= 0) return r;
  // An entry without a code: the plain loop takes the rest of the block,
  // over the chain tables, which the fast path has not built.
  if (L) {
    qxunz_HeaderTable("Literal/Length", L->cl, L->nlit, L->nlit, true);
    qxunz_HeaderTable("Distance", L->cl + L->nlit, L->ndist, L->ndist, false);
  } else if ((r = QXUNZ_SetupStatic()) < 0) {
    return r;
  }
  return QXUNZ_DecodeBlockData();
}
