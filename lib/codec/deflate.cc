// Deflate encoder. Keeps a 64 KiB circular window (qxz2_wbuf) with 12-bit
// hash chains (qxz2_hash heads, qxz2_lbuf links), a token buffer for one
// block (qxz2_tbuf, qxz2_mbuf) and a bit accumulator (qxz2_win, qxz2_pos),
// one set per thread (EncoderState below, and thread_local scalars).
// Invariants: the byte at stream offset p lives at window index
// (p + 65535) mod 65536; every chain leads only to positions inserted in the
// current stream or to index 0; a match reaches at most 32768 back and never
// past the end of its block; between calls 0 <= qxz2_pos <= 7; nothing is
// ever stored at or beyond qxz2_cte. Output is a raw RFC 1951 stream of
// dynamic blocks (method 8 contents of an image); nothing a stream leaves
// behind is relied on by the next. Beside the chains a private shadow index
// (chains keyed by 3, 4 and 8 leading bytes, chain ranks, a position clock)
// lets the search skip the chain walk's hopeless candidates while choosing
// exactly the match the walk would.
#include "deflate.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "inflate.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// --- State ---------------------------------------------------------------------
// The few scalars are plain thread_local variables; the arrays are in the
// thread's EncoderState (below), reached through a thread_local pointer.
thread_local const byte *qxz2_ibuf;
thread_local const byte *qxz2_ie;
thread_local byte *qxz2_obuf;
thread_local byte *qxz2_ct;
thread_local byte *qxz2_cte;
thread_local u32 qxz2_win;
thread_local int qxz2_pos;
thread_local u16 qxz2_wpos;

namespace {

constexpr int kWindow = 65536;
constexpr unsigned kWindowMask = kWindow - 1;
constexpr int kMaxDist = 32768;
constexpr unsigned kReachMask = kMaxDist - 1;
constexpr int kMaxMatch = 258;
constexpr int kMinMatch = 3;
constexpr int kBlock = 65536;
constexpr int kLitSyms = 288;
constexpr int kDistSyms = 32;
constexpr int kLenSyms = 24;  // code-length alphabet as counted (19 used)

// Set when a byte could not be stored: the stream then fails.
thread_local bool qxz2_overflow;
// Set by tests: blocks take the plain references instead of the fast paths.
thread_local bool qxz2_plain_blocks;

const int lbase[32] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,
                       17, 19, 23, 27, 31, 35, 43, 51, 59,  67,  83,
                       99, 115, 131, 163, 195, 227, 258, 0, 0, 0};
const int lextra[32] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                        3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 0, 0, 0};
const int dbase[32] = {1,    2,    3,    4,     5,     7,     9,    13,
                       17,   25,   33,   49,    65,    97,    129,  193,
                       257,  385,  513,  769,   1025,  1537,  2049, 3073,
                       4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
const int dextra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5, 6, 6,
                        7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
const int lorder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                        11, 4, 12, 3, 13, 2, 14, 1, 15};

// Symbol tables for lengths and distances, made from the rule "the first
// code whose range holds the value" (258 settled first: code 284's range
// would take it in too). Distances above 256 share a code in aligned runs
// of 128, so those are looked up by (D - 1) >> 7, in the upper part of one
// table. Each length code covers one run of lengths (len_first, len_count).
struct SymTables {
  byte len[256];     // length - 3 -> code - 257
  byte dist[768];    // distance - 1 below 256, or 256 + ((distance - 1) >> 7)
  u16 tok_sym[512];   // a token's literal/length symbol by its first byte,
                      // plus 256 for a back-reference
  byte rev8[256];     // each byte with its bits in reverse order
  byte len_first[29];   // the first length - 3 of each length code
  u16 len_count[29];    // how many lengths it covers
  static int DistRule(int d) {
    for (int j = 0; j < 32; j++)
      if (dbase[j] <= d && d < dbase[j] + (1 << dextra[j])) return j;
    return 0;
  }
  SymTables() : len_first(), len_count() {
    for (int l = 3; l <= 258; l++) {
      int j = 28;
      if (l != 258)
        for (j = 0; j < 29; j++)
          if (lbase[j] <= l && l < lbase[j] + (1 << lextra[j])) break;
      len[l - 3] = static_cast<byte>(j);
      tok_sym[l - 3] = static_cast<u16>(l - 3);
      tok_sym[256 + l - 3] = static_cast<u16>(257 + j);
      if (!len_count[j]++) len_first[j] = static_cast<byte>(l - 3);
    }
    for (int b = 0; b < 256; b++) {
      rev8[b] = 0;
      for (int i = 0; i < 8; i++) rev8[b] = static_cast<byte>(rev8[b] | (((b >> i) & 1) << (7 - i)));
    }
    for (int d = 1; d <= 256; d++) dist[d - 1] = static_cast<byte>(DistRule(d));
    dist[256] = dist[257] = 0;
    for (int i = 2; i < 512; i++)
      dist[256 + i] = static_cast<byte>(DistRule(i * 128 + 1));
  }
};
const SymTables kSym;

inline int LenCode(int tok0) { return kSym.len[tok0]; }  // 0..28
// Distance 0 cannot come from the match finder; it maps to code 0. Any d
// gives a code below 32. The index is chosen before the one load, so the
// two kinds of distance cost no branch.
inline unsigned DistIndex(unsigned d) { return (d - 1) & 0xFFFF; }
inline int DistCodeOf(unsigned x) { return kSym.dist[x < 256 ? x : 256 + (x >> 7)]; }
inline int DistCode(unsigned d) { return DistCodeOf(DistIndex(d)); }
// The extra bits of a distance with index x and code k: D - dbase[k],
// counted from the index, so that the distance 0 (index 65535, code 31)
// gives the low 14 bits of what the plain writer puts, and no mask is
// needed.
inline unsigned DistExtra(unsigned x, int k) {
  return x - static_cast<unsigned>(dbase[k] - 1);
}

inline bool Within(const byte *p, const byte *lo, const byte *hi) {
  auto v = reinterpret_cast<uintptr_t>(p);
  return lo && v >= reinterpret_cast<uintptr_t>(lo) &&
         v < reinterpret_cast<uintptr_t>(hi);
}

