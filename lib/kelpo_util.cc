// kelpo_util: the small pure helpers of the library. Little-endian field
// access (every multi-byte integer of the image goes through these, byte by
// byte, so the layout is the same on any host and at any alignment); the
// CRC-32 register and the combination of two checksums; the wildcard
// matchers; the case-folding name comparison and hashes; zero padding of the
// image file; the 31-byte shortening of long name components; and the
// date_time packing of directory entries (twelve 31-day months from 1980);
// the escaping of names for display; and keeping the library's own
// descriptors off standard input, output and error.
// Process-wide state: the CRC tables, built on first use and never changed.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "kelpo_internal.h"

// ---------------------------------------------------------------------------
// Little-endian fields
// ---------------------------------------------------------------------------

u16 KELPO_GetU16(const byte *s) { return (u16)(s[0] | (s[1] << 8)); }

u32 KELPO_GetU32(const byte *s) {
  return (u32)s[0] | ((u32)s[1] << 8) | ((u32)s[2] << 16) | ((u32)s[3] << 24);
}

u64 KELPO_GetU64(const byte *s) {
  return (u64)KELPO_GetU32(s) | ((u64)KELPO_GetU32(s + 4) << 32);
}

void KELPO_SetU16(byte *s, int i) {
  s[0] = (byte)i;
  s[1] = (byte)(i >> 8);
}

void KELPO_SetU32(byte *s, u32 i) {
  for (int k = 0; k < 4; k++) s[k] = (byte)(i >> (8 * k));
}

void KELPO_SetU64(byte *s, u64 i) {
  for (int k = 0; k < 8; k++) s[k] = (byte)(i >> (8 * k));
}

// ---------------------------------------------------------------------------
// CRC-32 (reflected polynomial 0xEDB88320, neither end complemented)
// ---------------------------------------------------------------------------
//
// Three paths, all giving the byte-wise register's result:
//
// Byte-wise: r = r >> 8 ^ crctab[(r ^ b) & 0xFF], one dependent lookup per
// byte. It finishes every buffer and is the reference in the tests.
//
// Slicing-by-8 (buffers below 64 bytes, or hosts without carry-less
// multiply): crcslice[k][b] is the contribution of byte b followed by k zero
// bytes, crcslice[k][b] = crcslice[k-1][b] >> 8 ^ crctab[crcslice[k-1][b] &
// 0xFF], crcslice[0] = crctab. XORing the register into the next four bytes
// and looking up all eight bytes in their tables advances eight bytes with
// independent lookups instead of a chain.
//
// Folding (x86-64 with PCLMULQDQ, 64 bytes and more): the register is
// linear, so XORing it into the first four bytes and starting from 0 gives
// the same result. A 16-byte block X that lies D bytes before the end of
// the folded part contributes X * x^(8D) mod P; splitting X into 64-bit
// halves, each is carried forward 64 bytes (four blocks at once) or 16
// bytes by one carry-less multiply with the constant x^(8D +- 32) mod P
// (bit-reflected, as the register is), and the product XORed into the block
// there. What is left is one 16-byte block whose byte-wise CRC from 0 is
// the register over everything folded. The constants are computed at start
// rather than copied, from the polynomial itself.

static u32 crctab[256];
static u32 crcslice[8][256];
static int init;

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KELPO_CRC_FOLD 1
#include <immintrin.h>
static int crc_fold_ok;   // the host has PCLMULQDQ
static u64 crc_fold[4];   // fold 64 bytes: lo, hi; fold 16 bytes: lo, hi

// x^e mod P in normal bit order (P = x^32 + 0x04C11DB7).
static u32 xpow_mod(int e) {
  u32 r = 1;
  for (int i = 0; i < e; i++) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
  return r;
}

// The folding constant for a distance of e bits, in the reflected order.
static u64 fold_const(int e) {
  u32 v = xpow_mod(e), r = 0;
  for (int i = 0; i < 32; i++)
    if (v >> i & 1) r |= 1u << (31 - i);
  return (u64)r << 1;
}
#endif

