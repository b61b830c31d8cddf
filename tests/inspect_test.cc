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
#include <cstring>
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
#include "kelposh.h"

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

TEST_F(Inspect, CheckOfTheWholeImageVerifiesForksToo) {
  fragfix::ImageBuilder b(image_);
  int d = b.AddDir("d");
  b.AddStored("f.txt", fragfix::Text(500, 7), d);
  int fork = b.AddDeflated("$:info", fragfix::Text(5000, 8), d);
  kfix::Entry e = kfix::DecodeEntry(b.Entry(fork));
  b.bytes()[e.offset + e.csize / 2] ^= 0x10;
  ASSERT_TRUE(b.Write());
  e2e::RunResult r = Shell("check\ncheck **\n");
  EXPECT_EQ(After(r.out, Prompt(), "check").rfind("d/$:info: damaged: ", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find("Checked 1 files, 1 damaged\n"), std::string::npos);
  // A pattern names files; no pattern reaches a fork.
  EXPECT_EQ(After(r.out, Prompt(), "check **"), "Checked 1 files, 0 damaged\n");
}

// What no listed path reads, check reads all the same: forks of every
// kind, a file past an unnamed entry (which ends a listing, though its path
// still names the file), a second entry of a name an earlier one takes (the
// path names the first; a listing shows the second with the first's
// fields), and an entry whose name no path can spell.
TEST_F(Inspect, CheckReadsWhatNoListingReaches) {
  using fragfix::ImageBuilder;
  auto bad_crc = [](ImageBuilder &b, int i) {
    KELPO_SetU32(b.Entry(i).crc32, KELPO_GetU32(b.Entry(i).crc32) ^ 1);
  };
  struct {
    const char *what;
    std::function<void(ImageBuilder &)> make;
    const char *line;  // the start of the line check must print
  } cases[] = {
      {"a fragmented fork with a damaged fragment",
       [](ImageBuilder &b) {
         b.AddStored("f.txt", fragfix::Text(100, 1));
         fragfix::FragOpts o;
         o.frag_size = 1024;
         o.methods = {8, 0, 8};
         o.corrupt = 0;
         b.AddFragmented("$:info", fragfix::Text(3000, 2), o);
       },
       "$:info: damaged: fragment 0: "},
      {"an inline fork too long",
       [](ImageBuilder &b) {
         b.AddStored("f.txt", fragfix::Text(100, 1));
         int i = b.AddInline("$:info", "abc");
         KELPO_SetU16(b.Entry(i).method, 25);
       },
       "$:info: damaged: inline length 25 over 20"},
      {"a damaged file past an unnamed entry",
       [&](ImageBuilder &b) {
         b.AddStored("a.txt", fragfix::Text(100, 1));
         int gap = b.AddInline("gap", "");
         bad_crc(b, b.AddDeflated("b.txt", fragfix::Text(2000, 2)));
         b.Entry(gap).name[0] = 0;
       },
       "b.txt: damaged: CRC-32 "},
      {"a second entry of a name",
       [](ImageBuilder &b) {
         b.AddStored("a.txt", fragfix::Text(100, 1));
         b.AddDeflated("A.TXT", fragfix::Text(2000, 2));
       },
       "A.TXT: damaged: its name is taken by an earlier entry"},
      {"a damaged file below a second directory of a name",
       [&](ImageBuilder &b) {
         b.AddDir("d");
         int d2 = b.AddDir("D");
         bad_crc(b, b.AddDeflated("x.txt", fragfix::Text(2000, 2), d2));
       },
       "D/x.txt: damaged: CRC-32 "},
      {"a name of 32 bytes, which no path spells",
       [](ImageBuilder &b) {
         int i = b.AddStored("n", fragfix::Text(100, 1));
         std::memset(b.Entry(i).name, 'n', 32);
       },
       "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn: damaged: its name fills all 32 bytes"},
      {"a name with a \":\", which ends a path component",
       [](ImageBuilder &b) { b.AddStored("x:y", fragfix::Text(100, 1)); },
       "x:y: damaged: its name holds a \"/\" or a \":\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ImageBuilder b(image_);
    c.make(b);
    ASSERT_TRUE(b.Write());
    e2e::RunResult r = Shell("check\n");
    EXPECT_NE(r.out.find("\n" + std::string(c.line)), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" 0 damaged\n"), std::string::npos) << r.out;
  }
}

// The library's side of check, on damage only a table changed after the
// open can show (the open refuses such images): each problem is found and
// named for the entry it concerns.
TEST_F(Inspect, StructureProblemsAreFoundForTheirEntries) {
  struct {
    const char *what;
    std::function<void(KELPO_Context *)> damage;
    int entry;  // -1: the image as a whole
    const char *why;
  } cases[] = {
      {"overlapping blocks",
       [this](KELPO_Context *c) {
         KELPO_SetU64(c->root[st_entry_].offset, EntryOf(de_entry_).offset + 8);
       },
       st_entry_, "its block overlaps that of d/de.txt"},
      {"block past the end",
       [this](KELPO_Context *c) {
         KELPO_SetU32(c->root[de_entry_].csize, 1u << 30);
       },
       de_entry_, "its block lies past the end of the image"},
      {"a chain that loops",
       [this](KELPO_Context *c) { KELPO_SetU32(c->root[in_entry_].chain, st_entry_); },
       -1, "a directory chain loops"},
      {"a link past the table",
       [this](KELPO_Context *c) { KELPO_SetU32(c->root[in_entry_].chain, 4000); },
       -1, "a link leads past the root table"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    KELPO_Context *ctx = KELPO_OpenImage(image_.c_str());
    ASSERT_NE(ctx, nullptr);
    std::vector<KELPO_Damage> found;
    EXPECT_EQ(KELPO_CheckImage(ctx, &found), 0);
    std::vector<KELPO_DirEntry_ds> sound(ctx->root, ctx->root + ctx->ents);
    c.damage(ctx);
    EXPECT_EQ(KELPO_CheckImage(ctx, &found), 1);
    ASSERT_GE(found.size(), 1u);  // blocks after an overlap may overlap too
    EXPECT_EQ(found[0].entry, c.entry);
    EXPECT_EQ(found[0].why, c.why);
    std::copy(sound.begin(), sound.end(), ctx->root);  // nothing to write
    KELPO_CloseImage(ctx);
  }
}

TEST_F(Inspect, CheckFileTellsNoFileFromDamage) {
  KELPO_Context *ctx = KELPO_OpenImage(image_.c_str());
  ASSERT_NE(ctx, nullptr);
  ASSERT_GT(KELPO_CreateFile(ctx, "d/never.written"), 0);
  struct {
    const char *name;
    int result;
    const char *why;
  } cases[] = {
      {"d", -1, "is a directory"},
      {"d/none", -1, "no such file"},
      {"d/never.written", 0, ""},  // made, nothing stored yet
      {"/d//fr.bin", 0, ""},
  };
  for (const auto &c : cases) {
    std::string why;
    EXPECT_EQ(KELPO_CheckFile(ctx, c.name, &why), c.result) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
  }
  KELPO_CloseImage(ctx);
}

// Check calls a file sound exactly when the loader reads it whole with a
// matching checksum, also where the stored form is odd.
TEST(InspectAgree, CheckCallsSoundWhatTheLoaderReadsWhole) {
  kfix::TempDir dir;
  std::string path = dir.Path("a.img");
  fragfix::ImageBuilder b(path);
  ASSERT_TRUE(b.ok());
  // Empty entries: stored with a checksum of 0 is a file made and never
  // written; deflated, the loader compares the checksum, so 0 is wrong.
  b.AddEntry("made");
  int deflated0 = b.AddEntry("deflated0");
  KELPO_SetU16(b.Entry(deflated0).method, 8);
  int odd = b.AddEntry("odd_method");
  KELPO_SetU16(b.Entry(odd).method, 5120);
  // A stream that goes on past the file's length (two stored blocks, the
  // first the file): its first bytes are the file, and they match.
  std::vector<byte> text = fragfix::Text(1500, 9), stream;
  for (u32 at : {0u, 1000u}) {
    u32 n = at ? 500 : 1000;
    stream.insert(stream.end(), {byte(at ? 1 : 0), byte(n), byte(n >> 8),
                                 byte(~n), byte(~n >> 8)});
    stream.insert(stream.end(), text.begin() + at, text.begin() + at + n);
  }
  u64 at = b.Append(stream.data(), stream.size());
  int longer = b.AddEntry("longer");
  KELPO_SetU64(b.Entry(longer).offset, at);
  KELPO_SetU16(b.Entry(longer).method, 8);
  KELPO_SetU32(b.Entry(longer).usize, 1000);
  KELPO_SetU32(b.Entry(longer).csize, (u32)stream.size());
  KELPO_SetU32(b.Entry(longer).crc32, KELPO_CRC32(text.data(), 1000, 0xFFFFFFFFu));
  // A stored block longer than the file: the loader reads its first bytes.
  std::vector<byte> block = fragfix::Noise(300, 8);
  int roomy = b.AddStored("roomy", block);
  KELPO_SetU32(b.Entry(roomy).usize, 200);
  KELPO_SetU32(b.Entry(roomy).crc32, KELPO_CRC32(block.data(), 200, 0xFFFFFFFFu));
  // Fragments of another method read as zeros, checked by their checksum.
  fragfix::FragOpts seven;
  seven.frag_size = 256;
  seven.method = 7;
  b.AddFragmented("zeros7", std::vector<byte>(300, 0), seven);
  fragfix::FragOpts bad7 = seven;
  bad7.edit = [](std::vector<fragfix::Rec> &r) { r[1].crc ^= 1; };
  b.AddFragmented("bad7", std::vector<byte>(300, 0), bad7);
  ASSERT_TRUE(b.Write());

  KELPO_Context *ctx = nullptr;
  kfix::Capture([&] { ctx = KELPO_OpenImage(path.c_str()); });
  ASSERT_NE(ctx, nullptr);
  const struct {
    const char *name;
    bool sound;
  } cases[] = {{"made", true},   {"deflated0", false}, {"odd_method", false},
               {"longer", true}, {"roomy", true},      {"zeros7", true},
               {"bad7", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bool whole = false;
    kfix::Capture([&] {
      KELPO_FILE *h = KELPO_OpenFile(ctx, c.name, "rb");
      whole = h != nullptr;
      if (h) KELPO_Close(h);
    });
    EXPECT_EQ(whole, c.sound);
    std::string why;
    EXPECT_EQ(KELPO_CheckFile(ctx, c.name, &why), c.sound ? 0 : 1) << why;
  }
  KELPO_CloseImage(ctx);
}

TEST_F(Inspect, CheckEndsOnInterruptAndCountsWhatItReported) {
  Flip(EntryOf(de_entry_).offset + 40);
  klsh_ctx = KELPO_OpenImage(image_.c_str());
  ASSERT_NE(klsh_ctx, nullptr);
  std::snprintf(klsh_vpwd, sizeof klsh_vpwd, "/");
  char check[] = "check";
  char *argv[] = {check, nullptr};
  int before = klsh_damage_found;
  std::string said = kfix::Capture([&] { KLSH_Check(argv); });
  EXPECT_EQ(said.rfind("d/de.txt: damaged: ", 0), 0u) << said;
  EXPECT_NE(said.find("\nChecked 4 files, 1 damaged\n"), std::string::npos);
  klsh_interrupted = 1;
  EXPECT_EQ(kfix::Capture([&] { KLSH_Check(argv); }),
            "Interrupted\nChecked 0 files, 0 damaged\n");
  klsh_interrupted = 0;
  EXPECT_EQ(klsh_damage_found, before + 1);

  // Damage to the image as a whole is said first, under the image's name,
  // and counts too.
  std::vector<KELPO_DirEntry_ds> sound(klsh_ctx->root,
                                       klsh_ctx->root + klsh_ctx->ents);
  KELPO_SetU32(klsh_ctx->root[in_entry_].chain, st_entry_);
  said = kfix::Capture([&] { KLSH_Check(argv); });
  EXPECT_EQ(said.rfind(image_ + ": damaged: a directory chain loops\n", 0), 0u)
      << said;
  EXPECT_EQ(klsh_damage_found, before + 3);  // and de.txt once more
  std::copy(sound.begin(), sound.end(), klsh_ctx->root);
  KELPO_CloseImage(klsh_ctx);
  klsh_ctx = nullptr;
}

TEST_F(Inspect, TabCompletesPathsForTheNewCommands) {
  e2e::Pty p({image_}, dir_.path());
  ASSERT_TRUE(p.WaitFor(Prompt())) << p.Output();
  p.Send("stat d/i\t\r");
  EXPECT_TRUE(p.WaitFor("Name: in.txt")) << p.Output();
  ASSERT_TRUE(p.WaitFor(Prompt())) << p.Output();
  p.Send("cat /d/in\t\r");
  EXPECT_TRUE(p.WaitFor("inline bytes")) << p.Output();
  ASSERT_TRUE(p.WaitFor(Prompt())) << p.Output();
  p.Send("quit\r");
  EXPECT_EQ(p.Wait(), 0) << p.Output();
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
      {"cat", "Usage: cat <path>\n"},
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
      {"stat", "Usage: stat <path>\n"},
  };
  std::string script;
  for (const auto &c : cases) script += std::string(c.cmd) + "\n";
  e2e::RunResult r = Shell(script);
  for (const auto &c : cases) EXPECT_EQ(After(r.out, Prompt(), c.cmd), c.said);
}

TEST_F(Inspect, StatOfADamagedFragmentedFileSaysSoOnce) {
  kfix::Entry table = EntryOf(frag_.entry);
  Flip(table.offset + table.csize / 2);
  e2e::RunResult r = Shell("stat d/fr.bin\n");
  std::string said = After(r.out, Prompt(), "stat d/fr.bin");
  EXPECT_EQ(said.find("Decode CRC Problem"), said.rfind("Decode CRC Problem"))
      << said;
  EXPECT_NE(said.find("Kind: fragmented\n"), std::string::npos) << said;
  EXPECT_NE(said.find("Fragments: unreadable\n"), std::string::npos) << said;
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

// ---------------------------------------------------------------------------
// info
// ---------------------------------------------------------------------------

TEST_F(Inspect, InfoFiguresMatchTheImage) {
  // Expected figures from the image's own bytes and the span map that an
  // independent open builds.
  u64 stored = EntryOf(st_entry_).csize + EntryOf(de_entry_).csize +
               EntryOf(frag_.entry).csize;
  for (const auto &rec : frag_.recs) stored += rec.csize;
  u64 length = st_.size() + de_.size() + fr_.size() + 12;
  std::vector<byte> img = kfix::ReadFile(image_);
  u64 gaps = 0, total = 0, largest = 0, at = 0;
  {
    KELPO_Context *ctx = KELPO_OpenImage(image_.c_str());
    ASSERT_NE(ctx, nullptr);
    auto spans = kfix::Spans(ctx);
    spans.push_back({img.size(), 0, "end"});
    for (const auto &s : spans) {
      if (s.offs > at) {
        gaps++;
        total += s.offs - at;
        largest = std::max<u64>(largest, s.offs - at);
      }
      at = std::max<u64>(at, s.offs + s.size);
    }
    KELPO_CloseImage(ctx);
  }
  int saved = static_cast<int>(100 - stored * 100 / length);
  e2e::RunResult r = Shell("info\n");
  EXPECT_EQ(After(r.out, Prompt(), "info"),
            "Image: " + image_ + ", " + std::to_string(img.size()) + " bytes\n" +
                "Root table: 63 entries: 1 for the root, 5 used, 57 free\n"
                "Files: 4, directories: 1\n"
                "Stored: " + std::to_string(stored) + " bytes for " +
                std::to_string(length) + " (" + std::to_string(saved) +
                "% saved)\n"
                "Free space: " + std::to_string(total) + " bytes in " +
                std::to_string(gaps) + " gaps, largest " +
                std::to_string(largest) + "\n"
                "Fragmented files: 1\n");
}

}  // namespace