inline u16 Load16(const byte *p) {
  u16 v;
  std::memcpy(&v, p, 2);
  return v;
}
inline u32 Load32(const byte *p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t Load64(const byte *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// Eight bytes, the first in the low byte, whatever the machine's order.
inline uint64_t Load64LE(const byte *p) {
  if constexpr (std::endian::native == std::endian::little) return Load64(p);
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

inline u32 Load32LE(const byte *p) {
  return static_cast<u32>(p[0] | (p[1] << 8) | (p[2] << 16)) |
         (static_cast<u32>(p[3]) << 24);
}

// --- Hashing and insertion ------------------------------------------------------
inline unsigned Hash3(const byte *s) {
  return (s[0] ^ (s[1] << 4) ^ (s[2] << 8)) & 0xFFF;
}
// The same from the bytes loaded as Load64LE gives them.
inline unsigned Hash3v(uint64_t v) {
  return static_cast<unsigned>((v & 0xFF) ^ ((v >> 4) & 0xFF0) ^ ((v >> 8) & 0xF00));
}
// The last two positions of an input: missing bytes count as zero.
inline unsigned HashTail(const byte *s, const byte *ie) {
  unsigned b1 = ie - s > 1 ? s[1] : 0;
  unsigned b2 = ie - s > 2 ? s[2] : 0;
  return (s[0] ^ (b1 << 4) ^ (b2 << 8)) & 0xFFF;
}

// The shadow index. The 12-bit hash is weak: on text most of the
// candidates a chain walk visits, and on random data all of them, share the
// hash but not the three leading bytes. The search must still choose from
// the candidates of the chain walk, in its order and under its budget, so
// beside the specified chains the encoder keeps, for the same positions:
//  - Key3, Key4 and Key8 chains: the positions whose three (four, eight)
//    leading bytes have the same 17-bit (15-bit, 15-bit) key, each linked
//    to the clock of the one before. Every candidate that matches 3 (4, 8)
//    bytes is on the chain of its key; the others there (collisions) are
//    skipped by comparing. Key3 has the largest table: on random data
//    nearly every lookup is a collision. The other sizes are measured:
//    Key4's chains are walked most, and at 14 bits their collisions cost
//    more than a larger table's cache misses; at 16 bits those misses cost
//    random data 10%. Key8's table costs more at 16 bits than it saves.
//  - Ranks: each position's number in its 12-bit chain (from a count per
//    hash value), so the budget the chain walk would have spent on reaching
//    it is known without walking. Ranks are kept modulo 2^16; a chain holds
//    at most 32768 positions within reach.
// Positions are counted by a clock that runs on over all streams and jumps
// by 65536 at each stream's start, so no entry of an earlier stream is ever
// within reach and nothing needs clearing between streams.
constexpr u32 kClockStart = 2 * kWindow;  // zeroed entries read as far away
constexpr u32 kClockLimit = 0x40000000;  // + one int of positions fits u32
// Key3's table has 2^17 heads for data of many different byte values
// (compressed or random), where nearly every lookup meets a collision;
// data of few values in each stretch (text, most executables) needs only
// 2^15, and the smaller table leaves more of a core's cache to the rest
// (see ChooseKey3Bits).
constexpr int kKey3Bits = 17;
constexpr int kKey3BitsText = 15;
constexpr int kKey4Bits = 15;
constexpr int kKey8Bits = 15;
struct Keys;
struct Best;

// Everything of one thread's encoder that is too large for thread-local
// storage: the window and chains, the shadow index, the token buffers and
// the code tables of the block being written. The search and insertion
// steps are its members, so the hot loops reach the arrays through one
// register rather than a thread-local lookup each.
struct EncoderState {
  byte wbuf[kWindow];       // qxz2_wbuf
  u16 lbuf[kWindow];        // qxz2_lbuf
  u16 hash[4096];           // qxz2_hash
  byte tbuf[kBlock];        // qxz2_tbuf
  byte mbuf[kBlock / 8];    // qxz2_mbuf

  u16 chain_count[4096];    // positions inserted with each hash value
  // The per-position arrays of the shadow index are indexed by window index
  // mod 32768 (kReachMask): a lookup reads only positions within reach,
  // and the position whose entry the next insertion overwrites is 32768
  // back, beyond the reach of every later lookup. Half the window's size
  // keeps them in cache.
  u16 chain_rank[kMaxDist];  // by window index
  // A link holds the clock of the previous position with the key, not the
  // distance to it: inserting is then two stores and no arithmetic, and a
  // walk gets the distance by one subtraction from the clock it stands at.
  u32 key3_next[kMaxDist];   // by window index: clock of the previous one
  u32 key3_head[1 << kKey3Bits];   // clock of the key's latest position
  u32 key8_next[kMaxDist];   // the same for eight leading bytes
  u32 key8_head[1 << kKey8Bits];
  u32 key4_next[kMaxDist];   // the same for four leading bytes
  u32 key4_head[1 << kKey4Bits];
  u32 clock_now = kClockStart;  // clock of the position at qxz2_wpos
  // Lookups before this clock take the plain search: a position hashed with
  // missing bytes (the end of an input) may be within reach, and its Key3
  // link does not say which bytes it will be compared with; or the index was
  // cleared in the middle of the stream.
  u32 plain_until = 0;
  // The bits of Key3's keys, fixed from one reset of the index to the next
  // (a stream's start puts every entry out of reach).
  int key3_bits = kKey3Bits;

  // The block's codes, built by QXUNZ_SetupTable as the decoder builds its
  // own: literal/length (or the code-length code while a header's lengths
  // are written) and distance.
  u16 ltab_code[kLitSyms], ltab_mask[kLitSyms], ltab_next[kLitSyms];
  byte ltab_len[kLitSyms];
  u16 ltab_idx[256];
  u16 dtab_code[kDistSyms], dtab_mask[kDistSyms], dtab_next[kDistSyms];
  byte dtab_len[kDistSyms];
  u16 dtab_idx[256];
  // The code-length code of the block's header, in a set of its own, so the
  // literal/length codes are built once.
  u16 htab_code[kLenSyms], htab_mask[kLenSyms], htab_next[kLenSyms];
  byte htab_len[kLenSyms];
  u16 htab_idx[256];

  // The block writer's entries for the codes above, each symbol's bits and
  // their count in one word (bits below, count in the top byte), made by
  // PrepareEntries once the codes are built: a literal, a length (its
  // symbol's code with the extra bits above it), the end of the block, and
  // a distance symbol (code, code length in bits 16-23, code length
  // plus extra bits in the top byte).
  u32 tok_ent[2 * 256 + 1];  // literal b at b, length at 256 + length - 3,
                            // the end-of-block symbol at 512
  u32 dist_ent[kDistSyms];

  void ResetShadow(bool in_stream);
  void CheckClock(bool in_stream);
  void InsertAt(unsigned h, u32 key, unsigned &wpos, u32 &clock);
  void InsertFull(const Keys &k, unsigned &wpos, u32 &clock);
  template <int B>
  void InsertFull(const byte *s, unsigned &wpos, u32 &clock);
  template <int B>
  void InsertNearEnd(const byte *s, int l, const byte *ie, unsigned &wpos,
                     u32 &clock);
  void Prefetch(const Keys &k);
  template <int B>
  void InsertRun(const byte *s, int l, const byte *ie, unsigned &wpos,
                 u32 &clock);
  void InsertRunAny(const byte *s, int l, const byte *ie, unsigned &wpos,
                    u32 &clock);
  template <int B>
  void InsertSpan(const byte *s, int l, unsigned &wpos, u32 &clock);
  int MatchLenWindow(const byte *cs, unsigned idx, unsigned d, size_t reach,
                     int max);
  void CopyToWindow(const byte *s, int l, unsigned wpos);
  void WalkChain(const byte *cs, int max, size_t reach, unsigned wpos,
                 unsigned idx, int budget, int wraps, Best &b);
  int FindMatch(const byte *cs, const byte *ce, const byte *base,
                unsigned wpos, unsigned *rd);
  u32 Rank(u32 count, unsigned idx);
  int ExtendMatch(const byte *cs, const byte *ce, const byte *base,
                  unsigned wpos, u32 clock, u16 count, int max, u32 d,
                  unsigned p, u32 r, unsigned *rd);
  int FastMatch(const byte *cs, const byte *ce, const byte *base,
                unsigned wpos, u32 clock, unsigned h, u32 k3, unsigned *rd);
  int SetupLit(const byte *cl, int n);
  int SetupDist(const byte *cl, int n);
  int SetupLengthCode(const byte *cl, int n);
  void PutSymbol(int v);
  void PutLZRun(const byte *cs);
  void PutLengths(const byte *cl, int nc, const u16 *code, const byte *len);
  void PutTokens(const byte *tb, const byte *mb, int n);
  void PrepareEntries(const int *lstat);
  void PutTokensRef(const byte *tb, const byte *mb, int n);
  void PutHeader(int last, int lc, int dc, int hc, const byte *hcl2,
                 const u16 *runs, int nruns);
  template <int B>
  int Parse(const byte *ibuf, byte *obuf, byte *mbuf, int sz);
  int Block(const byte *ibuf, int isz, int last);
  int BlockStatic(const byte *ibuf, int isz, int last);
};
static_assert(sizeof(EncoderState::mbuf) * 8 == kBlock, "one kind bit per token");

// The calling thread's state, made on first use (zeroed: every entry of the
// shadow index then reads as out of reach) and freed when the thread ends.
// Null when the memory cannot be had. The state sits in whole 2 MiB
// blocks, which the system is asked to back with huge pages where it can:
// the lookups and insertions land all over its tables, and with small
// pages many of them would also miss the address translation cache.
constexpr size_t kStateAlign = size_t{2} << 20;
constexpr size_t kStateBytes =
    (sizeof(EncoderState) + kStateAlign - 1) / kStateAlign * kStateAlign;
thread_local EncoderState *tls_state;
struct StateOwner {
  ~StateOwner() {
    if (tls_state) {
      tls_state->~EncoderState();
      std::free(tls_state);
    }
    tls_state = nullptr;
  }
};
[[gnu::noinline]] EncoderState *MakeState() {
  thread_local StateOwner owner;
  void *mem = std::aligned_alloc(kStateAlign, kStateBytes);
  if (!mem) return nullptr;
#ifdef MADV_HUGEPAGE
  madvise(mem, kStateBytes, MADV_HUGEPAGE);  // a hint: failure changes nothing
#endif
  tls_state = new (mem) EncoderState();
  return tls_state;
}
inline EncoderState *State() { return tls_state ? tls_state : MakeState(); }

// The three keys come from one product: bit j of v * K depends only on
// bits 0 to j of v, so its bits 7-23 are a multiplicative hash of the
// first three bytes alone, its bits 17-31 one of the first four, and its
// top bits one of all eight.
constexpr uint64_t kKeyMul = 0x9E3779B97F4A7C15ull;
inline uint64_t KeyProduct(uint64_t v) { return v * kKeyMul; }
template <int B>
inline u32 Key3m(uint64_t m) {
  return static_cast<u32>(m >> (24 - B)) & ((1u << B) - 1);
}
inline u32 Key4m(uint64_t m) {
  return static_cast<u32>(m) >> (32 - kKey4Bits);
}
inline u32 Key8m(uint64_t m) {
  return static_cast<u32>(m >> (64 - kKey8Bits));
}
template <int B>
inline u32 Key3(unsigned b0, unsigned b1, unsigned b2) {
  return Key3m<B>(KeyProduct(b0 | (b1 << 8) | (b2 << 16)));
}
inline u32 Key4v(uint64_t v) { return Key4m(KeyProduct(v)); }
inline u32 Key8v(uint64_t v) { return Key8m(KeyProduct(v)); }
// A previous position of an earlier stream (or none: clock 0) lies at least
// 65536 back, beyond reach, so its distance ends any walk.
inline void Link(u32 *next, u32 *head, u32 key, unsigned wpos, u32 clock) {
  next[wpos & kReachMask] = head[key];
  head[key] = clock;
}

// Keeps the clock below 2^32 - 2^31 - 65536, so that no call (at most an
// int of positions) can wrap it. Between streams every entry is out of
// reach anyway and clearing changes nothing; inside a stream (once in a
// gigabyte or so) the rest of the stream takes the plain search.
void EncoderState::ResetShadow(bool in_stream) {
  std::memset(key3_head, 0, sizeof key3_head);
  std::memset(key8_head, 0, sizeof key8_head);
  std::memset(key4_head, 0, sizeof key4_head);
  clock_now = kClockStart;
  plain_until = in_stream ? kClockStart + 0x7FFFFFFF : kClockStart;
}
inline void EncoderState::CheckClock(bool in_stream) {
  if (clock_now > kClockLimit) ResetShadow(in_stream);
}

inline void EncoderState::InsertAt(unsigned h, u32 key,
                                   unsigned &wpos, u32 &clock) {
  lbuf[wpos] = hash[h];
  hash[h] = static_cast<u16>(wpos);
  chain_rank[wpos & kReachMask] = ++chain_count[h];
  Link(key3_next, key3_head, key, wpos, clock);
  wpos = (wpos + 1) & kWindowMask;
  clock++;
}
// The keys of a position with eight bytes to read, the common case.
struct Keys {
  unsigned h;
  u32 k3, k4, k8;
};
template <int B>
inline Keys KeysOf(const byte *s) {
  const uint64_t v = Load64LE(s);
  const uint64_t m = KeyProduct(v);
  return {Hash3v(v), Key3m<B>(m), Key4m(m), Key8m(m)};
}
[[gnu::always_inline]] inline void EncoderState::InsertFull(const Keys &k,
                                                            unsigned &wpos,
                                                            u32 &clock) {
  Link(key8_next, key8_head, k.k8, wpos, clock);
  Link(key4_next, key4_head, k.k4, wpos, clock);
  InsertAt(k.h, k.k3, wpos, clock);
}
template <int B>
[[gnu::always_inline]] inline void EncoderState::InsertFull(const byte *s,
                                                            unsigned &wpos,
                                                            u32 &clock) {
  InsertFull(KeysOf<B>(s), wpos, clock);
}
// Positions near the input's end: no Key8 (Key4) link for fewer than
// eight (four) bytes, as such a position cannot match that many; zero for
// missing bytes.
template <int B>
[[gnu::noinline]] void EncoderState::InsertNearEnd(const byte *s, int l,
                                                   const byte *ie,
                                                   unsigned &wpos, u32 &clock) {
  ptrdiff_t fast = (ie - s) - 2;
  if (fast > l) fast = l;
  ptrdiff_t long4 = (ie - s) - 3;
  if (long4 > l) long4 = l;
  ptrdiff_t long8 = (ie - s) - 7;
  if (long8 > l) long8 = l;
  int i = 0;
  for (; i < long8; i++) InsertFull<B>(s + i, wpos, clock);
  for (; i < long4; i++) {
    Link(key4_next, key4_head, Key4v(Load32LE(s + i)), wpos, clock);
    InsertAt(Hash3(s + i), Key3<B>(s[i], s[i + 1], s[i + 2]), wpos, clock);
  }
  for (; i < fast; i++)
    InsertAt(Hash3(s + i), Key3<B>(s[i], s[i + 1], s[i + 2]), wpos, clock);
  for (; i < l; i++) {
    plain_until = clock + kMaxDist + 1;
    InsertAt(HashTail(s + i, ie), 0, wpos, clock);
  }
}
// The table entries a position's lookup and insertion will touch, asked
// for one position ahead: on data with few matches the work per position
// is small and these scattered loads would otherwise dominate it.
inline void EncoderState::Prefetch(const Keys &k) {
  __builtin_prefetch(&chain_count[k.h]);
  __builtin_prefetch(&key3_head[k.k3]);
  __builtin_prefetch(&key8_head[k.k8]);
  __builtin_prefetch(&key4_head[k.k4]);
}
// Inserts l positions from s; ie is the end of the readable input.
template <int B>
[[gnu::always_inline]] inline void EncoderState::InsertRun(const byte *s, int l,
                                                           const byte *ie,
                                                           unsigned &wpos,
                                                           u32 &clock) {
  if (ie - s < l + 7) return InsertNearEnd<B>(s, l, ie, wpos, clock);
  InsertSpan<B>(s, l, wpos, clock);
}
void EncoderState::InsertRunAny(const byte *s, int l, const byte *ie,
                                unsigned &wpos, u32 &clock) {
  if (key3_bits == kKey3BitsText)
    InsertRun<kKey3BitsText>(s, l, ie, wpos, clock);
  else
    InsertRun<kKey3Bits>(s, l, ie, wpos, clock);
}

// The positions of a match after its first: most of the positions a parse
// inserts. Out of line, so that the loop has the registers to itself.
template <int B>
[[gnu::noinline]] void EncoderState::InsertSpan(const byte *s, int l,
                                                unsigned &wpos_io,
                                                u32 &clock_io) {
  unsigned wpos = wpos_io;
  u32 clock = clock_io;
  for (const byte *e = s + l; s < e; s++) InsertFull(KeysOf<B>(s), wpos, clock);
  wpos_io = wpos;
  clock_io = clock;
}
// End of readable input for l positions from s handed in from outside:
// the recorded input's end when s lies in it, else the caller vouches for
// the bytes the hashes read (up to s + l + 2).
inline const byte *InputEnd(const byte *s, int l) {
  return Within(s, qxz2_ibuf, qxz2_ie) ? qxz2_ie : s + l + 2;
}

// A block parsed outside the recorded input (outside a stream) is taken as
// the whole input for the call, so no hash reads past it; the recorded
// input comes back afterwards, so no pointer to the caller's block stays.
struct BlockInput {
  const byte *saved_lo, *saved_hi;
  bool temporary;
  BlockInput(const byte *ibuf, int sz)
      : saved_lo(qxz2_ibuf), saved_hi(qxz2_ie) {
    auto lo = reinterpret_cast<uintptr_t>(qxz2_ibuf);
    auto hi = reinterpret_cast<uintptr_t>(qxz2_ie);
    auto b = reinterpret_cast<uintptr_t>(ibuf);
    temporary = !(qxz2_ibuf && b >= lo && b <= hi &&
                  static_cast<uintptr_t>(sz) <= hi - b);
    if (temporary) {
      qxz2_ibuf = ibuf;
      qxz2_ie = ibuf + sz;
    }
  }
  ~BlockInput() {
    if (temporary) {
      qxz2_ibuf = saved_lo;
      qxz2_ie = saved_hi;
    }
  }
  BlockInput(const BlockInput &) = delete;
  BlockInput &operator=(const BlockInput &) = delete;
};

// --- Match search ---------------------------------------------------------------
// Bytes that agree from cs and cand on, up to max: sixteen at a time where
// SSE2 is there, then eight.
inline int MatchLen(const byte *cs, const byte *cand, int max) {
  int k = 0;
#ifdef __SSE2__
  while (k + 16 <= max) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cs + k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cand + k));
    const unsigned ne = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))) & 0xFFFF;
    if (ne) return k + std::countr_zero(ne);
    k += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (k + 8 <= max) {
      uint64_t x = Load64(cs + k) ^ Load64(cand + k);
      if (x) return k + (std::countr_zero(x) >> 3);
      k += 8;
    }
  }
  while (k < max && cs[k] == cand[k]) k++;
  return k;
}
// The same for a candidate whose start is not in memory as input (a block
// parsed outside a stream, or a position before the stream): its bytes
// before the input's start come from the window, the rest from memory (the
// earlier bytes of the input, then the bytes being encoded, as the
// look-ahead copy would have them).
int EncoderState::MatchLenWindow(const byte *cs, unsigned idx, unsigned d,
                                 size_t reach, int max) {
  int k = 0;
  for (; k < max; k++) {
    byte b = k + reach < d ? wbuf[(idx + k) & kWindowMask] : cs[k - ptrdiff_t{d}];
    if (b != cs[k]) break;
  }
  return k;
}

