// Names that could act on a terminal reach it escaped: the listings,
// progress lines and messages of the real kelposh binary, on an image built
// byte by byte with names no command can make (every C0 control and DEL,
// bytes outside UTF-8, a C1 control) and on host files named the same way.
// Stored names and the host names made by export keep their raw bytes.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "e2e.h"
#include "image_fixture.h"
#include "kelpo.h"

namespace {

std::string Real(const std::string &p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

std::string Fmt(const char *fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

bool Has(const std::string &out, const std::string &text) {
  return out.find(text) != std::string::npos;
}

// No byte of the output may move the cursor, change the screen or start a
// sequence: only "\n" of the C0 controls, no DEL, no C1, no stray 0x80+.
void ExpectInert(const std::string &out) {
  for (size_t i = 0; i < out.size(); i++) {
    unsigned char b = static_cast<unsigned char>(out[i]);
    if (b == '\n') continue;
    ASSERT_FALSE(b < 0x20 || b == 0x7F) << "raw byte " << int(b) << " at " << i;
    ASSERT_FALSE(b == 0xC2 && i + 1 < out.size() &&
                 static_cast<unsigned char>(out[i + 1]) < 0xA0)
        << "C1 control at " << i;
    ASSERT_FALSE(b == 0xFF || b == 0x9B) << "stray byte at " << i;
  }
}

const char kLsHeader[] =
    "<name>                             <ucize>   <csize>    % <CRC32>\n";

u32 LibCrc(const std::string &s) {
  return KELPO_CRC32(reinterpret_cast<const byte *>(s.data()),
                     static_cast<int>(s.size()), 0xFFFFFFFF);
}

struct Name {
  std::string stored, shown;
};

// One name for each C0 control and for DEL, then bytes above 0x7F.
std::vector<Name> RootNames() {
  std::vector<Name> v;
  for (int b = 1; b <= 0x7F; b = b == 0x1F ? 0x7F : b + 1) {
    std::string esc = b == '\t'   ? "\\t"
                      : b == '\n' ? "\\n"
                      : b == '\r' ? "\\r"
                                  : Fmt("\\x%02x", b);
    v.push_back({"n" + std::string(1, static_cast<char>(b)) + "x",
                 "n" + esc + "x"});
  }
  v.push_back({"a\x1b]0;TITLE\x07.txt", "a\\x1b]0;TITLE\\x07.txt"});
  v.push_back({"bad\xff.txt", "bad\\xff.txt"});
  v.push_back({"\xc3\xa9t\xc3\xa9 \xe2\x82\xac.txt",
               "\xc3\xa9t\xc3\xa9 \xe2\x82\xac.txt"});
  v.push_back({"csi\xc2\x9b" "2J", "csi\\xc2\\x9b2J"});
  // Ordinary names print exactly as stored, backslashes included.
  v.push_back({"back\\slash.txt", "back\\slash.txt"});
  v.push_back({"foo*bar.txt", "foo*bar.txt"});
  return v;
}

std::vector<Name> SubNames() {
  return {{"s\x1b[2J\x1b[H", "s\\x1b[2J\\x1b[H"},
          {"s\r\n", "s\\r\\n"},
          {"cut\xe2\x82", "cut\\xe2\\x82"}};
}

// work/ (the host directory, with sub/) and img beside it. The image's root
// holds "sub" (entry 1, its files from entry 50 on), then RootNames() and
// an entry whose name holds "/" (which no path can reach).
class ShownNames : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KELPO_Init(), 0);
    work_ = dir_.File("work");
    img_ = dir_.File("img");
    ASSERT_TRUE(e2e::MakeDirs(work_ + "/sub"));
    kfix::Image img;
    u64 at = 4096;
    auto file = [&](int i, const std::string &name, u32 chain) {
      kfix::Entry &e = img.entries[i];
      e.name = name;
      e.chain = chain;
      std::string data = "data of " + std::to_string(i);
      contents_[name] = data;
      e.crc32 = LibCrc(data);
      e.usize = e.csize = static_cast<u32>(data.size());
      e.offset = at;
      img.blocks[at] = std::vector<byte>(data.begin(), data.end());
      at += data.size();
    };
    img.entries[0].chain = 1;
    kfix::Entry &sub = img.entries[1];
    sub.name = "sub";
    sub.flags = KELPO_FL_DIR;
    sub.crc32 = 50;
    sub.chain = 2;
    std::vector<Name> root = RootNames(), inner = SubNames();
    int i = 2;
    for (const Name &n : root) {
      file(i, n.stored, i + 1);
      i++;
    }
    file(i, "x/\x1b[2J", 0);
    for (size_t k = 0; k < inner.size(); k++)
      file(50 + static_cast<int>(k), inner[k].stored,
           k + 1 < inner.size() ? 51 + static_cast<u32>(k) : 0);
    ASSERT_TRUE(kfix::WriteImage(img_, img));
  }

