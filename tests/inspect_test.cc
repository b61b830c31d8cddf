// "check", "cat", "stat" and "info" through the real kelposh binary, on an
// image laid out byte by byte (every kind of stored file) and on images of
// a real host tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e.h"
#include "frag_builder.h"
#include "host_tree.h"
#include "image_fixture.h"
#include "kelpo.h"

namespace {

std::string Str(const std::vector<byte> &v) { return {v.begin(), v.end()}; }

std::string Hex(u32 v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// What one command printed: the text after its echoed line up to the next
// prompt ("<host dir>:" at a line start, or the end).
std::string After(const std::string &out, const std::string &prompt,
                  const std::string &cmd) {
  size_t at = out.find(prompt + cmd + "\n");
  if (at == std::string::npos) return "<not run>";
  at += prompt.size() + cmd.size() + 1;
  size_t end = out.find(prompt, at);
  return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// d/            directory
//   st.bin      stored, 3000 bytes of noise
//   de.txt      deflated, 20000 bytes of text
//   fr.bin      fragmented, F = 4096: deflated, stored, deflated (last short)
//   in.txt      inline, 12 bytes
class Inspect : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);  // inherited by the shell
    tzset();
    image_ = dir_.File("f.img");
    fragfix::ImageBuilder b(image_);
    ASSERT_TRUE(b.ok());
    int d = b.AddDir("d");
    st_ = fragfix::Noise(3000, 3);
    de_ = fragfix::Text(20000, 4);
    fr_ = fragfix::Text(2 * 4096 + 700, 5);
    st_entry_ = b.AddStored("st.bin", st_, d);
    de_entry_ = b.AddDeflated("de.txt", de_, d);
    fragfix::FragOpts o;
    o.frag_size = 4096;
    o.methods = {8, 0, 8};
    frag_ = b.AddFragmented("fr.bin", fr_, o, d);
    in_entry_ = b.AddInline("in.txt", "inline bytes", d);
    builder_bytes_ = b.bytes();
    ASSERT_TRUE(b.Write());
  }

  e2e::RunResult Shell(const std::string &script) {
    return e2e::Run({image_}, {.dir = dir_.path(), .input = script + "quit\n"});
  }
  std::string Prompt() const {
    return std::filesystem::canonical(dir_.path()).string() + ":/> ";
  }
  kfix::Entry EntryOf(int i) const {
    return kfix::DecodeEntry(
        reinterpret_cast<const KELPO_DirEntry_ds *>(builder_bytes_.data() + 64)[i]);
  }
  void Flip(size_t at, byte mask = 0x10) {
    std::vector<byte> img = kfix::ReadFile(image_);
    ASSERT_LT(at, img.size());
    img[at] ^= mask;
    ASSERT_TRUE(kfix::WriteFile(image_, img));
  }

  e2e::TempDir dir_;
  std::string image_;
  std::vector<byte> st_, de_, fr_, builder_bytes_;
  int st_entry_ = -1, de_entry_ = -1, in_entry_ = -1;
  fragfix::FragFile frag_;
};

// ---------------------------------------------------------------------------
// check
// ---------------------------------------------------------------------------

TEST_F(Inspect, CheckFindsOneFlippedByteInEveryKindOfBlock) {
  struct Case {
    const char *what;
    const char *file;       // path check names, relative to the root
    std::function<size_t()> at;  // the byte to flip
    byte mask;
  } cases[] = {
      {"stored contents", "d/st.bin",
       [this] { auto e = EntryOf(st_entry_); return size_t(e.offset + e.csize / 2); }, 0x10},
      {"deflate stream, middle", "d/de.txt",
       [this] { auto e = EntryOf(de_entry_); return size_t(e.offset + e.csize / 2); }, 0x10},
      // The block header: the decoder reports bad code tables itself.
      {"deflate stream, first byte", "d/de.txt",
       [this] { return size_t(EntryOf(de_entry_).offset); }, 0x06},
      {"deflated fragment", "d/fr.bin",
       [this] { auto &r = frag_.recs[0]; return size_t(r.offset + r.csize / 2); }, 0x10},
      // Stored fragments are read without their checksum being looked at.
      {"stored fragment", "d/fr.bin",
       [this] { auto &r = frag_.recs[1]; return size_t(r.offset + 100); }, 0x10},
      // The open already refuses this one; check says so once more, itself.
      {"fragment table", "d/fr.bin",
       [this] { auto e = EntryOf(frag_.entry); return size_t(e.offset + e.csize / 2); }, 0x10},
      // An inline file has no checksum; its length is all that can be wrong.
      {"inline length", "d/in.txt",
       [this] {
         return size_t(64 + 64 * in_entry_ + offsetof(KELPO_DirEntry_ds, method));
       }, 0x80},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Flip(c.at(), c.mask);
    e2e::RunResult r = Shell("check\n");
    EXPECT_EQ(r.status, 0) << r.out;  // damage found is no failed run
    std::string said = After(r.out, Prompt(), "check");
    std::string head = std::string(c.file) + ": damaged: ";
    ASSERT_EQ(said.rfind(head, 0), 0u) << said;
    // One line for the file, then the summary: nothing of the decoder's.
    size_t nl = said.find('\n');
    EXPECT_EQ(said.substr(nl + 1), "Checked 4 files, 1 damaged\n") << said;
  }
}

