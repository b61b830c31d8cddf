// libFuzzer target for the displayed form of names (kelpo_Shown): the input
// is a name, any bytes. Its shown form must equal that of a reference
// written from the README's rules (UTF-8 decoded to code points here, where
// the library checks byte ranges), hold no control byte, be valid UTF-8
// with no C1 control, be at most four bytes per byte of the name, and read
// back as the name when the name holds no backslash (the one byte shown
// as itself that an escape also begins with). A difference aborts.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelpo.h"

namespace {

// The code point of the well-formed UTF-8 sequence at s[i] and its length,
// or length 0: the lead byte gives the length, every further byte must be
// a continuation, and the value must need that length (no overlong form),
// lie outside the surrogates and not pass U+10FFFF.
size_t DecodeUtf8(std::string_view s, size_t i, unsigned *cp) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  size_t len;
  unsigned v, least;
  if ((b & 0xE0) == 0xC0) {
    len = 2, v = b & 0x1F, least = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, v = b & 0x0F, least = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, v = b & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (size_t k = 1; k < len; k++) {
    unsigned char c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  if (v < least || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0;
  *cp = v;
  return len;
}

void Hex(std::string &out, unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", b);
  out += buf;
}

std::string Reference(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    unsigned cp = 0;
    size_t len = b >= 0x80 ? DecodeUtf8(s, i, &cp) : 1;
    if (b == '\t') {
      out += "\\t";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b < 0x20 || b == 0x7F || len == 0) {
      Hex(out, b);
      len = 1;
    } else if (cp >= 0x80 && cp <= 0x9F) {
      for (size_t k = 0; k < len; k++) Hex(out, static_cast<unsigned char>(s[i + k]));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// The escapes undone: \t \r \n and \xHH (lower-case hex); any other
// backslash stands for itself.
std::string ReadBack(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char e = s[i + 1];
      if (e == 't' || e == 'r' || e == 'n') {
        out += e == 't' ? '\t' : e == 'r' ? '\r' : '\n';
        i++;
        continue;
      }
      if (e == 'x' && i + 3 < s.size() && hex(s[i + 2]) >= 0 && hex(s[i + 3]) >= 0) {
        out += static_cast<char>(hex(s[i + 2]) * 16 + hex(s[i + 3]));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

[[noreturn]] void Fail(const char *what, std::string_view name,
                       std::string_view shown) {
  std::fprintf(stderr, "shown_fuzz: %s (name of %zu bytes):\n", what, name.size());
  for (unsigned char c : name) std::fprintf(stderr, "%02x", c);
  std::fprintf(stderr, "\nshown as %zu bytes:\n", shown.size());
  for (unsigned char c : shown) std::fprintf(stderr, "%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view name(reinterpret_cast<const char *>(data), size);
  std::string shown = kelpo_Shown(name);
  if (shown != Reference(name)) Fail("differs from the reference", name, shown);
  if (shown.empty() != name.empty()) Fail("empty", name, shown);
  if (shown.size() > 4 * name.size()) Fail("longer than 4 bytes a byte", name, shown);
  for (size_t i = 0; i < shown.size();) {
    unsigned char b = static_cast<unsigned char>(shown[i]);
    if (b < 0x20 || b == 0x7F) Fail("a control byte", name, shown);
    if (b < 0x80) {
      i++;
      continue;
    }
    unsigned cp = 0;
    size_t len = DecodeUtf8(shown, i, &cp);
    if (len == 0) Fail("not UTF-8", name, shown);
    if (cp <= 0x9F) Fail("a C1 control", name, shown);
    i += len;
  }
  if (name.find('\\') == std::string_view::npos && ReadBack(shown) != name)
    Fail("does not read back", name, shown);
  return 0;
}
