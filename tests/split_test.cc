// The tokenizer and the scratch ring, called directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelposh.h"

namespace {

std::vector<std::string> Tokens(char **a) {
  std::vector<std::string> v;
  for (; *a; a++) v.push_back(*a);
  return v;
}

struct SplitCase {
  const char *line;
  std::vector<std::string> tokens;
};

TEST(Split, TokenTable) {
  const SplitCase cases[] = {
      {"", {}},
      {" \t \r ", {}},
      {"ls", {"ls"}},
      {"  cd   docs  ", {"cd", "docs"}},
      {"\x01" "a\x1f" "b", {"a", "b"}},  // every control byte separates
      // backslash-blank is a blank inside the token
      {"cd My\\ Dir", {"cd", "My Dir"}},
      {"cd \"My Dir\"", {"cd", "My Dir"}},
      {"a\\ \\ b", {"a  b"}},
      // other backslashes are kept for the pattern commands
      {"rm foo\\*bar.txt", {"rm", "foo\\*bar.txt"}},
      {"a\\", {"a\\"}},
      {"a\\\tb", {"a\\", "b"}},  // backslash before a tab is no escape
      // no escape inside quotes: the backslash is kept, the quote closes
      {"\"a\\\"b", {"a\\", "b"}},
      // a quote inside an unquoted token is an ordinary byte
      {"ab\"cd ef\"", {"ab\"cd", "ef\""}},
      // a closing quote ends the token; what follows starts the next one
      {"\"a b\"c", {"a b", "c"}},
      {"\"\"", {""}},
      {"x \"\" y", {"x", "", "y"}},
      // an unterminated quote runs to the end of the line
      {"import \"my file", {"import", "my file"}},
      {"x \"", {"x", ""}},
      // bytes 0x80-0xFF separate outside quotes, are kept inside
      {"caf\xc3\xa9s", {"caf", "s"}},
      {"\xff\xfe" "ls", {"ls"}},
      {"\"caf\xc3\xa9s\"", {"caf\xc3\xa9s"}},
      {"a\x7f" "b", {"a\x7f" "b"}},
  };
  for (const auto &c : cases) {
    char **a = ksplit(c.line);
    ASSERT_NE(a, nullptr) << c.line;
    EXPECT_EQ(Tokens(a), c.tokens) << "line: " << c.line;
  }
}

TEST(Split, LineIsNotChanged) {
  char line[] = "cd \"My Dir\" a\\ b";
  std::string before = line;
  ASSERT_NE(ksplit(line), nullptr);
  EXPECT_EQ(before, line);
}

TEST(Split, LongestTokenAndMostTokensAreKept) {
  std::string tok(255, 'x');
  for (const std::string &line : {tok, "\"" + tok + "\"", "ls " + tok}) {
    char **a = ksplit(line.c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::string(a[line[0] == 'l' ? 1 : 0]), tok);
  }
  std::string many;
  for (int i = 0; i < 127; i++) many += "t" + std::to_string(i) + " ";
  char **a = ksplit(many.c_str());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Tokens(a).size(), 127u);
  EXPECT_EQ(std::string(a[126]), "t126");
}

// Refusing, not cutting: a shortened name would make a command act on a
// different file than the one typed.
TEST(Split, OverlongTokenOrTooManyTokensRefused) {
  std::string tok(256, 'y');
  std::string many;
  for (int i = 0; i < 128; i++) many += "t ";
  const std::string lines[] = {tok, "rm " + tok, "\"" + tok + "\"",
                               "\"" + tok, std::string(100, 'a') + "\\ " +
                                               std::string(155, 'b'),
                               many};
  for (const std::string &line : lines) {
    testing::internal::CaptureStdout();
    char **a = ksplit(line.c_str());
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(a, nullptr) << line.substr(0, 20);
    // exactly one line of explanation
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  }
  // The tokenizer is still usable afterwards.
  char **a = ksplit("ls x");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Tokens(a), (std::vector<std::string>{"ls", "x"}));
}

// --- quoting for completion -------------------------------------------------

// The one token ksplit reads from the form, or "(not one token)".
std::string ReadBack(const std::string &form) {
  char **a = ksplit(form.c_str());
  if (!a || !a[0] || a[1]) return "(not one token)";
  return a[0];
}