// The window takes the bytes of inserted positions in one copy per call
// rather than one store per position: it is read only for positions before
// the input in memory (see MatchLenWindow), never for those being parsed.
void EncoderState::CopyToWindow(const byte *s, int l, unsigned wpos) {
  if (l > kWindow) {
    wpos = (wpos + static_cast<unsigned>(l - kWindow)) & kWindowMask;
    s += l - kWindow;
    l = kWindow;
  }
  const int first = std::min(l, static_cast<int>(kWindow - wpos));
  std::memcpy(wbuf + wpos, s, static_cast<size_t>(first));
  std::memcpy(wbuf, s + first, static_cast<size_t>(l - first));
}

inline int CutBudget(int budget, int best) {
  int cap = best > 255 ? 4 : best > 224 ? 16 : best > 192 ? 64
          : best > 128 ? 128 : best > 64 ? 256 : budget;
  return budget < cap ? budget : cap;
}

// The chain walk of the plain search from candidate idx on, with the
// budget and wrap budget left. It walks exactly the candidates of the plain
// search and only makes each comparison cheaper: a candidate that cannot
// beat the best is dropped by the byte at the best length and the first two
// bytes; the rest compare eight bytes at a time straight in the input
// (cs - reach .. cs holds the stream's earlier bytes). Starting the best at
// 2 instead of 0 changes nothing: a count of 1 or 2 is never returned and is
// beaten by any count of 3. Once the best reaches the longest possible
// length nothing can replace it.
struct Best {
  int len;
  unsigned idx;
};
inline void EncoderState::WalkChain(const byte *cs, int max, size_t reach,
                                    unsigned wpos, unsigned idx, int budget,
                                    int wraps, Best &b) {
  const u16 head2 = Load16(cs);
  for (;;) {
    if (budget == 0) break;
    budget--;
    unsigned d = (wpos - idx) & kWindowMask;  // 0 stands for 65536
    if (d - 1 >= static_cast<unsigned>(kMaxDist)) break;
    int n = 0;
    if (d <= reach) {
      const byte *cand = cs - d;
      if (cand[b.len] == cs[b.len] && Load16(cand) == head2)
        n = MatchLen(cs, cand, max);
    } else {
      n = MatchLenWindow(cs, idx, d, reach, max);
    }
    if (n > b.len) {
      b.len = n;
      b.idx = idx;
      if (n >= max) break;
      budget = CutBudget(budget, n);
    }
    unsigned next = lbuf[idx];
    if (next >= idx && --wraps == 0) break;
    idx = next;
  }
}

// The plain search. Returns the length (0 for none) and the distance in *rd.
// Rare on the fast path, so kept out of its loop.
[[gnu::noinline]] int EncoderState::FindMatch(const byte *cs, const byte *ce,
                                              const byte *base, unsigned wpos,
                                              unsigned *rd) {
  ptrdiff_t left = ce - cs;
  if (left < kMinMatch) return 0;
  const int max = left < kMaxMatch ? static_cast<int>(left) : kMaxMatch;
  Best b = {kMinMatch - 1, 0};
  WalkChain(cs, max, static_cast<size_t>(cs - base), wpos,
            hash[Hash3(cs)], 4096, 2, b);
  if (b.len < kMinMatch) return 0;
  *rd = (wpos - b.idx) & kWindowMask;
  return b.len;
}

inline u32 EncoderState::Rank(u32 count, unsigned idx) {  // 1 for the chain's head
  return ((count - chain_rank[idx & kReachMask]) & 0xFFFF) + 1;
}

// The rest of the search, once the nearest candidate matching three bytes
// is known: at distance d, window index p, rank r. Apart from the loop:
// most positions of most data end before it.
[[gnu::noinline]] int EncoderState::ExtendMatch(const byte *cs, const byte *ce,
                                  const byte *base, unsigned wpos, u32 clock,
                                  u16 count, int max, u32 d, unsigned p, u32 r,
                                  unsigned *rd) {
  const size_t reach = static_cast<size_t>(cs - base);
  Best b = {MatchLen(cs, cs - d, max), p};
  if (b.len < max) {
    u32 limit = r + static_cast<u32>(CutBudget(static_cast<int>(4096 - r), b.len));
    const u32 head4 = Load32(cs);
    // Only a candidate agreeing with cs on bytes 0 to L (L the best length)
    // can replace the best, and such a candidate c has the key of those
    // bytes' last four (eight) at c + off, where off = L - 3 (L - 7). So
    // the walk follows the chain of cs + off, a position not yet inserted
    // but whose key's chain holds every earlier one, distances unchanged:
    // far fewer candidates than the chain of cs's own leading bytes, once
    // the match runs past what is common. Positions past cs are missing
    // from it: they are the candidates nearer than off, which a best nearer
    // than off shows to be hopeless (see anchor). After a new best the walk
    // picks up where it was: nothing nearer can beat it.
    //
    // Every candidate that can beat the best is on both chains, cs's own and
    // the one of cs + off, so the walk goes down both in turn, each from
    // past the best: the first candidate either finds to beat the best is
    // the nearest one (the other chain, walked in order too, would have met
    // any nearer one first), and either chain running out of reach ends the
    // search. That costs at most twice the sparser chain's steps, and the
    // two chains' loads wait side by side.
    const u32 *next = key4_next;
    unsigned off = 0;
    u32 d2 = 0;
    bool two = false;
    constexpr int kMaxSkips = 16;
    auto anchor = [&] {
      const bool wide = b.len >= 7;
      next = wide ? key8_next : key4_next;
      off = static_cast<unsigned>(b.len - (wide ? 7 : 3));
      // The key's bytes end at cs + L, before ce.
      const byte *a = cs + off;
      u32 dn = clock + off - (wide ? key8_head[Key8v(Load64LE(a))]
                                   : key4_head[Key4v(Load32LE(a))]);
      if (d <= off) {
        // A best nearer than off (a run, or a short period): the chain of
        // cs + off holds every candidate beyond off, and none nearer can
        // beat the best. For if c, at distance e with d < e <= L, agreed
        // with cs on bytes 0 to L, the bytes from cs - e to cs + L would
        // have period e, and the L + d bytes from cs - d to cs + L - 1
        // period d as well; as L + d >= d + e, those would have the period
        // g = gcd(d, e) (Fine and Wilf), so cs[L] = cs[L - e] = cs[L - d]
        // (both among them, a multiple of g apart), and the best would be
        // longer than L.
        two = false;
        d = dn;
        return;
      }
      // From a best of three the chain is cs's own: the positions nearer
      // than the best are key collisions only, as nothing nearer matches
      // three bytes.
      const int max_skips = b.len == kMinMatch ? kMaxDist : kMaxSkips;
      for (int skips = 0; dn <= d && skips < max_skips; skips++)
        dn = clock + off - next[(wpos + off - dn) & kReachMask];
      if (dn > d) {
        // With off > 0 the best is not 7 long, so cs's own chain is of the
        // same key length as the anchored one.
        two = off > 0;
        if (two) d2 = clock - next[p & kReachMask];
        d = dn;
        return;
      }
      // A chain dense near cs (a run of zeros, say) is no shortcut.
      if (b.len < 8) next = key4_next;
      off = 0;
      two = false;
      d = clock - next[p & kReachMask];
    };
    anchor();
    // Ranks are checked where they decide: before a candidate replaces the
    // best, and every 32 candidates so that a long run stops near where
    // its budget does.
    unsigned steps = 0;
    enum Step { kOn, kNew, kStop, kPlain };
    // One candidate at distance dd of the chain nx (keyed at offset o).
    auto visit = [&](u32 &dd, const u32 *nx, unsigned o) -> Step {
      if (dd > static_cast<u32>(kMaxDist)) return kStop;
      // Positions of this stream lie in memory; anything else (the window
      // filled from elsewhere) is searched plainly.
      if (dd > reach) return kPlain;
      p = (wpos - dd) & kWindowMask;
      const byte *cand = cs - dd;
      // Four equal leading bytes, else not a candidate at all.
      const bool four = Load32(cand) == head4;
      if (four && cand[b.len] == cs[b.len]) {
        const int n = MatchLen(cs, cand, max);
        if (n > b.len) {
          r = Rank(count, p);
          if (r > limit) return kStop;
          b.len = n;
          b.idx = p;
          if (n >= max) return kStop;
          limit = r + static_cast<u32>(CutBudget(static_cast<int>(limit - r), n));
          d = dd;
          anchor();
          return kNew;
        }
      } else if (four && (++steps & 31) == 0 && Rank(count, p) > limit) {
        return kStop;
      }
      dd = clock + o - nx[(p + o) & kReachMask];
      return kOn;
    };
    for (;;) {
      Step st = visit(d, next, off);
      if (st == kOn && two) st = visit(d2, next, 0);
      if (st == kPlain) return FindMatch(cs, ce, base, wpos, rd);
      if (st == kStop) break;
    }
  }
  *rd = (wpos - b.idx) & kWindowMask;
  return b.len;
}

