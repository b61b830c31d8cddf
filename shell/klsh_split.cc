// The shell's scratch ring and its tokenizer. The ring is one 262144-byte
// heap buffer, obtained on first use and never released; kralloc hands out
// blocks from it cyclically (kralloc_pos always a multiple of 4), so a line
// of n tokens costs 512 + 256 * n bytes and no heap allocation. Tokens stay
// valid until the ring wraps around to them again, which is far longer than
// one command runs.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelpo.h"
#include "kelposh.h"

namespace {

constexpr int kRingSize = 262144;
constexpr int kMaxTokens = 127;  // the array has one more slot for the null
constexpr int kTokenSize = 256;  // 255 bytes and the NUL

char *kralloc_buf;
int kralloc_pos;

// Outside quotes every control byte, the blank and every byte of 0x80 and
// above separate tokens (so non-ASCII text is dropped, not kept).
bool IsSeparator(unsigned char c) { return (c >= 0x01 && c <= 0x20) || c >= 0x80; }

}  // namespace

void *kralloc(int size) {
  if (size < 0 || size > kRingSize) return nullptr;
  if (!kralloc_buf) {
    kralloc_buf = static_cast<char *>(std::malloc(kRingSize));
    if (!kralloc_buf) return nullptr;
  }
  if (kralloc_pos + size > kRingSize) kralloc_pos = 0;
  char *p = kralloc_buf + kralloc_pos;
  kralloc_pos = (kralloc_pos + size + 3) & ~3;
  return p;
}

void *kalloc(int size) {
  if (size < 0) return nullptr;
  return std::calloc(1, size > 0 ? static_cast<size_t>(size) : 1);
}

// Cutting a token or dropping tokens would make the command act on another
// name than the one typed, so such a line is refused whole.
char **ksplit(const char *line) {
  if (!line) line = "";
  char **arr = static_cast<char **>(kralloc((kMaxTokens + 1) * sizeof(char *)));
  if (!arr) {
    std::printf("Out of memory\n");
    return nullptr;
  }
  std::memset(arr, 0, (kMaxTokens + 1) * sizeof(char *));
  const unsigned char *s = reinterpret_cast<const unsigned char *>(line);
  int n = 0;
  for (;;) {
    while (*s && IsSeparator(*s)) s++;
    if (!*s) break;
    if (n == kMaxTokens) {
      std::printf("Line refused: more than %d tokens\n", kMaxTokens);
      return nullptr;
    }
    char *tok = static_cast<char *>(kralloc(kTokenSize));
    if (!tok) {
      std::printf("Out of memory\n");
      return nullptr;
    }
    arr[n++] = tok;
    int len = 0;
    auto put = [&](unsigned char c) {
      if (len == kTokenSize - 1) return false;
      tok[len++] = static_cast<char>(c);
      return true;
    };
    bool ok = true;
    if (*s == '"') {
      s++;
      while (*s && *s != '"' && (ok = put(*s))) s++;
      if (ok && *s == '"') s++;
    } else {
      while (*s && !IsSeparator(*s)) {
        if (s[0] == '\\' && s[1] == ' ') s++;  // backslash-blank: a blank
        if (!(ok = put(*s))) break;
        s++;
      }
    }
    if (!ok) {
      std::printf("Line refused: a token is longer than %d bytes\n",
                  kTokenSize - 1);
      return nullptr;
    }
    tok[len] = '\0';
  }
  return arr;
}