  e2e::RunResult Shell(const std::string &script) {
    auto r = e2e::Run({img_}, {.dir = work_, .input = script + "quit\n"});
    EXPECT_EQ(r.status, 0) << r.out;
    return r;
  }
  std::string P(const std::string &vpwd) {
    return Real(work_) + ":" + vpwd + "> ";
  }
  std::string Row(const std::string &shown) {
    const std::string &data = contents_[Stored(shown)];
    return Fmt("%-32s %9d %9d %3d%% %08X\n", shown.c_str(),
               static_cast<int>(data.size()), static_cast<int>(data.size()), 0,
               LibCrc(data));
  }
  static std::string Stored(const std::string &shown) {
    for (const auto &list : {RootNames(), SubNames()})
      for (const Name &n : list)
        if (n.shown == shown) return n.stored;
    return shown;
  }

  e2e::TempDir dir_;
  std::string work_, img_;
  std::map<std::string, std::string> contents_;
};

TEST_F(ShownNames, LsOfTheRootAndOfASubdirectoryEscapesEveryName) {
  auto r = Shell("ls\nls sub\n");
  std::string root = P("/") + "ls\n" + kLsHeader +
                     Fmt("%-32s %9d %9d %3d%% %08X\n", "sub/", 0, 0, 0, 50);
  for (const Name &n : RootNames()) root += Row(n.shown);
  root += Fmt("? %-32s\n", "x/\\x1b[2J");  // no path reaches it
  std::string sub = P("/") + "ls sub\n" + kLsHeader;
  for (const Name &n : SubNames()) sub += Row(n.shown);
  EXPECT_TRUE(Has(r.out, root + sub + P("/"))) << r.out;
  ExpectInert(r.out);
  // The columns stay in line where a name is escaped.
  EXPECT_EQ(Row("n\\x1bx").find('%'), std::string(kLsHeader).find('%'));
}

TEST_F(ShownNames, ExportAndRmPrintEscapedPathsAndKeepTheRawNames) {
  std::string expect_export;
  for (const Name &n : SubNames()) expect_export += "sub/" + n.shown + "\n";
  for (const Name &n : RootNames()) expect_export += n.shown + "\n";
  expect_export += "Bad Name: 'x/\\x1b[2J'\n";
  auto r = Shell("export **\n");
  EXPECT_TRUE(Has(r.out, P("/") + "export **\n" + expect_export + P("/")))
      << r.out;
  ExpectInert(r.out);
  for (const Name &n : RootNames())
    EXPECT_EQ(e2e::ReadFile(work_ + "/" + n.stored), contents_[n.stored])
        << n.shown;
  for (const Name &n : SubNames())
    EXPECT_EQ(e2e::ReadFile(work_ + "/sub/" + n.stored), contents_[n.stored])
        << n.shown;

  // A pattern escape reaches the pattern, and the name prints as stored.
  r = Shell("rm foo\\*bar.txt\nrm **\nls\n");
  std::string expect_rm = P("/") + "rm foo\\*bar.txt\nfoo*bar.txt\n" + P("/") +
                          "rm **\n";
  for (const Name &n : SubNames()) expect_rm += "sub/" + n.shown + "\n";
  for (const Name &n : RootNames())
    if (n.stored != "foo*bar.txt") expect_rm += n.shown + "\n";
  EXPECT_TRUE(Has(r.out, expect_rm + P("/") + "ls\n" + kLsHeader)) << r.out;
  ExpectInert(r.out);
}