TEST(Quote, NamesReadBackAsThemselves) {
  struct {
    std::string name;
    const char *path_form;  // nullptr: cannot be typed as a path
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"two words", "two\\ words"},
      {"a\\ b", "a\\\\ b"},  // a backslash before a blank
      // a final backslash would escape the blank completion puts after it
      {"end\\", "\"end\\\""},
      {"a\"b\\", nullptr},
      {"a\"b\"", "a\"b\""},    // a quote inside is ordinary
      {"\"lead", nullptr},     // ... but a leading one opens quoting
      {"tab\there", "\"tab\there\""},
      {"caf\xc3\xa9 au lait", "\"caf\xc3\xa9 au lait\""},
      {"\"q\"\tx", nullptr},  // a quote and a tab: no form at all
      {"star*and?", "star*and?"},
      {" ", "\\ "},
  };
  for (const auto &c : cases) {
    std::string form;
    bool ok = klsh_QuoteWord(c.name, false, &form);
    EXPECT_EQ(ok, c.path_form != nullptr) << c.name;
    if (!ok || !c.path_form) continue;
    EXPECT_EQ(form, c.path_form) << c.name;
    // with the blank Readline puts after a completed name
    EXPECT_EQ(ReadBack(form + " "), c.name) << form;
  }
}

// Every byte, at the start, in the middle and at the end of a name: as a
// path the form reads back as the name; as a pattern it matches the name
// and not a name that differs where the byte stands (so "*" and "?" are
// not wildcards). Only a quote together with a separator has no form, and
// a leading quote has none as a path.
TEST(Quote, EveryByteRoundTripsAsPathAndAsPattern) {
  for (int b = 1; b < 256; b++) {
    std::string c(1, static_cast<char>(b));
    for (const std::string &name : {c + "z", "a" + c + "z", "a" + c}) {
      std::string form;
      bool lead_quote = name[0] == '"';
      EXPECT_EQ(klsh_QuoteWord(name, false, &form), !lead_quote) << b;
      if (!lead_quote) {
        EXPECT_EQ(ReadBack(form), name) << b << " " << form;
      }
      ASSERT_TRUE(klsh_QuoteWord(name, true, &form)) << b;
      std::string pat = ReadBack(form);
      EXPECT_EQ(KELPO_Match2(pat.c_str(), name.c_str()), 1) << b << " " << form;
      std::string other = name;
      other[name.find(c)] = b == '#' ? '%' : '#';
      EXPECT_EQ(KELPO_Match2(pat.c_str(), other.c_str()), 0) << b << " " << form;
    }
  }
  std::string form;
  EXPECT_FALSE(klsh_QuoteWord("\"\x80", true, &form));
}

TEST(Words, PositionsAndQuotesAsKsplitReadsThem) {
  auto w = klsh_Words("cd  \"My D\"x  a\\ b \"open");
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[1].text, "My D");
  EXPECT_TRUE(w[1].quoted && w[1].closed);
  EXPECT_EQ(w[1].start, 4u);
  EXPECT_EQ(w[1].end, 10u);
  EXPECT_EQ(w[2].text, "x");  // after a closing quote, a new word
  EXPECT_EQ(w[3].text, "a b");
  EXPECT_EQ(w[4].text, "open");
  EXPECT_TRUE(w[4].quoted && !w[4].closed);
}

TEST(Ring, WrapsWhenRequestDoesNotFitAndKeepsFourByteSteps) {
  // A request of the whole ring wraps to the start (unless already there),
  // which gives the ring's base.
  char *base = static_cast<char *>(kralloc(262144));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(kralloc(4), base);  // did not fit after the whole-ring block
  // A request that ends exactly at the end still fits.
  EXPECT_EQ(kralloc(262140), base + 4);
  EXPECT_EQ(kralloc(1), base);  // now it wraps
  EXPECT_EQ(kralloc(5), base + 4);
  EXPECT_EQ(kralloc(1), base + 12);  // 5 rounded up to 8
}

TEST(Ring, RequestsBeyondTheRingAreRefused) {
  EXPECT_EQ(kralloc(262145), nullptr);
  EXPECT_EQ(kralloc(-1), nullptr);
  EXPECT_NE(kralloc(16), nullptr);
}

TEST(Ring, KallocIsZeroed) {
  unsigned char *p = static_cast<unsigned char *>(kalloc(100));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; i++) EXPECT_EQ(p[i], 0);
  free(p);
  EXPECT_EQ(kalloc(-5), nullptr);
}

}  // namespace