// The same search through the shadow index. Only positions with cs's own
// hash can match (the hash is a function of the three bytes compared), and
// the chain walk meets all of them within reach first: from the head, the
// hash's latest position, each link leads to the one before, which still
// sits at its window index while within reach. Whatever the walk meets
// after the oldest of them (through a link to a reused window index, or the
// empty head 0) is a position of another hash, or one of these again, which
// cannot give a longer match. So the result is decided by this run, each
// candidate charged the budget of its rank. Positions hashed with missing
// bytes (the end of an input) sit on the wrong chains: while one is within
// reach the plain search decides. REQUIRES: every position within reach
// lies in memory at cs minus its distance (a block of the recorded input).
//
// The budget is cut only by matches longer than 64, and only a candidate
// longer than the best replaces it, so the walk may pass over any candidate
// that cannot beat the best without changing the result. Hence the run is
// searched in two steps: the nearest candidate that matches three bytes,
// the first true match on the Key3 chain (if the budget does not reach it,
// there is no match); then, by ExtendMatch, only the candidates that can
// beat the best so far. On text most three-byte candidates match no fourth
// byte, and the walk no longer visits them.
[[gnu::always_inline]] inline int EncoderState::FastMatch(const byte *cs, const byte *ce,
                                            const byte *base, unsigned wpos,
                                            u32 clock, unsigned h, u32 k3,
                                            unsigned *rd) {
  ptrdiff_t left = ce - cs;
  if (left < kMinMatch) return 0;
  if (static_cast<int32_t>(plain_until - clock) > 0)
    return FindMatch(cs, ce, base, wpos, rd);
  const u16 count = chain_count[h];
  const int max = left < kMaxMatch ? static_cast<int>(left) : kMaxMatch;
  const size_t reach = static_cast<size_t>(cs - base);
  // The nearest candidate matching three bytes, if the budget reaches it.
  const u16 head2 = Load16(cs);
  u32 d = clock - key3_head[k3];
  unsigned p;
  for (;; d = clock - key3_next[p & kReachMask]) {
    if (d > static_cast<u32>(kMaxDist)) return 0;
    if (d > reach) return FindMatch(cs, ce, base, wpos, rd);
    p = (wpos - d) & kWindowMask;
    const byte *cand = cs - d;
    if (Load16(cand) == head2 && cand[2] == cs[2]) break;
  }
  u32 r = Rank(count, p);
  if (r > 4096) return 0;
  return ExtendMatch(cs, ce, base, wpos, clock, count, max, d, p, r, rd);
}

// --- Bit writer -------------------------------------------------------------------
inline void PutByte(byte b) {
  if (qxz2_ct < qxz2_cte)
    *qxz2_ct++ = b;
  else
    qxz2_overflow = true;
}
inline void PutBits(u32 v, int n) {
  qxz2_win |= (v & ((1u << n) - 1)) << qxz2_pos;
  qxz2_pos += n;
  while (qxz2_pos > 7) {
    PutByte(static_cast<byte>(qxz2_win));
    qxz2_win >>= 8;
    qxz2_pos -= 8;
  }
}

// A local 64-bit accumulator for the block writer. Up to 56 bits are added
// between flushes. Where at least kSinkRoom bytes are left before
// qxz2_cte, a flush stores all eight bytes of the accumulator at once and
// advances by the whole bytes among them: the bytes past those are
// rewritten by the next flush (after the last one, up to seven bytes past
// the stream's end, inside the buffer, may hold zeros), and nothing is
// stored beyond the room checked. Near the end every byte goes out alone
// and guarded, as PutByte stores it.
constexpr ptrdiff_t kSinkRoom = 64;
struct BitSink {
  uint64_t acc;
  unsigned n;
  byte *ct;
  BitSink() : acc(qxz2_win), n(static_cast<unsigned>(qxz2_pos)), ct(qxz2_ct) {}
  // Whether the next flushes, adding up to room - 8 bytes, may be fast.
  bool Room() const { return qxz2_cte - ct >= kSinkRoom; }
  void Put(uint64_t v, unsigned len) {
    acc |= v << n;
    n += len;
  }
  // An entry of the writer's tables: bits below, their count in the top byte.
  void PutEntry(u32 e) { Put(e & 0xFFFFFF, e >> 24); }
  void Flush() {  // REQUIRES: Room() held since the last check, n <= 63
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(ct, &acc, 8);
    } else {
      for (int i = 0; i < 8; i++) ct[i] = static_cast<byte>(acc >> (8 * i));
    }
    ct += n >> 3;
    acc >>= n & 56;
    n &= 7;
  }
  void SafeFlush() {  // fewer than 8 bits left pending
    for (; n > 7; n -= 8, acc >>= 8) {
      if (ct < qxz2_cte)
        *ct++ = static_cast<byte>(acc);
      else
        qxz2_overflow = true;
    }
  }
  void Sync() {  // back to the globals
    SafeFlush();
    qxz2_ct = ct;
    qxz2_win = static_cast<u32>(acc);
    qxz2_pos = static_cast<int>(n);
  }
};

// --- Code lengths -----------------------------------------------------------------
// The working arrays of one build of code lengths, on the caller's stack:
// nothing of a build outlives it, and builds in different threads never
// share them.
struct TreeWork {
  int16_t nodes[1024];
  int16_t nlen[512];
  int16_t roots[512];
  int16_t clen[512];
  int64_t cnts[512];  // sums of counts: past an int's range for huge ones
  uint64_t leaf_key[kLitSyms];
  uint64_t made_key[kLitSyms];
  int16_t seq_ref[2 * kLitSyms];  // reference of the root numbered seq
  int16_t seq_ht[2 * kLitSyms];   // its height
};

inline int Height(const int16_t *nl, int ref) { return ref < 0 ? 0 : nl[ref]; }

// The run-length decisions shared by QXZ2_StatLengths and
// QXZ2_EncodeLengths: calls f(symbol, extra value, extra bits) per symbol.
template <typename F>
void WalkLengths(const byte *cl, int nc, F f) {
  int prev = -1;  // unset: equal to no length
  int i = 0;
  while (i < nc) {
    int z = 0;
    while (i + z < nc && z < 138 && cl[i + z] == 0) z++;
    if (z >= 11) {
      f(18, z - 11, 7);
      prev = 0;
      i += z;
      continue;
    }
    if (z >= 3) {
      f(17, z - 3, 3);
      prev = 0;
      i += z;
      continue;
    }
    int r = 0;
    while (i + r < nc && r < 6 && cl[i + r] == prev) r++;
    if (r >= 3) {
      f(16, r - 3, 2);
      i += r;
      continue;
    }
    f(cl[i], 0, 0);
    prev = cl[i];
    i++;
  }
}

// The decisions of WalkLengths for nc lengths, each as one word (symbol in
// bits 0-4, extra bit count in 5-7, extra value above), counted into stat
// as QXZ2_StatLengths counts them. Returns the number of words, at most nc.
int LengthRuns(const byte *cl, int nc, u16 *runs, int *stat) {
  int k = 0;
  WalkLengths(cl, nc, [&](int sym, int extra, int nbits) {
    stat[sym]++;
    runs[k++] = static_cast<u16>(sym | (nbits << 5) | (extra << 8));
  });
  return k;
}

int MaxLen(const byte *cl, int n) {
  int m = 0;
  for (int i = 0; i < n; i++) m = cl[i] > m ? cl[i] : m;
  return m;
}

// The low 16 bits of v in reverse order, as QXUNZ_TransposeWord gives
// them, without the call.
inline u32 Reverse16(u32 v) {
  return (static_cast<u32>(kSym.rev8[v & 255]) << 8) | kSym.rev8[(v >> 8) & 255];
}

// The codes of n lengths as QXUNZ_SetupTable stores them (canonical, in
// symbol order within each length, bit-reversed so that they are written
// least significant bit first), built directly when the lengths make a
// complete code: that leaves out the decoding index, which the encoder
// has no use for. Any other set of lengths goes to QXUNZ_SetupTable, whose
// result (its failure, or the rare acceptable incomplete code) is the
// answer.
int BuildCodes(const byte *cl, int n, u16 *tc, u16 *tm, byte *tl, u16 *ti,
               u16 *tn) {
  if (qxz2_plain_blocks) return QXUNZ_SetupTable(cl, n, tc, tm, tl, ti, tn);
  int count[16] = {0};
  for (int i = 0; i < n; i++) {
    if (cl[i] > 15) return QXUNZ_SetupTable(cl, n, tc, tm, tl, ti, tn);
    count[cl[i]]++;
  }
  count[0] = 0;
  int left = 1;
  for (int l = 1; l <= 15; l++) left = 2 * left - count[l];
  if (left != 0) return QXUNZ_SetupTable(cl, n, tc, tm, tl, ti, tn);
  int next[16];
  next[0] = 0;
  for (int l = 1, code = 0; l <= 15; l++) {
    code = (code + count[l - 1]) * 2;
    next[l] = code;
  }
  // Unused symbols get length 0 and code 0 rather than a branch each
  // (nothing writes them).
  for (int i = 0; i < n; i++) {
    const int l = cl[i];
    tl[i] = static_cast<byte>(l);
    tc[i] = static_cast<u16>(Reverse16(static_cast<u32>(next[l]++) << (16 - l)));
  }
  return 0;
}

int EncoderState::SetupLit(const byte *cl, int n) {
  return BuildCodes(cl, n, ltab_code, ltab_mask, ltab_len, ltab_idx, ltab_next);
}
int EncoderState::SetupDist(const byte *cl, int n) {
  return BuildCodes(cl, n, dtab_code, dtab_mask, dtab_len, dtab_idx, dtab_next);
}
int EncoderState::SetupLengthCode(const byte *cl, int n) {
  return BuildCodes(cl, n, htab_code, htab_mask, htab_len, htab_idx, htab_next);
}

// Whether bits more bits still fit before qxz2_cte, counting the padding of
// the last byte.
bool Fits(uint64_t bits) {
  uint64_t need = (static_cast<uint64_t>(qxz2_pos) + bits + 7) / 8;
  return qxz2_ct && static_cast<uint64_t>(qxz2_cte - qxz2_ct) >= need;
}

// Bits of the tokens counted in lstat/dstat under the lengths lcl/dcl.
uint64_t DataBits(const int *lstat, const int *dstat, const byte *lcl,
                  const byte *dcl) {
  uint64_t bits = 0;
  for (int s = 0; s < kLitSyms; s++)
    bits += static_cast<uint64_t>(lstat[s]) * lcl[s];
  for (int j = 0; j < 29; j++)
    bits += static_cast<uint64_t>(lstat[257 + j]) * lextra[j];
  for (int d = 0; d < kDistSyms; d++)
    bits += static_cast<uint64_t>(dstat[d]) * (dcl[d] + dextra[d]);
  return bits;
}

}  // namespace