static void crc_init() {
  init = 1;
  for (u32 i = 0; i < 256; i++) {
    u32 c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    crctab[i] = c;
  }
  for (int i = 0; i < 256; i++) {
    crcslice[0][i] = crctab[i];
    for (int k = 1; k < 8; k++) {
      u32 c = crcslice[k - 1][i];
      crcslice[k][i] = (c >> 8) ^ crctab[c & 0xFF];
    }
  }
#ifdef KELPO_CRC_FOLD
  __builtin_cpu_init();
  crc_fold_ok = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  crc_fold[0] = fold_const(4 * 128 + 32);
  crc_fold[1] = fold_const(4 * 128 - 32);
  crc_fold[2] = fold_const(128 + 32);
  crc_fold[3] = fold_const(128 - 32);
#endif
}

static u32 crc_bytes(const byte *p, int sz, u32 r) {
  for (; sz > 0; sz--, p++) r = (r >> 8) ^ crctab[(r ^ *p) & 0xFF];
  return r;
}

// The byte-wise register: the reference the fast paths are checked against.
u32 kelpo_CRC32Bytewise(const byte *buf, int sz, u32 lcrc) {
  if (!init) crc_init();
  return crc_bytes(buf, sz, lcrc);
}

static u32 crc_slice8(const byte *p, int sz, u32 r) {
  for (; sz >= 8; sz -= 8, p += 8) {
    u32 a = r ^ KELPO_GetU32(p);
    r = crcslice[7][a & 0xFF] ^ crcslice[6][(a >> 8) & 0xFF] ^
        crcslice[5][(a >> 16) & 0xFF] ^ crcslice[4][a >> 24] ^
        crcslice[3][p[4]] ^ crcslice[2][p[5]] ^ crcslice[1][p[6]] ^
        crcslice[0][p[7]];
  }
  return crc_bytes(p, sz, r);
}

#ifdef KELPO_CRC_FOLD
#define KELPO_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

// x carried forward by k (low half with k's low constant, high with high),
// XORed into the block y that lies there.
KELPO_FOLD_TARGET static inline __m128i fold16(__m128i x, __m128i k, __m128i y) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00),
                                     _mm_clmulepi64_si128(x, k, 0x11)),
                       y);
}

KELPO_FOLD_TARGET static inline __m128i load16(const byte *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Requires sz >= 64.
KELPO_FOLD_TARGET static u32 crc_folded(const byte *p, int sz, u32 r) {
  const __m128i k4 = _mm_set_epi64x((long long)crc_fold[1], (long long)crc_fold[0]);
  const __m128i k1 = _mm_set_epi64x((long long)crc_fold[3], (long long)crc_fold[2]);
  __m128i x0 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128((int)r));
  __m128i x1 = load16(p + 16), x2 = load16(p + 32), x3 = load16(p + 48);
  for (p += 64, sz -= 64; sz >= 64; p += 64, sz -= 64) {
    x0 = fold16(x0, k4, load16(p));
    x1 = fold16(x1, k4, load16(p + 16));
    x2 = fold16(x2, k4, load16(p + 32));
    x3 = fold16(x3, k4, load16(p + 48));
  }
  x0 = fold16(fold16(fold16(x0, k1, x1), k1, x2), k1, x3);
  for (; sz >= 16; p += 16, sz -= 16) x0 = fold16(x0, k1, load16(p));
  byte last[16];
  _mm_storeu_si128(reinterpret_cast<__m128i *>(last), x0);
  return crc_bytes(p, sz, crc_bytes(last, 16, 0));
}
#endif

u32 KELPO_CRC32(const byte *buf, int sz, u32 lcrc) {
  if (!buf) return lcrc;
  if (!init) crc_init();
#ifdef KELPO_CRC_FOLD
  if (crc_fold_ok && sz >= 64) return crc_folded(buf, sz, lcrc);
#endif
  return crc_slice8(buf, sz, lcrc);
}

// Matrices over GF(2): element n is the image of bit n.
static u32 gf2_matrix_times(const u32 *mat, u32 vec) {
  u32 sum = 0;
  for (; vec; vec >>= 1, mat++)
    if (vec & 1) sum ^= *mat;
  return sum;
}

