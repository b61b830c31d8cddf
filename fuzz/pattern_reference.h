// Plain reference matchers for the two pattern languages, written from
// their rules rather than for speed, so that the pattern fuzzer
// (fuzz/pattern_fuzz.cc) and the tests can hold KELPO_Match and
// KELPO_Match2 to them. Letters compare without case (KELPO_CharEq).
//
// The plain language (KELPO_Match): "?" is any byte, "*" any run of bytes,
// "/" included. A star may take nothing or one more byte; once the name is
// used up, what is left of the pattern must be nothing, so a final star
// takes at least a byte and only the empty pattern matches the empty name.
// Memoized over (pattern position, name position): O(pattern x name).
//
// The shell's language (KELPO_Match2), up to its first star: "\" makes the
// next byte ordinary, "?" is any byte, a run of "/" matches a run of "/".
// Then, with r the rest of the pattern after the star:
//   "**" r: r in the plain language against some non-empty tail of the
//           name; any name when r is empty;
//   "*"  r: r in the plain language against a tail starting within the
//           current component; at the component's "/", only an r that
//           begins with "/" goes on, its slashes and the name's skipped;
//           a final "*" takes the rest of a component that is the last.
#ifndef KELPO_FUZZ_PATTERN_REFERENCE_H
#define KELPO_FUZZ_PATTERN_REFERENCE_H

#include <string>
#include <string_view>
#include <vector>

#include "kelpo.h"

namespace kelpo_ref {

class PlainMatcher {
 public:
  PlainMatcher(std::string_view p, std::string_view n)
      : p_(p), n_(n), memo_((p.size() + 1) * (n.size() + 1), -1) {}

  // The plain pattern from p[i] against the name from n[j].
  bool At(size_t i, size_t j) {
    signed char &m = memo_[i * (n_.size() + 1) + j];
    if (m < 0) m = Compute(i, j) ? 1 : 0;
    return m == 1;
  }

 private:
  bool Compute(size_t i, size_t j) {
    if (i == p_.size() || j == n_.size())
      return i == p_.size() && j == n_.size();
    if (p_[i] == '*') return At(i + 1, j) || StarTakesOne(i, j + 1);
    if (p_[i] == '?' || Same(p_[i], n_[j])) return At(i + 1, j + 1);
    return false;
  }
  // The star at p[i] has taken the name up to n[j].
  bool StarTakesOne(size_t i, size_t j) {
    return j == n_.size() ? i + 1 == p_.size() : At(i, j);
  }
  static bool Same(char a, char b) {
    return KELPO_CharEq(static_cast<unsigned char>(a),
                        static_cast<unsigned char>(b)) == 1;
  }

  std::string_view p_, n_;
  std::vector<signed char> memo_;
};

inline bool Match(std::string_view p, std::string_view n) {
  return PlainMatcher(p, n).At(0, 0);
}

inline bool Match2(std::string_view p, std::string_view n) {
  auto same = [](char a, char b) {
    return KELPO_CharEq(static_cast<unsigned char>(a),
                        static_cast<unsigned char>(b)) == 1;
  };
  auto slashes = [](std::string_view s, size_t i) {
    while (i < s.size() && s[i] == '/') i++;
    return i;
  };
  size_t i = 0, j = 0;
  while (i < p.size() && j < n.size()) {
    if (p[i] == '\\') {
      if (i + 1 == p.size() || !same(p[i + 1], n[j])) return false;
      i += 2;
      j++;
    } else if (p[i] == '*') {
      bool cross = i + 1 < p.size() && p[i + 1] == '*';
      size_t r = i + (cross ? 2 : 1);
      PlainMatcher rest(p, n);
      for (size_t k = j; k < n.size(); k++) {
        if (!cross && n[k] == '/') {
          if (r == p.size() || p[r] != '/') return false;
          return rest.At(slashes(p, r), slashes(n, k));
        }
        if (rest.At(r, k)) return true;
      }
      return r == p.size();
    } else if (p[i] == '/' && n[j] == '/') {
      i = slashes(p, i);
      j = slashes(n, j);
    } else if (p[i] == '?' || same(p[i], n[j])) {
      i++;
      j++;
    } else {
      return false;
    }
  }
  return i == p.size() && j == n.size();
}

}  // namespace kelpo_ref

#endif