TEST_F(Inspect, CheckTakesPatternsBelowTheWorkingDirectory) {
  Flip(EntryOf(st_entry_).offset + 5);
  struct {
    const char *script;
    const char *cmd;
    const char *said;
  } cases[] = {
      {"check d/*.txt\n", "check d/*.txt", "Checked 2 files, 0 damaged\n"},
      {"check nothing\n", "check nothing", "Checked 0 files, 0 damaged\n"},
      {"check *.bin\n", "check *.bin", "Checked 0 files, 0 damaged\n"},
  };
  for (const auto &c : cases) {
    e2e::RunResult r = Shell(c.script);
    EXPECT_EQ(After(r.out, Prompt(), c.cmd), c.said) << r.out;
  }
  e2e::RunResult r = Shell("cd d\ncheck *.bin\n");
  EXPECT_NE(r.out.find("st.bin: damaged: CRC-32 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Checked 2 files, 1 damaged\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// A real tree: check passes it, cat gives back every byte
// ---------------------------------------------------------------------------

TEST(InspectTree, CheckPassesASoundImageAndCatGivesBackEveryFile) {
  e2e::TempDir dir;
  std::string src = dir.File("src");
  hosttree::CopyTree("/usr/include/linux/netfilter", src);
  std::string binary;
  for (int i = 0; i < 256; i++) binary += static_cast<char>(255 - i);
  ASSERT_TRUE(e2e::WriteFile(src + "/all.bytes", binary + binary));
  auto files = hosttree::Files(src);
  ASSERT_GT(files.size(), 50u);

  std::string script = "import **\ncheck\n";
  for (const auto &[path, bytes] : files) script += "cat " + path + "\n";
  e2e::RunResult r =
      e2e::Run({"-c", dir.File("t.img")}, {.dir = src, .input = script + "quit\n"});
  ASSERT_EQ(r.status, 0);
  std::string prompt = std::filesystem::canonical(src).string() + ":/> ";
  EXPECT_EQ(After(r.out, prompt, "check"),
            "Checked " + std::to_string(files.size()) + " files, 0 damaged\n");
  for (const auto &[path, bytes] : files)
    EXPECT_TRUE(After(r.out, prompt, "cat " + path) == bytes) << path;
}

// ---------------------------------------------------------------------------
// cat
// ---------------------------------------------------------------------------

TEST_F(Inspect, CatWritesEveryKindOfFileUnchanged) {
  struct {
    const char *cmd;
    std::string said;
  } cases[] = {
      {"cat d/st.bin", Str(st_)},
      {"cat /d/de.txt", Str(de_)},
      {"cat d/fr.bin", Str(fr_)},
      {"cat d/in.txt", "inline bytes"},
      {"cat d", "d: Is a directory\n"},
      {"cat /", "/: Is a directory\n"},
      {"cat d/none", "d/none: No such file\n"},
  };
  std::string script;
  for (const auto &c : cases) script += std::string(c.cmd) + "\n";
  e2e::RunResult r = Shell(script);
  ASSERT_EQ(r.status, 0);
  for (const auto &c : cases)
    EXPECT_TRUE(After(r.out, Prompt(), c.cmd) == c.said) << c.cmd;
}

// ---------------------------------------------------------------------------
// stat
// ---------------------------------------------------------------------------

TEST_F(Inspect, StatShowsEachKindsFields) {
  kfix::Entry de = EntryOf(de_entry_), fr = EntryOf(frag_.entry);
  u32 fr_stored = 0;
  for (const auto &rec : frag_.recs) fr_stored += rec.csize;
  struct {
    const char *cmd;
    std::string said;
  } cases[] = {
      {"stat d/de.txt",
       "Name: de.txt\nKind: file\nSize: 20000\nStored: " +
           std::to_string(de.csize) + "\nMethod: deflated\nCRC32: " +
           Hex(fragfix::Crc(de_)) +
           "\nModified: -\nOffset: " + std::to_string(de.offset) + "\n"},
      {"stat d/fr.bin",
       "Name: fr.bin\nKind: fragmented\nSize: " + std::to_string(fr_.size()) +
           "\nStored: " + std::to_string(fr_stored) +
           "\nMethod: deflated, stored\nCRC32: " +
           Hex(fragfix::Crc(fr_)) +
           "\nModified: -\nOffset: " + std::to_string(fr.offset) +
           "\nFragments: 3 of 4096 bytes\n"},
      {"stat d/in.txt",
       "Name: in.txt\nKind: inline\nSize: 12\nStored: 12\nMethod: stored\n"
       "CRC32: " +
           Hex(fragfix::Crc(reinterpret_cast<const byte *>("inline bytes"), 12)) +
           "\nModified: -\nOffset: 0\n"},
      {"stat d", "Name: d\nKind: directory\nModified: -\n"},
      {"stat nope", "nope: No such file\n"},
  };
  std::string script;
  for (const auto &c : cases) script += std::string(c.cmd) + "\n";
  e2e::RunResult r = Shell(script);
  for (const auto &c : cases) EXPECT_EQ(After(r.out, Prompt(), c.cmd), c.said);
}

TEST(InspectTime, StatShowsTheHostModificationTimeAfterImport) {
  setenv("TZ", "UTC", 1);
  tzset();
  e2e::TempDir dir;
  std::string src = dir.File("src");
  ASSERT_TRUE(e2e::MakeDirs(src));
  ASSERT_TRUE(e2e::WriteFile(src + "/old.txt", std::string(500, 'x')));
  struct tm tm = {};
  tm.tm_year = 2006 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 15;
  tm.tm_hour = 14;
  tm.tm_min = 30;
  tm.tm_sec = 5;
  struct utimbuf times = {mktime(&tm), mktime(&tm)};
  ASSERT_EQ(utime((src + "/old.txt").c_str(), &times), 0);
  e2e::RunResult r = e2e::Run({"-c", dir.File("t.img")},
                              {.dir = src, .input = "import *\nstat old.txt\nquit\n"});
  EXPECT_NE(r.out.find("Modified: 2006-03-15 14:30:05\n"), std::string::npos)
      << r.out;
}

}  // namespace