static void gf2_matrix_square(u32 *square, const u32 *mat) {
  for (int n = 0; n < 32; n++) square[n] = gf2_matrix_times(mat, mat[n]);
}

// crc2 XOR (crc1 carried through len2 zero bytes): the operator for 2^k
// zero bytes is squared up from the one for a single zero bit, and applied
// for every set bit k of len2.
u32 KELPO_CombineCRC32(u32 crc1, u32 crc2, u32 len2) {
  if (len2 == 0) return crc1;
  u32 even[32], odd[32];
  odd[0] = 0xEDB88320u;
  for (int n = 1; n < 32; n++) odd[n] = 1u << (n - 1);
  gf2_matrix_square(even, odd);
  gf2_matrix_square(odd, even);
  for (;;) {
    gf2_matrix_square(even, odd);
    if (len2 & 1) crc1 = gf2_matrix_times(even, crc1);
    len2 >>= 1;
    if (len2 == 0) break;
    gf2_matrix_square(odd, even);
    if (len2 & 1) crc1 = gf2_matrix_times(odd, crc1);
    len2 >>= 1;
    if (len2 == 0) break;
  }
  return crc1 ^ crc2;
}

// ---------------------------------------------------------------------------
// Wildcard patterns
// ---------------------------------------------------------------------------

int KELPO_CharEq(int i, int j) {
  if (i >= 'A' && i <= 'Z') i += 0x20;
  if (j >= 'A' && j <= 'Z') j += 0x20;
  return i == j ? 1 : 0;
}

static int chr(const char *s) { return (unsigned char)*s; }

// "?" is any byte and "*" any run of bytes, "/" included; a run of stars
// that ends the pattern needs at least one byte of the name ("a*" does not
// match "a"). Star runs in the middle may match nothing.
//
// Greedy scan with one saved star: when a literal fails, only the most
// recent star takes one more byte. A later star's match cannot be helped by
// an earlier star taking more, so this gives the results of full recursive
// backtracking in O(pattern x name) steps instead of exponential time on
// patterns such as "*a*a*a*a*b". A star still unread when the name runs out
// fails the match, which is the rule for final stars.
int KELPO_Match(const char *s0, const char *s1) {
  const char *p = s0, *n = s1;
  const char *star_p = nullptr, *star_n = nullptr;
  while (*n) {
    if (*p == '*') {
      star_p = ++p;
      star_n = n;
      continue;
    }
    if (*p && (*p == '?' || KELPO_CharEq(chr(p), chr(n)))) {
      p++;
      n++;
      continue;
    }
    if (!star_p) return 0;
    p = star_p;
    n = ++star_n;
  }
  return *p == 0 ? 1 : 0;
}

// Skips every "/" at the start of s.
static const char *skip_slashes(const char *s) {
  while (*s == '/') s++;
  return s;
}

// Whether KELPO_Match(r, n + i) holds for some tail start i < limit (r not
// empty, limit at least 1), in one greedy scan: r is matched as if a star
// stood before it whose run may not reach byte `limit`. As in KELPO_Match,
// once r's own first star is reached the tail found so far serves: a later
// one would only leave that star less of the name.
static int match_tail(const char *r, const char *n, size_t limit) {
  const char *p = r, *start = n, *star_p = r, *star_n = n;
  bool leading = true;  // the saved star is the one before r
  while (*n) {
    if (*p == '*') {
      star_p = ++p;
      star_n = n;
      leading = false;
      continue;
    }
    if (*p && (*p == '?' || KELPO_CharEq(chr(p), chr(n)))) {
      p++;
      n++;
      continue;
    }
    if (leading && (size_t)(star_n + 1 - start) >= limit) return 0;
    p = star_p;
    n = ++star_n;
  }
  return *p == 0 ? 1 : 0;
}