// --- Stream set-up -----------------------------------------------------------------
thread_local int qxz2_key3_forced;  // 0, or the bits a test asked for

namespace {
// Key3's table for a stream: the small one when every sample of 256
// bytes (four, spread over the input) holds at most 100 different byte
// values, as text and most executables do; compressed and random bytes
// show about 160 and take the large table. Only the speed depends on it.
int ChooseKey3Bits(const byte *in, int isz) {
  if (qxz2_key3_forced) return qxz2_key3_forced;
  if (!in || isz <= 0) return kKey3Bits;
  constexpr int kPiece = 256, kPieces = 4, kMaxText = 100;
  const int len = isz < kPiece ? isz : kPiece;
  for (int k = 0; k < kPieces; k++) {
    const int64_t at = static_cast<int64_t>(isz - len) * k / (kPieces - 1);
    uint64_t seen[4] = {0, 0, 0, 0};
    for (const byte *b = in + at, *e = b + len; b < e; b++)
      seen[*b >> 6] |= uint64_t{1} << (*b & 63);
    int distinct = 0;
    for (uint64_t w : seen) distinct += std::popcount(w);
    if (distinct > kMaxText) return kKey3Bits;
    if (len == isz) break;
  }
  return kKey3BitsText;
}
}  // namespace

void QXZ2_SetKey3Table(int bits) {
  qxz2_key3_forced = bits == kKey3BitsText || bits == kKey3Bits ? bits : 0;
}

void QXZ2_BeginStream(const byte *ibuf, int isz, byte *obuf, int osz) {
  qxz2_ibuf = ibuf;
  qxz2_ie = ibuf ? ibuf + (isz > 0 ? isz : 0) : nullptr;
  qxz2_obuf = obuf;
  qxz2_ct = obuf;
  qxz2_cte = obuf ? obuf + (osz > 0 ? osz : 0) : nullptr;
  qxz2_pos = 0;
  qxz2_win = 0;
  qxz2_overflow = false;
  qxz2_wpos = 65535;
  EncoderState *S = State();
  if (!S) return;  // every step of the stream then fails
  std::memset(S->hash, 0, sizeof S->hash);
  S->lbuf[0] = 0;
  // Every entry of the shadow index falls out of reach.
  S->clock_now += kWindow;
  S->CheckClock(false);
  S->plain_until = S->clock_now;
  S->key3_bits = ChooseKey3Bits(ibuf, isz);
}

// --- Match finder ------------------------------------------------------------------
void QXZ2_UpdateWindowByte(const byte *s) { QXZ2_UpdateWindowString(s, 1); }

void QXZ2_UpdateWindowString(const byte *s, int l) {
  EncoderState *S = State();
  if (l <= 0 || !S) return;
  const byte *ie = InputEnd(s, l);
  S->CheckClock(true);
  unsigned wpos = qxz2_wpos;
  S->CopyToWindow(s, l, wpos);
  S->InsertRunAny(s, l, ie, wpos, S->clock_now);
  qxz2_wpos = static_cast<u16>(wpos);
}

int QXZ2_LookupString(const byte *cs, const byte *ce, int *rl, int *rd) {
  EncoderState *S = State();
  if (!S || !cs || !ce || ce - cs < kMinMatch) return 0;
  // Earlier bytes are read in place only when cs lies in the recorded
  // input; otherwise every candidate is read from the window.
  const byte *base = Within(cs, qxz2_ibuf, qxz2_ie) ? qxz2_ibuf : cs;
  unsigned d = 0;
  int l = S->FindMatch(cs, ce, base, qxz2_wpos, &d);
  if (!l) return 0;
  *rl = l;
  *rd = static_cast<int>(d);
  return 1;
}

int QXZ2_LookupStringRef(const byte *cs, const byte *ce, int *rl, int *rd) {
  EncoderState *S = State();
  if (!S || !cs || !ce || ce - cs < kMinMatch) return 0;
  const byte *se = ce - cs > kMaxMatch ? cs + kMaxMatch : ce;
  unsigned idx = S->hash[Hash3(cs)];
  int best = 0, budget = 4096, wrap = 2;
  unsigned bidx = 0;
  while (wrap != 0) {
    if (budget == 0) break;
    budget--;
    int d = static_cast<int>(qxz2_wpos) - static_cast<int>(idx);
    if (d <= 0) d += kWindow;
    if (d > kMaxDist) break;
    int n = 0;
    while (cs + n < se && S->wbuf[(idx + n) & kWindowMask] == cs[n]) n++;
    if (n > best) {
      best = n;
      bidx = idx;
      if (best == kMaxMatch) break;
      if (best > 64 && budget > 256) budget = 256;
      if (best > 128 && budget > 128) budget = 128;
      if (best > 192 && budget > 64) budget = 64;
      if (best > 224 && budget > 16) budget = 16;
      if (best > 255 && budget > 4) budget = 4;
    }
    unsigned next = S->lbuf[idx];
    if (next >= idx) wrap--;
    idx = next;
  }
  if (best < kMinMatch) return 0;
  *rl = best;
  *rd = static_cast<int>((qxz2_wpos - bidx) & kWindowMask);
  return 1;
}

namespace {
// Flag bits are set or cleared one by one in the specified parse; the
// unused high bits of the last flag byte keep what they held.
inline void StoreFlags(byte *mbuf, int n, unsigned bits) {
  int used = n & 7;
  if (used == 0) return;
  unsigned mask = (1u << used) - 1;
  mbuf[n >> 3] = static_cast<byte>((mbuf[n >> 3] & ~mask) | (bits & mask));
}

int CheckTokens(const byte *obuf, const byte *ob, int sz) {
  if (ob - obuf > sz) {
    printf("Deflate: LZ Buffer Overflow\n");
    return QXZ2_ERR_LZOVERFLOW;
  }
  return 0;
}
}  // namespace

// The hot loop of the encoder: the window position, token pointer and the
// current flag byte stay in locals; the look-ahead copy of the plain parse
// is not needed because candidates are compared in the input itself.
int QXZ2_LZCompressBuffer(const byte *ibuf, byte *obuf, byte *mbuf, int sz) {
  if (sz <= 0 || !ibuf || !obuf || !mbuf) return 0;
  EncoderState *S = State();
  if (!S) return QXZ2_ERR_NOMEM;
  return S->key3_bits == kKey3BitsText
             ? S->Parse<kKey3BitsText>(ibuf, obuf, mbuf, sz)
             : S->Parse<kKey3Bits>(ibuf, obuf, mbuf, sz);
}

template <int B>
int EncoderState::Parse(const byte *ibuf, byte *obuf, byte *mbuf, int sz) {
  BlockInput input(ibuf, sz);
  CheckClock(true);
  const byte *base = qxz2_ibuf;
  const byte *ie = qxz2_ie;
  const byte *cs = ibuf, *ce = ibuf + sz;
  byte *ob = obuf;
  unsigned wpos = qxz2_wpos;
  u32 clock = clock_now;
  unsigned flags = 0;
  int n = 0;
  // The keys of the next position are made (and their table entries
  // asked for) one position ahead; after a literal they are used.
  Keys next = {};
  bool have_next = false;
  while (cs < ce) {
    unsigned d;
    int l;
    if (ie - cs >= 8 && !input.temporary) {
      // The common case: the position's keys serve both its lookup and its
      // insertion, and every inserted position has eight bytes to read.
      const Keys k = have_next ? next : KeysOf<B>(cs);
      have_next = ie - cs >= 9;
      if (have_next) {
        next = KeysOf<B>(cs + 1);
        Prefetch(next);
      }
      l = FastMatch(cs, ce, base, wpos, clock, k.h, k.k3, &d);
      InsertFull(k, wpos, clock);
      if (l) {
        // The position after the match is looked up next: its entries are
        // asked for now, to arrive while the match's positions go in.
        have_next = ie - cs >= l + 8;
        if (have_next) {
          next = KeysOf<B>(cs + l);
          Prefetch(next);
        }
        InsertRun<B>(cs + 1, l - 1, ie, wpos, clock);
      }
    } else {
      if (input.temporary)
        l = FindMatch(cs, ce, base, wpos, &d);
      else if (ce - cs >= kMinMatch)
        l = FastMatch(cs, ce, base, wpos, clock, Hash3(cs),
                      Key3<B>(cs[0], cs[1], cs[2]), &d);
      else
        l = 0;
      InsertRun<B>(cs, l ? l : 1, ie, wpos, clock);
    }
    if (l) {
      flags |= 1u << (n & 7);
      ob[0] = static_cast<byte>(l - kMinMatch);
      ob[1] = static_cast<byte>(d);
      ob[2] = static_cast<byte>(d >> 8);
      ob += 3;
      cs += l;
    } else {
      *ob++ = *cs++;
    }
    if ((++n & 7) == 0) {
      mbuf[(n >> 3) - 1] = static_cast<byte>(flags);
      flags = 0;
    }
  }
  StoreFlags(mbuf, n, flags);
  CopyToWindow(ibuf, sz, qxz2_wpos);
  qxz2_wpos = static_cast<u16>(wpos);
  clock_now = clock;
  int rc = CheckTokens(obuf, ob, sz);
  return rc < 0 ? rc : n;
}

void QXZ2_SetIndexClock(u32 clock) {
  if (EncoderState *S = State()) S->clock_now = clock;
}

int QXZ2_LZCompressBufferRef(const byte *ibuf, byte *obuf, byte *mbuf, int sz) {
  if (sz <= 0 || !ibuf || !obuf || !mbuf) return 0;
  EncoderState *S = State();
  if (!S) return QXZ2_ERR_NOMEM;
  BlockInput input(ibuf, sz);
  const byte *cs = ibuf, *ce = ibuf + sz;
  byte *ob = obuf;
  int n = 0;
  while (cs < ce) {
    ptrdiff_t ahead = ce - cs < kMaxMatch ? ce - cs : kMaxMatch;
    for (ptrdiff_t k = 0; k < ahead; k++)
      S->wbuf[(qxz2_wpos + k) & kWindowMask] = cs[k];
    int l, d;
    byte bit = static_cast<byte>(1u << (n & 7));
    if (QXZ2_LookupStringRef(cs, ce, &l, &d)) {
      mbuf[n >> 3] |= bit;
      *ob++ = static_cast<byte>(l - kMinMatch);
      *ob++ = static_cast<byte>(d & 255);
      *ob++ = static_cast<byte>(d >> 8);
      QXZ2_UpdateWindowString(cs, l);
      cs += l;
    } else {
      mbuf[n >> 3] &= static_cast<byte>(~bit);
      QXZ2_UpdateWindowByte(cs);
      *ob++ = *cs++;
    }
    n++;
  }
  int rc = CheckTokens(obuf, ob, sz);
  return rc < 0 ? rc : n;
}

// --- Statistics --------------------------------------------------------------------
void QXZ2_StatLZRun(const byte *cs, int *lstat, int *dstat) {
  lstat[257 + LenCode(cs[0])]++;
  dstat[DistCode(cs[1] | (cs[2] << 8))]++;
}