// Host names: "lls" rows and "import" lines; the image then holds the raw
// names, which "ls" shows escaped in turn.
TEST_F(ShownNames, HostNamesInLlsAndImport) {
  std::vector<Name> host = {{"h\x1b[2J.txt", "h\\x1b[2J.txt"},
                            {"h\t\x7f.txt", "h\\t\\x7f.txt"},
                            {"h\xff\xc3\xa9.txt", "h\\xff\xc3\xa9.txt"}};
  ASSERT_TRUE(e2e::MakeDirs(work_ + "/h"));
  for (const Name &n : host)
    ASSERT_TRUE(e2e::WriteFile(work_ + "/h/" + n.stored, "12345"));
  auto r = Shell("lls h\nlcd h\ncd sub\nimport h*\nls\n");
  for (const Name &n : host) {
    EXPECT_TRUE(Has(r.out, Fmt("\n%-32s %9d\n", n.shown.c_str(), 5))) << n.shown;
    EXPECT_TRUE(Has(r.out, "\n" + n.shown + "\n")) << n.shown;  // import
    EXPECT_TRUE(Has(r.out, Fmt("\n%-32s %9d %9d ", n.shown.c_str(), 5, 5)))
        << n.shown;
  }
  ExpectInert(r.out);
  KELPO_Context *ctx = KELPO_OpenImage(img_.c_str());
  ASSERT_NE(ctx, nullptr);
  for (const Name &n : host)
    EXPECT_GE(KELPO_LocateFile(ctx, ("sub/" + n.stored).c_str()), 0) << n.shown;
  KELPO_CloseImage(ctx);
}

// Messages that quote what was typed, and the prompt once "cd" has entered a
// directory whose name holds a control. Ctrl-V makes Readline insert the
// next key as it is.
TEST_F(ShownNames, MessagesAndThePromptQuoteNamesEscaped) {
  KELPO_Context *ctx = KELPO_OpenImage(img_.c_str());
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(KELPO_MkDir(ctx, "d\x1b[1m"), 0);
  ASSERT_EQ(KELPO_CloseImage(ctx), 0);
  auto r = Shell("cd \"\x16\x1b[2J\"\ncd \"d\x16\x1b[1m\"\n"
                 "cd \"\x16\x01\"\nlcd \"\x16\x07\"\n\"\x16\x1b]0;T\x16\x07\"\n"
                 "cd /\ncd \"n\x16\x01x\"\n");
  std::string out = r.out;
  EXPECT_TRUE(Has(out, "\n/\\x1b[2J: No such directory\n")) << out;
  EXPECT_TRUE(Has(out, "\n" + P("/d\\x1b[1m"))) << out;
  EXPECT_TRUE(Has(out, "\n/d\\x1b[1m/\\x01: No such directory\n")) << out;
  EXPECT_TRUE(Has(out, "\n\\x07: No such directory\n")) << out;
  EXPECT_TRUE(Has(out, "\nBad Command '\\x1b]0;T\\x07' ('?' or 'help' for help)\n"))
      << out;
  EXPECT_TRUE(Has(out, "\n/n\\x01x: Not a directory\n")) << out;
  // (Readline's echo of the typed lines shows the controls as "^[" and
  // the like, so the whole transcript is inert too.)
  ExpectInert(out);
}

// The library's own messages quote names escaped too: a path that names
// nothing, a directory made, a file too long, a damaged image's file name.
TEST(ShownLibraryNames, MessagesQuoteNamesEscaped) {
  KELPO_Init();
  kfix::TempDir dir;
  std::string img = dir.Path("lib.img");
  ASSERT_EQ(KELPO_CreateImage(img.c_str()), 0);
  KELPO_Context *ctx = KELPO_OpenImage(img.c_str());
  ASSERT_NE(ctx, nullptr);
  std::string out = kfix::Capture([&] {
    KELPO_OpenFile(ctx, "gone\x1b[2J", "rb");
    KELPO_MkDir(ctx, "m\r");
    KELPO_OpenFile(ctx, (std::string(300, 'x') + "\x07").c_str(), "wb");
  });
  EXPECT_TRUE(Has(out, "No File: gone\\x1b[2J\n")) << out;
  EXPECT_TRUE(Has(out, "Try Create m\\r/\n")) << out;
  ExpectInert(out);
  KELPO_CloseImage(ctx);

  std::string bad = dir.Path("bad\x1b]0;T\x07.img");
  kfix::Image damaged;
  damaged.ents = 0;
  ASSERT_TRUE(kfix::WriteImage(bad, damaged));
  out = kfix::Capture([&] { EXPECT_EQ(KELPO_OpenImage(bad.c_str()), nullptr); });
  EXPECT_TRUE(Has(out, "bad\\x1b]0;T\\x07.img: damaged image")) << out;
  ExpectInert(out);
}

}  // namespace