// The richer language of the shell's pattern commands: "\\" escapes, "**"
// crosses "/", "*" stops at "/", runs of "/" merge. Whatever follows the
// first star is matched by KELPO_Match. Each star is one scan, not a
// KELPO_Match per byte of the name, so a match costs O(pattern x name) and
// a hostile pattern cannot stall a walk over a large tree.
int KELPO_Match2(const char *s0, const char *s1) {
  const char *p = s0, *n = s1;
  while (*p && *n) {
    if (*p == '\\') {
      if (!KELPO_CharEq(chr(p + 1), chr(n))) break;
      p += 2;
      n++;
      continue;
    }
    // "**" then r: r against any non-empty tail of the name (any name when
    // r is empty), which is exactly the plain language's "*" before r.
    if (p[0] == '*' && p[1] == '*') return KELPO_Match(p + 1, n);
    if (*p == '*') {
      // The run ends at the component's end: r matches a tail starting
      // before it, or r goes on with "/" past the component's slashes.
      const char *r = p + 1;
      size_t k = std::strcspn(n, "/");
      if (*r == '/')
        return n[k] == '/' ? KELPO_Match(skip_slashes(r), skip_slashes(n + k))
                           : 0;
      if (*r == 0) return n[k] == 0 ? 1 : 0;
      return k > 0 ? match_tail(r, n, k) : 0;
    }
    if (*p == '/' && *n == '/') {
      p = skip_slashes(p);
      n = skip_slashes(n);
      continue;
    }
    if (*p != '?' && !KELPO_CharEq(chr(p), chr(n))) break;
    p++;
    n++;
  }
  return (*p == 0 && *n == 0) ? 1 : 0;
}