// Counted without a branch on each token's kind (in most blocks the kinds
// alternate unpredictably): a token adds one to the count of its
// literal/length symbol (kSym.tok_sym, by its first byte and kind) and one
// to its distance symbol's, which for a literal is a spare count beyond
// the 32. Tokens at even and odd places count into separate arrays, so a
// run of one symbol does not wait on one counter; the arrays are summed
// at the end. The last group or two go token by token, as a token is read
// three bytes wide.
void QXZ2_StatLZBuffer(const byte *tbuf, const byte *mbuf, int n, int *lstat,
                       int *dstat) {
  int lc[2][kLitSyms] = {}, dc[2][2 * kDistSyms] = {};
  const byte *cs = tbuf;
  int i = 0;
  auto count = [&](int *l, int *d, unsigned ref) {
    l[kSym.tok_sym[cs[0] | (ref << 8)]]++;
    d[DistCode(cs[1] | (cs[2] << 8)) | ((ref ^ 1) << 5)]++;
    cs += 1 + 2 * ref;
  };
  for (; i + 16 <= n; i += 8) {
    unsigned f = mbuf[i >> 3];
    if (f == 0) {
      for (int k = 0; k < 8; k += 2) {
        lc[0][cs[k]]++;
        lc[1][cs[k + 1]]++;
      }
      cs += 8;
      continue;
    }
    for (int k = 0; k < 4; k++, f >>= 2) {
      count(lc[0], dc[0], f & 1);
      count(lc[1], dc[1], (f >> 1) & 1);
    }
  }
  for (; i < n; i++) {
    if (mbuf[i >> 3] & (1u << (i & 7))) {
      QXZ2_StatLZRun(cs, lc[0], dc[0]);
      cs += 3;
    } else {
      lc[0][*cs++]++;
    }
  }
  for (int s = 0; s < kLitSyms; s++) lstat[s] = lc[0][s] + lc[1][s];
  for (int d = 0; d < kDistSyms; d++) dstat[d] = dc[0][d] + dc[1][d];
  lstat[256]++;
}

void QXZ2_StatLZBufferRef(const byte *tbuf, const byte *mbuf, int n,
                          int *lstat, int *dstat) {
  std::memset(lstat, 0, kLitSyms * sizeof(int));
  std::memset(dstat, 0, kDistSyms * sizeof(int));
  const byte *cs = tbuf;
  for (int i = 0; i < n; i++) {
    if (mbuf[i / 8] & (1 << (i % 8))) {
      QXZ2_StatLZRun(cs, lstat, dstat);
      cs += 3;
    } else {
      lstat[*cs++]++;
    }
  }
  lstat[256]++;
}

void QXZ2_StatLengths(const byte *cl, int nc, int *stat) {
  WalkLengths(cl, nc, [stat](int sym, int, int) { stat[sym]++; });
}

// --- Code lengths ------------------------------------------------------------------
void QXZ2_CalcLengths_r(const int16_t *nd, byte *cl, int root, int h) {
  if (root < 0) {
    cl[-root - 1] = static_cast<byte>(h);
    return;
  }
  QXZ2_CalcLengths_r(nd, cl, nd[2 * root], h + 1);
  QXZ2_CalcLengths_r(nd, cl, nd[2 * root + 1], h + 1);
}

// A local rotation at the deepest side pulls one grandchild up a level and
// pushes the other side down one; leaf order and completeness are kept.
int QXZ2_BalanceTree_r(int16_t *nd, int16_t *nl, int root, int h, int ml) {
  if (root < 0) return 0;
  int l = nd[2 * root], r = nd[2 * root + 1];
  int h1 = QXZ2_BalanceTree_r(nd, nl, l, h + 1, ml);
  int h2 = QXZ2_BalanceTree_r(nd, nl, r, h + 1, ml);
  int ht = 1 + (h1 > h2 ? h1 : h2);
  nl[root] = static_cast<int16_t>(ht);
  if (h + ht <= ml) return ht;
  if (h2 >= h1 + 2) {  // (L, (RL, RR)) -> ((L, RL), RR)
    int rl = nd[2 * r], rr = nd[2 * r + 1];
    nd[2 * root] = static_cast<int16_t>(r);
    nd[2 * root + 1] = static_cast<int16_t>(rr);
    nd[2 * r] = static_cast<int16_t>(l);
    nd[2 * r + 1] = static_cast<int16_t>(rl);
    int a = Height(nl, l), b = Height(nl, rl);
    nl[r] = static_cast<int16_t>(1 + (a > b ? a : b));
    int c = Height(nl, rr);
    nl[root] = static_cast<int16_t>(1 + (nl[r] > c ? nl[r] : c));
    return nl[root];
  }
  if (h1 >= h2 + 2) {  // ((LL, LR), R) -> (LL, (LR, R))
    int ll = nd[2 * l], lr = nd[2 * l + 1];
    nd[2 * root] = static_cast<int16_t>(ll);
    nd[2 * root + 1] = static_cast<int16_t>(l);
    nd[2 * l] = static_cast<int16_t>(lr);
    nd[2 * l + 1] = static_cast<int16_t>(r);
    int a = Height(nl, lr), b = Height(nl, r);
    nl[l] = static_cast<int16_t>(1 + (a > b ? a : b));
    int c = Height(nl, ll);
    nl[root] = static_cast<int16_t>(1 + (nl[l] > c ? nl[l] : c));
    return nl[root];
  }
  return ht;
}

namespace {

// Balancing, its failure messages and the final walk, shared by both
// builders once the merge has made the tree of nn internal nodes.
// Unless plain, a tree that needed no balancing has its depths read by one
// pass over the nodes from the root down: every node is made after its
// children, so the root is the last one and each node's depth is known
// before its children's.
void FinishTree(TreeWork &t, int root, int height, int nn, byte *cl, int ml,
                bool plain) {
  int org = height;
  if (!plain && height <= ml && nn > 0) {
    int16_t *depth = t.clen;  // free by now
    depth[nn - 1] = 0;
    for (int i = nn - 1; i >= 0; i--) {
      const int16_t h = static_cast<int16_t>(depth[i] + 1);
      for (int c : {t.nodes[2 * i], t.nodes[2 * i + 1]}) {
        if (c < 0)
          cl[-c - 1] = static_cast<byte>(h);
        else
          depth[c] = h;
      }
    }
    return;
  }
  for (int pass = 0; pass < 4 && height > ml; pass++)
    height = QXZ2_BalanceTree_r(t.nodes, t.nlen, root, 0, ml);
  if (height > ml) {
    printf("tree balance failure\n");
    printf("tree depth %d, org %d, %d nodes\n", height, org, nn);
  }
  QXZ2_CalcLengths_r(t.nodes, cl, root, 0);
}

// A root of the fast merge is one key: its weight above, and below its
// place in list order, seq, inverted so that of equal weights the later
// root is the smaller key. seq numbers leaves in symbol order, then each
// new node after every root made before it, which is where the plain
// scan's list keeps it. The plain scan takes the least weight and, among
// equal weights, the root latest in the list; its second pick is the same
// among the rest. So popping the two smallest keys makes its two picks.
// Weights are sums of at most 288 ints, below 2^40 in size; seq < 1024.
constexpr int kSeqBits = 10;
constexpr int64_t kWeightBias = int64_t{1} << 40;
static_assert(2 * kLitSyms <= (1 << kSeqBits), "seq fits its field");

inline uint64_t RootKey(int64_t w, int seq) {
  return (static_cast<uint64_t>(w + kWeightBias) << kSeqBits) |
         static_cast<uint64_t>((1 << kSeqBits) - 1 - seq);
}
inline int64_t KeyWeight(uint64_t k) {
  return static_cast<int64_t>(k >> kSeqBits) - kWeightBias;
}
inline int KeySeq(uint64_t k) {
  return (1 << kSeqBits) - 1 - static_cast<int>(k & ((1u << kSeqBits) - 1));
}

// The merged weights never decrease, so the roots are kept in two
// queues: the leaves sorted by key once, and the merged nodes in the order
// they are made. Of merged nodes of equal weight the latest is the
// lightest, so the lightest merged node is the last one of the first run
// of equal weights: that run is taken from its end, and a node of the same
// weight made while it is the only run joins it there.
struct MadeQueue {
  uint64_t *made_key;
  int head = 0, top = 0, run_end = 0, tail = 0;  // see above
  explicit MadeQueue(uint64_t *keys) : made_key(keys) {}
  bool Empty() const { return head == top; }
  uint64_t Lightest() const { return made_key[top - 1]; }
  void Pop() {
    if (--top > head) return;
    // The first run is used up: the next one starts where it ended.
    head = top = run_end;
    if (head == tail) return;
    const int64_t w = KeyWeight(made_key[head]);
    while (top < tail && KeyWeight(made_key[top]) == w) top++;
    run_end = top;
  }
  void Push(uint64_t k) {
    if (run_end == tail && (Empty() || KeyWeight(made_key[head]) == KeyWeight(k))) {
      if (Empty()) head = top = tail;
      made_key[top++] = k;
      run_end = tail = top;
    } else {
      made_key[tail++] = k;
    }
  }
};

// Sorts the n leaf keys, made in increasing seq, into increasing order.
// Many leaves of weights below 2^24 (every block's) go by a radix sort of
// the weights, a byte per pass, which is stable: fed in decreasing seq, it
// leaves equal weights in decreasing seq, the order of their keys. Its
// passes have no branch on the data, while a comparison sort of a block's
// weights mispredicts about every other comparison. tmp holds n keys.
void SortLeafKeys(uint64_t *key, int n, uint64_t *tmp) {
  u32 all = 0;
  bool radix = n > 32;
  for (int i = 0; i < n && radix; i++) {
    const int64_t w = KeyWeight(key[i]);
    radix = w >= 0 && w < (1 << 24);
    all |= static_cast<u32>(w);
  }
  if (!radix) {
    std::sort(key, key + n);
    return;
  }
  for (int i = 0; i < n; i++) tmp[i] = key[n - 1 - i];
  uint64_t *src = tmp, *dst = key;
  for (int shift = 0; shift == 0 || (shift < 24 && (all >> shift)); shift += 8) {
    int at[256] = {0};
    for (int i = 0; i < n; i++) at[(src[i] >> (kSeqBits + shift)) & 255]++;
    for (int b = 0, sum = 0; b < 256; b++) {
      const int c = at[b];
      at[b] = sum;
      sum += c;
    }
    for (int i = 0; i < n; i++) dst[at[(src[i] >> (kSeqBits + shift)) & 255]++] = src[i];
    std::swap(src, dst);
  }
  if (src != key) std::memcpy(key, src, static_cast<size_t>(n) * sizeof *key);
}

}  // namespace

