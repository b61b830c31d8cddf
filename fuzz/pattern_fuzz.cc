// libFuzzer target for the name patterns: the input is a pattern, a NUL
// and a name (the name ends at a further NUL; both are cut to the lengths
// the shell can hand the matchers, a 255-byte token and a 1023-byte
// relative path). KELPO_Match and KELPO_Match2 must give what the plain
// reference matchers (pattern_reference.h) give, KELPO_MultiMatch of the
// one pattern what KELPO_Match gives, and the pattern completion types
// for the name (klsh_PatternEscape) must match the name and read back as
// it (klsh_PatternUnescape). A difference aborts, naming both inputs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kelpo.h"
#include "kelposh.h"
#include "pattern_reference.h"

namespace {

constexpr size_t kMaxPattern = 255;
constexpr size_t kMaxName = 1023;

std::string Shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    char hex[8];
    if (c >= 0x21 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

[[noreturn]] void Fail(const char *what, std::string_view p,
                       std::string_view n, int got, int want) {
  std::fprintf(stderr, "pattern_fuzz: %s: pattern '%s' name '%s': %d, not %d\n",
               what, Shown(p).c_str(), Shown(n).c_str(), got, want);
  std::abort();
}

void Expect(const char *what, std::string_view p, std::string_view n, int got,
            bool want) {
  if (got != (want ? 1 : 0)) Fail(what, p, n, got, want ? 1 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view in(reinterpret_cast<const char *>(data), size);
  size_t cut = in.find('\0');
  std::string p(in.substr(0, cut));
  std::string n(cut == std::string_view::npos ? "" : in.substr(cut + 1));
  n = n.substr(0, n.find('\0'));
  if (p.size() > kMaxPattern) p.resize(kMaxPattern);
  if (n.size() > kMaxName) n.resize(kMaxName);

  Expect("KELPO_Match", p, n, KELPO_Match(p.c_str(), n.c_str()),
         kelpo_ref::Match(p, n));
  Expect("KELPO_Match2", p, n, KELPO_Match2(p.c_str(), n.c_str()),
         kelpo_ref::Match2(p, n));
  const char *one[] = {p.c_str(), nullptr};
  Expect("KELPO_MultiMatch", p, n, KELPO_MultiMatch(one, n.c_str()),
         KELPO_Match(p.c_str(), n.c_str()) == 1);

  // The pattern that stands for the name alone, with and without the
  // escape of a leading quote.
  for (bool leading : {false, true}) {
    std::string e = klsh_PatternEscape(n, leading);
    if (klsh_PatternUnescape(e) != n) Fail("klsh_PatternUnescape", e, n, 0, 1);
    Expect("escaped name", e, n, KELPO_Match2(e.c_str(), n.c_str()), true);
    Expect("escaped name against the pattern", e, p,
           KELPO_Match2(e.c_str(), p.c_str()), kelpo_ref::Match2(e, p));
  }
  return 0;
}