int KELPO_MultiMatch(const char *const *ms, const char *s) {
  if (!ms || !ms[0]) return 1;
  for (; *ms; ms++)
    if (KELPO_Match(*ms, s)) return 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Names: comparison and hashes
// ---------------------------------------------------------------------------

// A byte as a signed 8-bit value with A..Z folded to a..z.
static int fold(char c) {
  int v = (signed char)c;
  if (v >= 'A' && v <= 'Z') v += 32;
  return v;
}

int kelpo_stricmp(const char *s0, const char *s1) {
  for (; *s0 && *s1; s0++, s1++) {
    int a = fold(*s0), b = fold(*s1);
    if (a != b) return a > b ? 1 : -1;
  }
  if (!*s0 && !*s1) return 0;
  return *s0 ? 1 : -1;
}

// h = (h >> shift, sign propagating) ^ (h << 3) ^ byte, over folded bytes.
static u32 name_hash(const char *s, size_t len, int shift) {
  u32 h = 0;
  for (size_t i = 0; i < len; i++)
    h = (u32)((int32_t)h >> shift) ^ (h << 3) ^ (u32)fold(s[i]);
  return h;
}

int KELPO_HashName(const char *name) {
  return (int)(name_hash(name, std::strlen(name), 12) & 0xFFF);
}

int kelpo_ShortNameHash(const char *comp, int len) {
  return (int)(name_hash(comp, len > 0 ? (size_t)len : 0, 20) & 0xFFFFF);
}

static const char b36[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// prefix + "~" + four base-36 digits of the hash + extension = 31 bytes.
// The extension is the text from the last dot (not the first byte) when it
// is at most 8 bytes long. A component that already fits is copied as is.
void kelpo_ShortenName(const char *comp, int len, char *obuf) {
  if (len < 0) len = 0;
  if (len <= 31) {
    std::memcpy(obuf, comp, (size_t)len);
    obuf[len] = 0;
    return;
  }
  int ext = 0;
  for (int i = len - 1; i > 0; i--) {
    if (comp[i] == '.') {
      if (len - i <= 8) ext = len - i;
      break;
    }
  }
  int pre = 26 - ext;
  std::memcpy(obuf, comp, (size_t)pre);
  int h = kelpo_ShortNameHash(comp, len);
  char *o = obuf + pre;
  *o++ = '~';
  *o++ = b36[(h / 46656) % 36];
  *o++ = b36[(h / 1296) % 36];
  *o++ = b36[(h / 36) % 36];
  *o++ = b36[h % 36];
  std::memcpy(o, comp + len - ext, (size_t)ext);
  o[ext] = 0;
}

// ---------------------------------------------------------------------------
// Names for display
// ---------------------------------------------------------------------------
//
// Names come from images other people made, so a listing must not hand the
// terminal a control sequence (a new title, a cleared screen, a carriage
// return that overwrites a row). The escapes are plain ASCII and a backslash
// is not doubled: the shown text is for reading, not for parsing back.

// Length of the well-formed UTF-8 sequence that starts at s[i] (2 to 4
// bytes, as Unicode's table of well-formed byte sequences allows: no
// overlong forms, no surrogates, nothing past U+10FFFF), or 0.
static size_t utf8_len(std::string_view s, size_t i) {
  unsigned char b = (unsigned char)s[i];
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return 0;  // a continuation byte, C0, C1 or F5..FF cannot lead
  }
  if (s.size() - i < n) return 0;
  unsigned char b1 = (unsigned char)s[i + 1];
  if (b1 < lo || b1 > hi) return 0;
  for (size_t k = 2; k < n; k++)
    if (((unsigned char)s[i + k] & 0xC0) != 0x80) return 0;
  return n;
}

static void shown_byte(std::string &out, unsigned char b) {
  static const char hex[] = "0123456789abcdef";
  const char esc[4] = {'\\', 'x', hex[b >> 4], hex[b & 15]};
  out.append(esc, 4);
}

std::string kelpo_Shown(std::string_view s) noexcept {
  try {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
      unsigned char b = (unsigned char)s[i];
      if (b == '\t' || b == '\r' || b == '\n') {
        out += '\\';
        out += b == '\t' ? 't' : b == '\r' ? 'r' : 'n';
        i++;
      } else if (b < 0x20 || b == 0x7F) {
        shown_byte(out, b);
        i++;
      } else if (b < 0x80) {
        out += (char)b;
        i++;
      } else if (size_t n = utf8_len(s, i); n == 0) {
        shown_byte(out, b);
        i++;
      } else if (b == 0xC2 && (unsigned char)s[i + 1] <= 0x9F) {
        // A C1 control (U+0080..U+009F): well-formed, but terminals act on
        // it (0x9B is a one-byte CSI), so it is escaped byte by byte too.
        shown_byte(out, b);
        shown_byte(out, (unsigned char)s[i + 1]);
        i += 2;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
    }
    return out;
  } catch (...) {  // only std::bad_alloc can come here
    return std::string();
  }
}

// ---------------------------------------------------------------------------
// Zero padding
// ---------------------------------------------------------------------------

int KELPO_WritePad(FILE *fd, int sz) {
  // In large pieces: the image stream is unbuffered, one call per piece.
  static const byte zeros[65536] = {};
  if (sz <= 0) return 0;
  if (!fd) return -1;
  while (sz >= (int)sizeof zeros) {
    if (std::fwrite(zeros, 1, sizeof zeros, fd) != sizeof zeros) return -1;
    sz -= (int)sizeof zeros;
  }
  if (sz > 0 && std::fwrite(zeros, 1, (size_t)sz, fd) != (size_t)sz) return -1;
  // Some streams (glibc's cookie streams) count a failed write as taken and
  // only raise the error flag.
  return std::ferror(fd) ? -1 : 0;
}

// ---------------------------------------------------------------------------
// date_time: twelve 31-day months a year, counted from 1980
// ---------------------------------------------------------------------------

// Unsigned 32-bit arithmetic throughout, as the field is stored.
u32 kelpo_PackTime(int year, int month, int day, int hour, int minute,
                   int second) {
  return (u32)(year - 1980) * 32140800u + (u32)month * 2678400u +
         (u32)day * 86400u + (u32)hour * 3600u + (u32)minute * 60u +
         (u32)second;
}

// day is the raw 0..30 value: 0 stands for the last day of the previous
// month, which the conversion to host time resolves.
kelpo_TimeFields kelpo_UnpackTime(u32 t) {
  kelpo_TimeFields f;
  f.year = 1980 + (int)(t / 32140800u);
  f.month = (int)((t / 2678400u) % 12);
  f.day = (int)((t / 86400u) % 31);
  f.hour = (int)((t / 3600u) % 24);
  f.minute = (int)((t / 60u) % 60);
  f.second = (int)(t % 60);
  return f;
}

int kelpo_AboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  close(fd);
  errno = err;
  return moved;
}