// Huffman merge with fixed tie-breaks: of equal weights the root later in
// the list counts as lighter, and the merged node goes to the list's end.
// The picks come from two queues, so a build costs a sort of the leaves,
// not n squared; QXZ2_BuildLengthsRef scans the list and must give the
// same tree.
void QXZ2_BuildLengths(const int *stat, int nc, byte *cl, int ml) {
  if (nc <= 0) return;
  std::memset(cl, 0, static_cast<size_t>(nc));
  if (nc > kLitSyms) return;
  TreeWork t;
  int n = 0;
  // Every symbol is written at the next place, which only a used one
  // keeps: no branch on the counts, which in a block's alphabet come and
  // go unpredictably.
  for (int s = 0; s < nc; s++) {
    t.seq_ref[n] = static_cast<int16_t>(-(s + 1));
    t.seq_ht[n] = 0;
    t.leaf_key[n] = RootKey(stat[s], n);
    n += stat[s] != 0;
  }
  if (n == 0) return;
  SortLeafKeys(t.leaf_key, n, t.made_key);
  int leaves = 0;  // leaves taken
  MadeQueue made(t.made_key);
  auto take = [&] {
    if (leaves < n && (made.Empty() || t.leaf_key[leaves] < made.Lightest()))
      return t.leaf_key[leaves++];
    uint64_t k = made.Lightest();
    made.Pop();
    return k;
  };
  int seq = n, nn = 0;
  for (int roots = n; roots > 1; roots--) {
    uint64_t a = take();  // lightest
    uint64_t b = take();  // second lightest
    int sa = KeySeq(a), sb = KeySeq(b);
    t.nodes[2 * nn] = t.seq_ref[sb];
    t.nodes[2 * nn + 1] = t.seq_ref[sa];
    int16_t ht =
        static_cast<int16_t>(1 + (t.seq_ht[sa] > t.seq_ht[sb] ? t.seq_ht[sa] : t.seq_ht[sb]));
    t.nlen[nn] = ht;
    t.seq_ref[seq] = static_cast<int16_t>(nn);
    t.seq_ht[seq] = ht;
    made.Push(RootKey(KeyWeight(a) + KeyWeight(b), seq));
    seq++;
    nn++;
  }
  int top = n == 1 ? KeySeq(t.leaf_key[0]) : KeySeq(made.Lightest());
  FinishTree(t, t.seq_ref[top], t.seq_ht[top], nn, cl, ml, false);
}

void QXZ2_BuildLengthsRef(const int *stat, int nc, byte *cl, int ml) {
  if (nc <= 0) return;
  std::memset(cl, 0, static_cast<size_t>(nc));
  if (nc > kLitSyms) return;
  TreeWork t;
  int nr = 0;
  for (int s = 0; s < nc; s++) {
    if (stat[s] == 0) continue;
    t.roots[nr] = static_cast<int16_t>(-(s + 1));
    t.cnts[nr] = stat[s];
    t.clen[nr] = 0;
    nr++;
  }
  if (nr == 0) return;
  int nn = 0;
  while (nr > 1) {
    int a = 1, b = 0;  // lightest, second lightest
    if (t.cnts[0] < t.cnts[1]) a = 0, b = 1;
    for (int j = 2; j < nr; j++) {
      if (t.cnts[j] <= t.cnts[a]) {
        b = a;
        a = j;
      } else if (t.cnts[j] <= t.cnts[b]) {
        b = j;
      }
    }
    t.nodes[2 * nn] = t.roots[b];
    t.nodes[2 * nn + 1] = t.roots[a];
    int16_t ht = static_cast<int16_t>(1 + (t.clen[a] > t.clen[b] ? t.clen[a] : t.clen[b]));
    t.nlen[nn] = ht;
    int64_t w = t.cnts[a] + t.cnts[b];
    int lo = a < b ? a : b, hi = a < b ? b : a, k = 0;
    for (int j = 0; j < nr; j++) {
      if (j == lo || j == hi) continue;
      t.roots[k] = t.roots[j];
      t.cnts[k] = t.cnts[j];
      t.clen[k] = t.clen[j];
      k++;
    }
    t.roots[k] = static_cast<int16_t>(nn);
    t.cnts[k] = w;
    t.clen[k] = ht;
    nr = k + 1;
    nn++;
  }
  FinishTree(t, t.roots[0], t.clen[0], nn, cl, ml, true);
}

// --- Bit writer --------------------------------------------------------------------
void QXZ2_WriteBit(int i) { PutBits(static_cast<u32>(i), 1); }
void QXZ2_Write2Bits(int i) { PutBits(static_cast<u32>(i), 2); }
void QXZ2_Write3Bits(int i) { PutBits(static_cast<u32>(i), 3); }
void QXZ2_Write4Bits(int i) { PutBits(static_cast<u32>(i), 4); }
void QXZ2_Write5Bits(int i) { PutBits(static_cast<u32>(i), 5); }
void QXZ2_WriteNBits(int i, int n) {
  if (n <= 0) return;
  if (n > 16) n = 16;
  PutBits(static_cast<u32>(i), n);
}
void QXZ2_FlushBits(void) {
  while (qxz2_pos > 0) {
    PutByte(static_cast<byte>(qxz2_win));
    qxz2_win >>= 8;
    qxz2_pos = qxz2_pos > 8 ? qxz2_pos - 8 : 0;
  }
  qxz2_win = 0;
}

// --- Block writer ------------------------------------------------------------------
void EncoderState::PutSymbol(int v) { PutBits(ltab_code[v], ltab_len[v]); }

// The code lengths cl[0, nc) with the code-length code in code/len.
void EncoderState::PutLengths(const byte *cl, int nc, const u16 *code,
                              const byte *len) {
  WalkLengths(cl, nc, [code, len](int sym, int extra, int nbits) {
    PutBits(code[sym], len[sym]);
    if (nbits) PutBits(static_cast<u32>(extra), nbits);
    else if (sym > 15) printf("problem: bad code length noted\n");
  });
}

// A dynamic block's header: the fields, the code-length code's lengths in
// lorder order (hcl2), and the runs of LengthRuns with that code.
void EncoderState::PutHeader(int last, int lc, int dc, int hc, const byte *hcl2,
                             const u16 *runs, int nruns) {
  BitSink w;
  auto flush = [&w] {
    if (w.Room())
      w.Flush();
    else
      w.SafeFlush();
  };
  w.Put(static_cast<u32>((last ? 1 : 0) | (2 << 1) | ((lc - 257) << 3) |
                         ((dc - 1) << 8) | ((hc - 4) << 13)),
        17);
  flush();
  for (int i = 0; i < hc; i++) {
    w.Put(hcl2[i], 3);
    if (i % 8 == 7) flush();
  }
  flush();
  for (int i = 0; i < nruns; i++) {
    const unsigned sym = runs[i] & 31, nbits = (runs[i] >> 5) & 7;
    w.Put(htab_code[sym] & ((1u << htab_len[sym]) - 1), htab_len[sym]);
    w.Put(runs[i] >> 8, nbits);
    flush();
    if (!nbits && sym > 15) {
      w.Sync();
      printf("problem: bad code length noted\n");
    }
  }
  w.Sync();
}

void EncoderState::PutLZRun(const byte *cs) {
  int j = LenCode(cs[0]);
  PutBits(ltab_code[257 + j], ltab_len[257 + j]);
  if (lextra[j]) PutBits(static_cast<u32>(cs[0] + 3 - lbase[j]), lextra[j]);
  unsigned d = cs[1] | (cs[2] << 8);
  int k = DistCode(d);
  PutBits(dtab_code[k], dtab_len[k]);
  if (dextra[k]) PutBits(static_cast<u32>(d - dbase[k]), dextra[k]);
}

// The tokens symbol by symbol, as QXZ2_EncodeLZBuffer is specified.
void EncoderState::PutTokensRef(const byte *tb, const byte *mb, int n) {
  const byte *cs = tb;
  for (int i = 0; i < n; i++) {
    if (mb[i / 8] & (1 << (i % 8))) {
      PutLZRun(cs);
      cs += 3;
    } else {
      PutSymbol(*cs++);
    }
  }
  PutSymbol(256);
}

void QXZ2_SetPlainBlocks(int on) { qxz2_plain_blocks = on != 0; }

void QXZ2_EncodeSymbol(int v) {
  if (v < 0 || v >= 288) return;  // no symbol of the table set: nothing to write
  if (EncoderState *S = State()) S->PutSymbol(v);
}
void QXZ2_EncodeLengths(const byte *cl, int nc) {
  if (EncoderState *S = State()) S->PutLengths(cl, nc, S->ltab_code, S->ltab_len);
}
void QXZ2_EncodeLZRun(const byte *cs) {
  if (EncoderState *S = State()) S->PutLZRun(cs);
}
void QXZ2_EncodeLZBuffer(const byte *tbuf, const byte *mbuf, int n) {
  EncoderState *S = State();
  if (!S) return;
  S->PrepareEntries(nullptr);
  S->PutTokens(tbuf, mbuf, n);
}

namespace {
// A code of len bits (0 to 15) as an entry; as PutBits would, only its low
// len bits count.
inline u32 Entry(u32 code, u32 len) {
  return (code & ((1u << len) - 1)) | (len << 24);
}
}  // namespace

// The entries of the codes just built. With lstat (the block's counts) only
// the lengths whose symbols occur are made, as a small block uses few;
// without it (a caller's own tables) all of them.
void EncoderState::PrepareEntries(const int *lstat) {
  if (lstat) {
    // The block's own codes: each fits its length, and a symbol without
    // one is never written.
    for (int s = 0; s < 256; s++)
      tok_ent[s] = ltab_code[s] | (static_cast<u32>(ltab_len[s]) << 24);
  } else {
    for (int s = 0; s < 256; s++) tok_ent[s] = Entry(ltab_code[s], ltab_len[s]);
  }
  tok_ent[512] = Entry(ltab_code[256], ltab_len[256]);
  for (int j = 0; j < 29; j++) {
    if (lstat && !lstat[257 + j]) continue;
    const u32 cl = ltab_len[257 + j];
    const u32 code = Entry(ltab_code[257 + j], cl) & 0xFFFF;
    const u32 total = (cl + static_cast<u32>(lextra[j])) << 24;
    const int first = kSym.len_first[j];
    for (int t = first, e = first + kSym.len_count[j]; t < e; t++)
      tok_ent[256 + t] = code | (static_cast<u32>(t + 3 - lbase[j]) << cl) | total;
  }
  for (int k = 0; k < kDistSyms; k++)
    dist_ent[k] = (Entry(dtab_code[k], dtab_len[k]) & 0xFFFF) |
                  (static_cast<u32>(dtab_len[k]) << 16) |
                  (static_cast<u32>(dtab_len[k] + dextra[k]) << 24);
}

namespace {
// A token's first part (entry e) and then the distance d of a
// back-reference, its code and extra bits, or nothing when mask is 0. The
// two are joined before they reach the accumulator, so a token costs the
// chain through the accumulator's bit count one step.
[[gnu::always_inline]] inline void PutWithDistance(BitSink &w, u32 e,
                                                   const u32 *dist_ent,
                                                   unsigned d, uint64_t mask) {
  const unsigned x = DistIndex(d);
  const int k = DistCodeOf(x);
  const u32 de = dist_ent[k];
  const uint64_t bits =
      (de & 0xFFFF) | (static_cast<uint64_t>(DistExtra(x, k)) << ((de >> 16) & 0xFF));
  const unsigned el = e >> 24;
  w.Put((e & 0xFFFFFF) | ((bits & mask) << el),
        el + ((de >> 24) & static_cast<unsigned>(mask)));
}

// One token at cs, whose kind ref is 0 or 1, without a branch on the kind
// (in most blocks the kinds alternate unpredictably): both parts are
// looked up, and a literal's distance bits are masked away. Reads three
// token bytes whatever the kind. At most 20 + 28 bits.
[[gnu::always_inline]] inline void PutTokenMasked(BitSink &w, const u32 *tok_ent,
                                                  const u32 *dist_ent,
                                                  const byte *&cs, unsigned ref) {
  const uint64_t mask = 0 - static_cast<uint64_t>(ref);
  PutWithDistance(w, tok_ent[cs[0] | (ref << 8)], dist_ent, cs[1] | (cs[2] << 8), mask);
  cs += 1 + 2 * ref;
}

// Two literals' entries joined into one entry-like pair (bits, count).
inline uint64_t JoinBits(u32 a, u32 b) {
  return (a & 0xFFFFFF) | (static_cast<uint64_t>(b & 0xFFFFFF) << (a >> 24));
}
}  // namespace

