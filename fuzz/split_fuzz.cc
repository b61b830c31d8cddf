// libFuzzer target for the shell's reading of a line: the input is one line
// (cut at a NUL, which no line Readline gives can hold). It must hold that
//   - ksplit gives the words klsh_Words finds, or refuses the line exactly
//     when there are more than 127 of them or one is longer than 255 bytes;
//   - the words lie in order, only separators between and around them, a
//     quoted one holds no quote and an unquoted one no separator but the
//     escaped blank, and each, taken alone, reads back as itself;
//   - each word's completion form (klsh_QuoteWord, as a path and as a
//     pattern) reads back as the word, alone and all of them on one line,
//     and is refused only where the quoting rules give no form;
//   - klsh_LooseHighBytes tells whether a byte above 0x7F stands outside
//     the quoted words;
//   - klsh_PastedLines cuts at exactly the line ends outside the quoted
//     words, and the pieces' words are the line's;
//   - the image paths joined from the words (klsh_ImageJoin,
//     klsh_ArgImagePath) are the words after one "/", or empty, after one
//     line, when longer than the library takes.
// A broken rule aborts with the line in hex.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kelpo.h"
#include "kelposh.h"

namespace {

std::string_view line_now;

[[noreturn]] void Fail(const char *what, std::string_view detail = {}) {
  std::fflush(stdout);
  std::fprintf(stderr, "split_fuzz: %s", what);
  if (!detail.empty())
    std::fprintf(stderr, " [%.*s]", static_cast<int>(detail.size()), detail.data());
  std::fprintf(stderr, "\nline:\n");
  for (unsigned char c : line_now) std::fprintf(stderr, "%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

void Check(bool ok, const char *what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

bool Separator(unsigned char c) { return (c >= 0x01 && c <= 0x20) || c >= 0x80; }

std::vector<std::string> Texts(const std::vector<klsh_Word> &ws) {
  std::vector<std::string> v;
  for (const klsh_Word &w : ws) v.push_back(w.text);
  return v;
}

// What ksplit gives, or false when it refused the line (its line of
// explanation goes to stdout, which is /dev/null here).
bool Split(const std::string &line, std::vector<std::string> *out) {
  char **a = ksplit(line.c_str());
  if (!a) return false;
  out->clear();
  for (; *a; a++) out->push_back(*a);
  return true;
}

void CheckWords(std::string_view line, const std::vector<klsh_Word> &ws) {
  size_t at = 0;
  for (const klsh_Word &w : ws) {
    Check(w.start >= at && w.end > w.start && w.end <= line.size(), "word span");
    for (size_t k = at; k < w.start; k++)
      Check(Separator(static_cast<unsigned char>(line[k])), "a byte lost between words");
    Check(w.quoted == (line[w.start] == '"'), "quoted flag");
    if (w.quoted) {
      Check(w.text.find('"') == std::string::npos, "a quote in a quoted word", w.text);
      Check(w.closed == (w.end - w.start >= 2 && line[w.end - 1] == '"'), "closed flag");
      Check(w.closed || w.end == line.size(), "an open quote before the line's end");
      Check(w.text == line.substr(w.start + 1, w.end - w.start - 1 - w.closed),
            "quoted text", w.text);
    } else {
      Check(!w.closed, "closed flag of an unquoted word");
      for (unsigned char c : w.text)
        Check(c == ' ' || !Separator(c), "a separator in an unquoted word", w.text);
    }
    // Taken alone, the word reads back as itself.
    std::vector<klsh_Word> alone = klsh_Words(line.substr(w.start, w.end - w.start));
    Check(alone.size() == 1 && alone[0].text == w.text, "word read alone", w.text);
    at = w.end;
  }
  for (size_t k = at; k < line.size(); k++)
    Check(Separator(static_cast<unsigned char>(line[k])), "a byte lost after the words");
}

// A word that has no form as a path: a leading quote, or a quote together
// with a separator other than the blank or a final backslash (no escape
// inside quotes, and a blank after a final backslash would be escaped).
bool NoForm(std::string_view w) {
  if (!w.empty() && w[0] == '"') return true;
  if (w.find('"') == std::string_view::npos) return false;
  if (w.back() == '\\') return true;
  for (unsigned char c : w)
    if (c != ' ' && Separator(c)) return true;
  return false;
}

void CheckQuoting(const std::vector<klsh_Word> &ws) {
  std::string all;
  std::vector<std::string> want;
  for (const klsh_Word &w : ws) {
    if (w.text.size() > 255) continue;
    std::string form, pform;
    bool ok = klsh_QuoteWord(w.text, false, &form);
    Check(ok == !NoForm(w.text), "klsh_QuoteWord refused or took", w.text);
    std::vector<std::string> back;
    if (ok) {
      Check(Split(form, &back) && back == std::vector<std::string>{w.text},
            "path form does not read back", form);
      all += form + " ";
      want.push_back(w.text);
    }
    std::string esc = klsh_PatternEscape(w.text, true);
    if (klsh_QuoteWord(w.text, true, &pform)) {
      Check(esc.size() <= 255 || !Split(pform, &back), "long pattern form split");
      if (esc.size() > 255) continue;
      Check(Split(pform, &back) && back.size() == 1, "pattern form not one word", pform);
      Check(klsh_PatternUnescape(back[0]) == w.text, "pattern form reads back", pform);
      Check(KELPO_Match2(back[0].c_str(), w.text.c_str()) == 1,
            "pattern form does not match", pform);
    } else {
      Check(NoForm(esc), "pattern form refused", w.text);
    }
  }
  std::vector<std::string> back;
  if (want.size() <= 127)
    Check(Split(all, &back) && back == want, "the forms on one line", all);
}

bool InQuotedWord(const std::vector<klsh_Word> &ws, size_t pos) {
  for (const klsh_Word &w : ws)
    if (w.quoted && pos >= w.start && pos < w.end) return true;
  return false;
}

void CheckHighBytesAndPaste(std::string_view line, const std::vector<klsh_Word> &ws) {
  bool loose = false;
  std::vector<size_t> ends;
  for (size_t k = 0; k < line.size(); k++) {
    unsigned char c = static_cast<unsigned char>(line[k]);
    if (InQuotedWord(ws, k)) continue;
    if (c >= 0x80) loose = true;
    if (c == '\n' || c == '\r') ends.push_back(k);
  }
  Check(klsh_LooseHighBytes(line) == loose, "klsh_LooseHighBytes");
  std::vector<std::string_view> pieces = klsh_PastedLines(line);
  Check(pieces.size() == ends.size() + 1, "klsh_PastedLines: number of lines");
  std::vector<std::string> words;
  size_t from = 0;
  for (size_t i = 0; i < pieces.size(); i++) {
    size_t to = i < ends.size() ? ends[i] : line.size();
    Check(pieces[i].data() == line.data() + from && pieces[i].size() == to - from,
          "klsh_PastedLines: a line's bounds");
    for (const klsh_Word &w : klsh_Words(pieces[i])) words.push_back(w.text);
    from = to + 1;
  }
  Check(words == Texts(ws), "klsh_PastedLines: the lines' words");
}

void CheckJoins(const std::vector<klsh_Word> &ws) {
  if (ws.empty() || ws[0].text.size() > 254) return;
  // The first word as the image directory, the rest as what is typed.
  std::string dir = "/" + ws[0].text;
  std::strcpy(klsh_vpwd, dir.c_str());
  for (size_t i = 1; i < ws.size() && i < 16; i++) {
    const std::string &rel = ws[i].text;
    std::string joined = dir + (dir.back() == '/' ? "" : "/") + rel;
    bool fits = joined.size() <= kKlshImagePathMax;
    std::string got = klsh_ImageJoin(dir, rel);
    Check(got == (fits ? joined : ""), "klsh_ImageJoin", rel);
    std::string arg = rel[0] == '/' ? rel : joined;
    fits = arg.size() <= kKlshImagePathMax;
    std::fflush(stdout);
    off_t before = lseek(1, 0, SEEK_CUR);
    got = klsh_ArgImagePath(rel.c_str());
    std::fflush(stdout);
    Check(got == (fits ? arg : ""), "klsh_ArgImagePath", rel);
    // A line of explanation when refused, nothing otherwise.
    Check((lseek(1, 0, SEEK_CUR) > before) == !fits, "klsh_ArgImagePath's line", rel);
  }
  std::strcpy(klsh_vpwd, "/");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Standard output goes to a scratch file, emptied for every input, so
  // that the refusals' lines can be seen without filling the log.
  std::fflush(stdout);
  if (FILE *scratch = std::tmpfile()) dup2(fileno(scratch), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string line(reinterpret_cast<const char *>(data), size);
  line = line.substr(0, line.find('\0'));
  line_now = line;
  std::fflush(stdout);
  if (ftruncate(1, 0) == 0) lseek(1, 0, SEEK_SET);
  std::vector<klsh_Word> ws = klsh_Words(line);
  CheckWords(line, ws);
  bool fits = ws.size() <= 127;
  for (const klsh_Word &w : ws) fits = fits && w.text.size() <= 255;
  std::vector<std::string> toks;
  Check(Split(line, &toks) == fits, fits ? "ksplit refused" : "ksplit took");
  if (fits) Check(toks == Texts(ws), "ksplit and klsh_Words differ");
  CheckQuoting(ws);
  CheckHighBytesAndPaste(line, ws);
  CheckJoins(ws);
  return 0;
}
