// The shell's scratch ring and its tokenizer. The ring is one 262144-byte
// heap buffer, obtained on first use and never released; kralloc hands out
// blocks from it cyclically (kralloc_pos always a multiple of 4), so a line
// of n tokens costs 512 + 256 * n bytes and no heap allocation. Tokens stay
// valid until the ring wraps around to them again, which is far longer than
// one command runs. One token reader (ReadToken) serves ksplit and
// klsh_Words, completion's view of a line; the quoting at the end is its
// inverse, so that what completion inserts reads back as the name.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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

// One token beginning at line[pos] (not a separator): each of its bytes goes
// to put, which returns false to stop early. Returns the position after the
// token (past a closing quote), or npos when put stopped. *closed tells
// whether a quoted token met its closing quote.
template <typename Put>
size_t ReadToken(std::string_view line, size_t pos, Put put,
                 bool *closed = nullptr) {
  auto at = [&](size_t i) -> unsigned char {
    return i < line.size() ? static_cast<unsigned char>(line[i]) : 0;
  };
  if (closed) *closed = false;
  if (at(pos) == '"') {
    for (pos++; pos < line.size() && at(pos) != '"'; pos++)
      if (!put(at(pos))) return std::string_view::npos;
    if (pos < line.size()) {
      pos++;
      if (closed) *closed = true;
    }
    return pos;
  }
  for (; pos < line.size() && !IsSeparator(at(pos)); pos++) {
    if (at(pos) == '\\' && at(pos + 1) == ' ') pos++;  // backslash-blank
    if (!put(at(pos))) return std::string_view::npos;
  }
  return pos;
}

size_t SkipSeparators(std::string_view line, size_t pos) {
  while (pos < line.size() && IsSeparator(static_cast<unsigned char>(line[pos])))
    pos++;
  return pos;
}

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
  std::string_view text(line ? line : "");
  char **arr = static_cast<char **>(kralloc((kMaxTokens + 1) * sizeof(char *)));
  if (!arr) {
    std::printf("Out of memory\n");
    return nullptr;
  }
  std::memset(arr, 0, (kMaxTokens + 1) * sizeof(char *));
  int n = 0;
  for (size_t pos = SkipSeparators(text, 0); pos < text.size();
       pos = SkipSeparators(text, pos)) {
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
    pos = ReadToken(text, pos, [&](unsigned char c) {
      if (len == kTokenSize - 1) return false;
      tok[len++] = static_cast<char>(c);
      return true;
    });
    if (pos == std::string_view::npos) {
      std::printf("Line refused: a token is longer than %d bytes\n",
                  kTokenSize - 1);
      return nullptr;
    }
    tok[len] = '\0';
  }
  return arr;
}

namespace {
// Calls at(pos, c) for each separator byte that stands outside the words
// (so outside quotes) until it returns false; false then, else true.
template <typename At>
bool EachSeparator(std::string_view line, At at) {
  for (size_t pos = 0; pos < line.size();) {
    unsigned char c = static_cast<unsigned char>(line[pos]);
    if (!IsSeparator(c)) {
      pos = ReadToken(line, pos, [](unsigned char) { return true; });
      continue;
    }
    if (!at(pos, c)) return false;
    pos++;
  }
  return true;
}
}  // namespace

bool klsh_LooseHighBytes(std::string_view line) {
  return !EachSeparator(line, [](size_t, unsigned char c) { return c < 0x80; });
}

std::vector<std::string_view> klsh_PastedLines(std::string_view line) {
  std::vector<std::string_view> lines;
  size_t from = 0;
  EachSeparator(line, [&](size_t pos, unsigned char c) {
    if (c == '\n' || c == '\r') {
      lines.push_back(line.substr(from, pos - from));
      from = pos + 1;
    }
    return true;
  });
  lines.push_back(line.substr(from));
  return lines;
}

std::vector<klsh_Word> klsh_Words(std::string_view line) {
  std::vector<klsh_Word> words;
  for (size_t pos = SkipSeparators(line, 0); pos < line.size();
       pos = SkipSeparators(line, pos)) {
    klsh_Word w;
    w.start = pos;
    w.quoted = line[pos] == '"';
    pos = ReadToken(
        line, pos,
        [&](unsigned char c) {
          w.text.push_back(static_cast<char>(c));
          return true;
        },
        &w.closed);
    w.end = pos;
    words.push_back(std::move(w));
  }
  return words;
}

// --- quoting ------------------------------------------------------------------
// The inverse of ReadToken, for completion. Unquoted, a blank is written
// backslash-blank and every other byte as it is; a backslash before a blank
// then becomes two backslashes and the blank, of which ReadToken keeps the
// first and reads the second as the escape. That form cannot hold the other
// separators, nor a leading quote (which would open quoting), nor a final
// backslash: Readline puts a blank after a completed name, and the two
// would read as an escaped blank. Such a word goes in double quotes, which
// hold anything but a quote. A word with a quote and a separator other than
// the blank, or a final backslash, has no form at all, as there is no
// escape inside quotes. For the pattern commands the pattern escapes
// come first, so that "*", "?" and backslashes in a name match only
// themselves; an escaped leading quote can then be typed unquoted.

bool klsh_Unquotable(std::string_view word) {
  if (word.empty() || word[0] == '"' || word.back() == '\\') return false;
  for (char c : word) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u != ' ' && IsSeparator(u)) return false;
  }
  return true;
}

std::string klsh_Unquoted(std::string_view word) {
  std::string out;
  for (char c : word) {
    if (c == ' ') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string klsh_PatternEscape(std::string_view name, bool leading) {
  std::string out;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    if (c == '\\' || c == '*' || c == '?' || (leading && i == 0 && c == '"'))
      out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string klsh_PatternUnescape(std::string_view pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); i++) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) i++;
    out.push_back(pattern[i]);
  }
  return out;
}

bool klsh_QuoteWord(std::string_view name, bool pattern, std::string *out) {
  std::string word =
      pattern ? klsh_PatternEscape(name, true) : std::string(name);
  if (klsh_Unquotable(word)) {
    *out = klsh_Unquoted(word);
    return true;
  }
  if (word.find('"') != std::string::npos) return false;
  *out = "\"" + word + "\"";
  return true;
}