// The second hot loop: the same bits as QXZ2_EncodeSymbol/QXZ2_EncodeLZRun
// per token, from the entries of PrepareEntries, gathered in a 64-bit
// local. A group of eight tokens takes one check for room; a flush follows
// each token, or every three literals in a group of eight literals (three
// codes of at most 15 bits fit beside fewer than 8 pending ones). The last
// group or two, and groups near the end of the output, go token by token.
void EncoderState::PutTokens(const byte *tbuf, const byte *mbuf, int n) {
  BitSink w;
  const byte *cs = tbuf;
  int i = 0;
  // Every token of a group is read three bytes wide, so a group is taken
  // here only with a whole group of tokens (at least 8 bytes) behind it.
  for (; i + 16 <= n && w.Room(); i += 8) {
    unsigned f = mbuf[i >> 3];
    if (f == 0) {
      for (int k = 0; k < 6; k += 3) {
        const u32 a = tok_ent[cs[k]], b = tok_ent[cs[k + 1]], c = tok_ent[cs[k + 2]];
        const unsigned ab = (a >> 24) + (b >> 24);
        w.Put(JoinBits(a, b) | (static_cast<uint64_t>(c & 0xFFFFFF) << ab),
              ab + (c >> 24));
        w.Flush();
      }
      const u32 a = tok_ent[cs[6]], b = tok_ent[cs[7]];
      w.Put(JoinBits(a, b), (a >> 24) + (b >> 24));
      w.Flush();
      cs += 8;
      continue;
    }
    for (int k = 0; k < 8; k++, f >>= 1) {
      PutTokenMasked(w, tok_ent, dist_ent, cs, f & 1);
      w.Flush();
    }
  }
  for (; i < n; i++) {
    if (mbuf[i >> 3] & (1u << (i & 7))) {
      PutWithDistance(w, tok_ent[256 + cs[0]], dist_ent, cs[1] | (cs[2] << 8),
                      ~uint64_t{0});
      cs += 3;
    } else {
      w.PutEntry(tok_ent[*cs++]);
    }
    w.SafeFlush();
  }
  w.PutEntry(tok_ent[512]);
  w.Sync();
}

int QXZ2_EncodeBlock(const byte *ibuf, int isz, int last) {
  if (isz < 0 || isz > kBlock || (!ibuf && isz)) return QXZ2_ERR_ARGS;
  EncoderState *S = State();
  return S ? S->Block(ibuf, isz, last) : QXZ2_ERR_NOMEM;
}

int EncoderState::Block(const byte *ibuf, int isz, int last) {
  int lstat[kLitSyms], dstat[kDistSyms], hstat[kLenSyms];
  byte lcl[kLitSyms], dcl[kDistSyms], hcl[kLenSyms], hcl2[kLenSyms];

  const bool plain = qxz2_plain_blocks;
  auto build_lengths = plain ? QXZ2_BuildLengthsRef : QXZ2_BuildLengths;
  int n = QXZ2_LZCompressBuffer(ibuf, tbuf, mbuf, isz);
  if (n < 0) return n;
  (plain ? QXZ2_StatLZBufferRef : QXZ2_StatLZBuffer)(tbuf, mbuf, n, lstat, dstat);
  build_lengths(lstat, kLitSyms, lcl, 15);
  build_lengths(dstat, kDistSyms, dcl, 15);

  // A lone distance code (or none) would be incomplete: give two symbols,
  // the used one and the lowest others, one bit each.
  int used = 0;
  for (int d = 0; d < kDistSyms; d++) used += dstat[d] != 0;
  if (used < 2) {
    std::memset(dcl, 0, sizeof dcl);
    for (int d = 0; d < kDistSyms; d++)
      if (dstat[d]) dcl[d] = 1;
    for (int d = 0; d < kDistSyms && used < 2; d++)
      if (!dcl[d]) dcl[d] = 1, used++;
  }
  int lc = 257;
  for (int s = 285; s >= 257; s--)
    if (lcl[s]) {
      lc = s + 1;
      break;
    }
  int dc = 1;
  for (int d = kDistSyms - 1; d >= 0; d--)
    if (dcl[d]) {
      dc = d + 1;
      break;
    }

  std::memset(hstat, 0, sizeof hstat);
  // The run-length decisions are made once, counted here and written below.
  u16 runs[kLitSyms + kDistSyms];
  int nruns = 0;
  if (plain) {
    QXZ2_StatLengths(lcl, lc, hstat);
    QXZ2_StatLengths(dcl, dc, hstat);
  } else {
    nruns = LengthRuns(lcl, lc, runs, hstat);
    nruns += LengthRuns(dcl, dc, runs + nruns, hstat);
  }
  build_lengths(hstat, kLenSyms, hcl, 7);
  int hc = 4;
  for (int i = 0; i < 19; i++) {
    hcl2[i] = hcl[lorder[i]];
    if (hcl2[i] && i + 1 > hc) hc = i + 1;
  }
  if (MaxLen(lcl, kLitSyms) > 15 || MaxLen(dcl, kDistSyms) > 15 ||
      MaxLen(hcl, kLenSyms) > 7)
    return QXZ2_ERR_LIMIT;

  // Build every table once before writing, so a failing block leaves no
  // partial output, and size the block exactly so it is written only when
  // it fits. The three sets built here are the ones written with below
  // (the code-length code has a set of its own). A build depends only on
  // its lengths, so the failure reported is still the first of
  // code-length, literal/length, distance.
  int rc_lit = SetupLit(lcl, lc);
  int rc_dist = SetupDist(dcl, dc);
  int rc = SetupLengthCode(hcl, kLenSyms);
  if (rc < 0) return rc;
  if (rc_lit < 0) return rc_lit;
  if (rc_dist < 0) return rc_dist;
  uint64_t bits = 3 + 5 + 5 + 4 + 3 * static_cast<uint64_t>(hc);
  for (int s = 0; s < 19; s++) bits += static_cast<uint64_t>(hstat[s]) * hcl[s];
  bits += 2ull * hstat[16] + 3ull * hstat[17] + 7ull * hstat[18];
  bits += DataBits(lstat, dstat, lcl, dcl);
  if (!Fits(bits)) return QXZ2_ERR_SPACE;

  if (plain) {
    PutBits(last ? 1 : 0, 1);
    PutBits(2, 2);
    PutBits(static_cast<u32>(lc - 257), 5);
    PutBits(static_cast<u32>(dc - 1), 5);
    PutBits(static_cast<u32>(hc - 4), 4);
    for (int i = 0; i < hc; i++) PutBits(hcl2[i], 3);
    PutLengths(lcl, lc, htab_code, htab_len);
    PutLengths(dcl, dc, htab_code, htab_len);
    PutTokensRef(tbuf, mbuf, n);
  } else {
    PutHeader(last, lc, dc, hc, hcl2, runs, nruns);
    PrepareEntries(lstat);
    PutTokens(tbuf, mbuf, n);
  }
  return qxz2_overflow ? QXZ2_ERR_SPACE : 0;
}

int QXZ2_EncodeBlockStatic(const byte *ibuf, int isz, int last) {
  if (isz < 0 || (!ibuf && isz)) return QXZ2_ERR_ARGS;
  EncoderState *S = State();
  return S ? S->BlockStatic(ibuf, isz, last) : QXZ2_ERR_NOMEM;
}

int EncoderState::BlockStatic(const byte *ibuf, int isz, int last) {
  size_t ntok = 2 * static_cast<size_t>(isz) + 1;
  std::unique_ptr<byte[]> tb(new (std::nothrow) byte[ntok]);
  std::unique_ptr<byte[]> mb(new (std::nothrow) byte[(ntok + 7) / 8]);
  if (!tb || !mb) return QXZ2_ERR_NOMEM;
  int n = QXZ2_LZCompressBuffer(ibuf, tb.get(), mb.get(), isz);
  if (n < 0) return n;

  static const byte kFixedLit[kLitSyms] = {
#define R8(v) v, v, v, v, v, v, v, v
#define R16(v) R8(v), R8(v)
      R16(8), R16(8), R16(8), R16(8), R16(8), R16(8), R16(8), R16(8), R16(8),
      R16(9), R16(9), R16(9), R16(9), R16(9), R16(9), R16(9),
      R16(7), R8(7), R8(8)
#undef R16
#undef R8
  };
  static_assert(sizeof kFixedLit == kLitSyms, "fixed literal lengths");
  byte fixed_dist[kDistSyms];
  std::memset(fixed_dist, 5, sizeof fixed_dist);
  int lstat[kLitSyms], dstat[kDistSyms];
  QXZ2_StatLZBuffer(tb.get(), mb.get(), n, lstat, dstat);
  if (!Fits(3 + DataBits(lstat, dstat, kFixedLit, fixed_dist)))
    return QXZ2_ERR_SPACE;

  // The fixed codes, built here as QXUNZ_SetupStatic builds them for the
  // decoder, so the decoder's tables are left alone.
  int rc = SetupLit(kFixedLit, kLitSyms);
  if (rc >= 0) rc = SetupDist(fixed_dist, kDistSyms);
  if (rc < 0) return rc;
  PutBits(last ? 1 : 0, 1);
  PutBits(1, 2);
  PrepareEntries(lstat);
  PutTokens(tb.get(), mb.get(), n);
  return qxz2_overflow ? QXZ2_ERR_SPACE : 0;
}

// --- Stream ------------------------------------------------------------------------
int QXZ2_EncodeStream(const byte *ibuf, byte *obuf, int isz, int osz) {
  if (isz < 0 || osz < 0 || (!ibuf && isz) || (!obuf && osz))
    return QXZ2_ERR_ARGS;
  if (!State()) return QXZ2_ERR_NOMEM;
  QXZ2_BeginStream(ibuf, isz, obuf, osz);
  const byte *p = ibuf;
  int left = isz, rc = 0;
  while (left > kBlock && rc >= 0) {
    rc = QXZ2_EncodeBlock(p, kBlock, 0);
    p += kBlock;
    left -= kBlock;
  }
  if (rc >= 0) rc = QXZ2_EncodeBlock(p, left, 1);
  if (rc >= 0) {
    QXZ2_FlushBits();
    rc = qxz2_overflow ? QXZ2_ERR_SPACE : static_cast<int>(qxz2_ct - obuf);
  }
  // The buffers belong to the caller: forget them, so nothing can reach
  // them once this call returns.
  qxz2_ibuf = qxz2_ie = nullptr;
  qxz2_obuf = qxz2_ct = qxz2_cte = nullptr;
  return rc;
}

// The public names of the arrays, bound in each thread to its own state.
// Only code outside the encoder uses them (the encoder reaches its state
// through State(), which reports a failure instead of stopping).
namespace {
EncoderState &NamedState() {
  EncoderState *S = State();
  if (!S) {
    std::fprintf(stderr, "Deflate: no memory for the encoder's state\n");
    std::abort();
  }
  return *S;
}
}  // namespace
thread_local byte (&qxz2_wbuf)[65536] = NamedState().wbuf;
thread_local u16 (&qxz2_lbuf)[65536] = NamedState().lbuf;
thread_local u16 (&qxz2_hash)[4096] = NamedState().hash;
thread_local byte (&qxz2_tbuf)[65536] = NamedState().tbuf;
thread_local byte (&qxz2_mbuf)[8192] = NamedState().mbuf;
