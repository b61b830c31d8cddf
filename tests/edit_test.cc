// "mv", "rmdir" and "compact" through the real shell, on the small tree of
// every kind of entry (deflated, stored, inline, fragmented, a file with a
// fork) and on a real imported tree. After each session the image is
// opened again and every file read back whole through the library (each
// checked against its CRC-32); the tree must be exactly the one expected.
// The fault tests run a session with its k-th image write failing, for
// every k (kelposh_fault): a failed compaction leaves the old image byte for
// byte, a failed move leaves each moved entry in exactly one of its places.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "frag_builder.h"
#include "image_fixture.h"
#include "kelpo.h"
#include "tree_fixture.h"

namespace {

using Files = std::map<std::string, std::string>;

std::string AsText(const std::vector<byte> &b) {
  return std::string(b.begin(), b.end());
}

// Every file of the image at path, read back through the library. False
// (with why) when the image does not open or a file does not read back.
bool Contents(const std::string &img, Files *out, std::string *why) {
  out->clear();
  KELPO_Context *ctx = KELPO_OpenImage(img.c_str());
  if (!ctx) {
    *why = "the image does not open";
    return false;
  }
  bool ok = kfix::ReadTree(ctx, "", out);
  if (!ok) *why = "a file does not read back";
  KELPO_CloseImage(ctx);
  return ok;
}

// The paths where two trees differ, "" when they are equal.
std::string Diff(const Files &have, const Files &want) {
  std::string d;
  for (const auto &[p, data] : want) {
    auto it = have.find(p);
    if (it == have.end()) d += " missing " + p + ";";
    else if (it->second != data) d += " other bytes in " + p + ";";
  }
  for (const auto &[p, data] : have)
    if (!want.count(p)) d += " stray " + p + ";";
  return d;
}

// Expects the image at img to open and hold exactly the files of want,
// each whole.
void ExpectTree(const std::string &img, const Files &want,
                const std::string &note = "") {
  Files have;
  std::string why;
  if (!Contents(img, &have, &why)) {
    ADD_FAILURE() << why << "\n" << note;
    return;
  }
  EXPECT_EQ(Diff(have, want), "") << note;
}

// The files with the entry at `from` (a file, or a directory and all below
// it) at `to` instead.
Files Moved(const Files &files, const std::string &from,
            const std::string &to) {
  Files out;
  for (const auto &[p, d] : files) {
    if (p == from)
      out[to] = d;
    else if (p.rfind(from + "/", 0) == 0)
      out[to + p.substr(from.size())] = d;
    else
      out[p] = d;
  }
  return out;
}

// How many lines of out are exactly line.
int Count(const std::string &out, const std::string &line) {
  int n = 0;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l == line) n++;
  return n;
}

// The crc32 field of the fork "info" right after the file at path, or -1
// when the file has no such fork.
long long ForkCrc(KELPO_Context *ctx, const std::string &path) {
  int i = KELPO_LocateFile(ctx, path.c_str());
  if (i < 0) return -1;
  int f = KELPO_LocateFork(ctx, i, "info");
  if (f < 0) return -1;
  return KELPO_GetU32(ctx->root[f].crc32);
}

// The small tree as the base image, copied afresh for every session.
class EditTest : public testing::Test {
 protected:
  void SetUp() override {
    KELPO_Init();
    base_ = dir_.File("base.img");
    img_ = dir_.File("work.img");
    fragfix::ImageBuilder b(base_);
    for (const auto &[p, d] : treefix::AddTree(b)) files_[p] = AsText(d);
    ASSERT_TRUE(b.Write());
    fork_crc_ = fragfix::Crc(fragfix::Text(30, 17));
  }

  e2e::RunResult Session(const std::string &input, const std::string &bin = "",
                         std::vector<std::pair<std::string, std::string>> env = {}) {
    e2e::WriteFile(img_, e2e::ReadFile(base_));
    e2e::RunOptions o;
    o.dir = dir_.path();
    o.input = input + "\nquit\n";
    o.bin = bin;
    o.env = env;
    o.timeout_ms = 60000;
    return e2e::Run({img_}, o);
  }

  // The shell on a terminal, on a fresh copy of the base image, once it
  // shows its first prompt; null (after a failure) when it does not.
  std::unique_ptr<e2e::Pty> Terminal() {
    e2e::WriteFile(img_, e2e::ReadFile(base_));
    auto p = std::make_unique<e2e::Pty>(std::vector<std::string>{img_},
                                        dir_.path());
    if (p->WaitFor("/> ")) return p;
    ADD_FAILURE() << p->Output();
    return nullptr;
  }

  e2e::TempDir dir_;
  std::string base_, img_;
  Files files_;
  u32 fork_crc_ = 0;
};

// --- mv -------------------------------------------------------------------

std::string Long31(char c) { return std::string(31, c); }

// Seven 31-byte components: 223 bytes, room left for short names only.
std::string DeepDir() {
  std::string p;
  for (char c = 'h'; c < 'h' + 7; c++) p += (p.empty() ? "" : "/") + Long31(c);
  return p;
}

struct MoveCase {
  std::string cmds;
  std::string refusal;  // the one line printed; empty when it moves
  std::string from, to;  // what moves where (stored names)
  std::string fork;      // where b.txt's fork must be found after
};

MoveCase Moves(std::string cmds, std::string from, std::string to,
               std::string fork = "") {
  return {cmds, "", from, to, fork};
}
MoveCase Refused(std::string cmds, std::string line, std::string fork = "") {
  return {cmds, line, "", "", fork};
}

TEST_F(EditTest, MoveCasesLeaveExactlyTheExpectedTree) {
  const std::string deep = DeepDir();
  const MoveCase cases[] = {
      // Renames in one directory, moves between directories, into the root.
      Moves("mv top.txt top2.txt", "top.txt", "top2.txt"),
      Moves("mv top.txt TOP.TXT", "top.txt", "TOP.TXT"),
      Moves("mv top.txt d", "top.txt", "d/top.txt"),
      Moves("mv d/sub e", "d/sub", "e/sub"),
      Moves("mv d e/d2", "d", "e/d2"),
      Moves("mv D/SUB/deep.TXT d/Deep2.txt", "d/sub/deep.txt", "d/Deep2.txt"),
      Moves("mv d/in.txt /", "d/in.txt", "in.txt"),
      Moves("mv d/big.frag e/", "d/big.frag", "e/big.frag"),
      Moves("cd d\nmv sub /e/s2", "d/sub", "e/s2"),
      Moves("mv top.txt abcdefghijklmnopqrstuvwxyz0123456789.txt", "top.txt",
            "abcdefghijklmnopqrstuv~0GJX.txt"),
      // A file with a fork: the fork goes along.
      Moves("mv e/b.txt d/b2.txt", "e/b.txt", "d/b2.txt", "d/b2.txt"),
      Moves("mv e/b.txt /", "e/b.txt", "b.txt", "b.txt"),
      Moves("mv e/b.txt e/c.txt", "e/b.txt", "e/c.txt", "e/c.txt"),
      // Refused, one line each, nothing changed.
      Refused("mv d d/sub", "d: Cannot move a directory into itself"),
      Refused("mv d d/sub/new", "d: Cannot move a directory into itself"),
      Refused("mv d d", "d: Cannot move a directory into itself"),
      Refused("mv top.txt d/a8.txt", "d/a8.txt: File exists"),
      Refused("mv d/a8.txt d/A9.TXT", "d/A9.TXT: File exists"),
      Refused("mv e/b.txt e", "e: File exists", "e/b.txt"),
      Refused("mv top.txt top.txt", "top.txt: File exists"),
      Refused("mv nope x", "nope: No such file or directory"),
      Refused("mv d:a8.txt x", "d:a8.txt: No such file or directory"),
      Refused("mv top.txt a:b", "a:b: Bad name"),
      Refused("mv top.txt nodir/x", "nodir/x: No such directory"),
      Refused("mv top.txt d/a8.txt/x", "d/a8.txt/x: No such directory"),
      Refused("mv d e/b.txt/", "e/b.txt/: No such directory"),
      Refused("mkdir q/" + Long31('x') + "/" + Long31('y') + "\nmkdir " +
                  deep + "\nmv q " + deep,
              deep + ": Path too long"),
      Refused("mv top.txt", "Usage: mv <from> <to>"),
  };
  for (const MoveCase &c : cases) {
    SCOPED_TRACE(c.cmds);
    auto r = Session(c.cmds);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Fail"), std::string::npos) << r.out;
    if (!c.refusal.empty()) {
      EXPECT_EQ(Count(r.out, c.refusal), 1) << r.out;
    }
    Files want = c.from.empty() ? files_ : Moved(files_, c.from, c.to);
    ExpectTree(img_, want, r.out);
    if (!c.fork.empty()) {
      KELPO_Context *ctx = KELPO_OpenImage(img_.c_str());
      ASSERT_NE(ctx, nullptr);
      EXPECT_EQ(ForkCrc(ctx, c.fork), (long long)fork_crc_);
      KELPO_CloseImage(ctx);
    }
  }
}

// Moves within one session: listings, lookups and cached contents follow
// every move at once, and two files swapped through a third name read back
// as each other's contents, in the session and after it.
TEST_F(EditTest, MovesTakeEffectWithinTheSession) {
  ASSERT_TRUE(e2e::MakeDirs(dir_.File("h1")));
  ASSERT_TRUE(e2e::MakeDirs(dir_.File("h2")));
  auto r = Session(
      "lcd h1\ncd d\nexport a8.txt\nexport a9.txt\nexport big.frag\n"
      "mv a8.txt /tmp.txt\nmv a9.txt a8.txt\nmv /tmp.txt a9.txt\n"
      "mv big.frag /e/moved.frag\nmv sub /e\n"
      "ls /e/sub\nlcd ../h2\nexport a8.txt\nexport a9.txt\ncd /e\n"
      "export moved.frag\nmkdir sub/new\nmv moved.frag sub/new\nls sub/new");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("Fail"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\ndeep.txt "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nmoved.frag "), std::string::npos) << r.out;
  EXPECT_TRUE(e2e::ReadFile(dir_.File("h2/a8.txt")) == files_["d/a9.txt"]);
  EXPECT_TRUE(e2e::ReadFile(dir_.File("h2/a9.txt")) == files_["d/a8.txt"]);
  EXPECT_TRUE(e2e::ReadFile(dir_.File("h2/moved.frag")) == files_["d/big.frag"]);
  Files want = Moved(Moved(files_, "d/sub", "e/sub"), "d/big.frag",
                     "e/sub/new/moved.frag");
  std::swap(want["d/a8.txt"], want["d/a9.txt"]);
  ExpectTree(img_, want);
}

// Tab completes image paths after "mv" (files and directories) and after
// "rmdir" (directories only: "d/s" is then sub/, not st.bin).
TEST_F(EditTest, TabCompletesImagePaths) {
  auto term = Terminal();
  ASSERT_TRUE(term);
  e2e::Pty &p = *term;
  p.Send("mv d/bi\t e\r");
  ASSERT_TRUE(p.WaitFor("/> ")) << p.Output();
  p.Send("ls e\r");
  EXPECT_TRUE(p.WaitFor("\nbig.frag ")) << p.Output();
  p.Send("rmdir d/s\t\r");
  EXPECT_TRUE(p.WaitFor("d/sub/: Directory not empty")) << p.Output();
  p.Send("quit\r");
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// A file being written while its directory moves: what the handle writes
// before and after the move lands at the new place, once.
TEST(MoveLibrary, AnOpenHandleWritesToTheNewPlace) {
  KELPO_Init();
  e2e::TempDir dir;
  std::string img = dir.File("a.img");
  ASSERT_EQ(KELPO_CreateImage(img.c_str()), 0);
  KELPO_Context *ctx = KELPO_OpenImage(img.c_str());
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(KELPO_MkDir(ctx, "x"), 0);
  KELPO_FILE *f = KELPO_OpenFile(ctx, "a/f.txt", "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(KELPO_Write(f, "before ", 7), 7);
  EXPECT_EQ(KELPO_MovePath(ctx, "a", "x/A2"), KELPO_EDIT_OK);
  EXPECT_EQ(KELPO_Write(f, "after", 5), 5);
  EXPECT_EQ(KELPO_Close(f), 0);
  EXPECT_EQ(KELPO_CloseImage(ctx), 0);
  ExpectTree(img, {{"x/A2/f.txt", "before after"}});
}

// --- rmdir ----------------------------------------------------------------

TEST_F(EditTest, RmdirRemovesOnlyEmptyDirectories) {
  struct {
    const char *cmds;
    const char *refusal;  // null: the directory goes
    const char *dir;      // the directory removed or kept
  } cases[] = {
      {"mkdir empty\nrmdir empty", nullptr, "empty"},
      {"mkdir a/empty\nrmdir /a/empty/", nullptr, "a/empty"},
      {"mv e/b.txt /\nrmdir e", nullptr, "e"},  // emptied by a move
      {"rmdir d", "d: Directory not empty", "d"},
      {"rmdir d/sub", "d/sub: Directory not empty", "d/sub"},
      // A name hidden from listings still counts.
      {"mkdir h/$hidden\nrmdir h", "h: Directory not empty", "h"},
      {"rmdir nope", "nope: No such directory", nullptr},
      {"rmdir top.txt", "top.txt: Not a directory", nullptr},
      {"rmdir", "Usage: rmdir <path>", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cmds);
    auto r = Session(c.cmds);
    EXPECT_EQ(r.status, 0) << r.out;
    if (c.refusal) {
      EXPECT_EQ(Count(r.out, c.refusal), 1) << r.out;
    }
    ExpectTree(img_, std::string(c.cmds).find("mv e/b.txt") == 0
                         ? Moved(files_, "e/b.txt", "b.txt")
                         : files_);
    if (!c.dir) continue;
    KELPO_Context *ctx = KELPO_OpenImage(img_.c_str());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(KELPO_LocateFile(ctx, c.dir) >= 0, c.refusal != nullptr);
    KELPO_CloseImage(ctx);
  }
}

// --- compact --------------------------------------------------------------

// A host tree of text and noise files to import.
Files HostTree(int dirs, int n) {
  Files files;
  for (int d = 0; d < dirs; d++)
    for (int i = 0; i < n; i++) {
      size_t len = 200 + (size_t)((i * 977 + d * 131) % 30000);
      u32 seed = 1000 + (u32)(i + 100 * d);
      auto data = i % 3 ? fragfix::Text(len, seed) : fragfix::Noise(len, seed);
      files["t/d" + std::to_string(d) + "/f" + std::to_string(i) + ".c"] =
          AsText(data);
    }
  return files;
}

// What a compaction must keep of every entry: all but where its block is.
struct Kept {
  KELPO_STAT st;
  bool operator==(const Kept &o) const {
    return st.date_time == o.st.date_time && st.flags == o.st.flags &&
           st.method == o.st.method && st.crc32 == o.st.crc32 &&
           st.usize == o.st.usize && st.csize == o.st.csize;
  }
};

std::map<std::string, Kept> Stats(const std::string &img, const Files &files) {
  std::map<std::string, Kept> out;
  KELPO_Context *ctx = KELPO_OpenImage(img.c_str());
  if (!ctx) return out;
  for (const auto &[p, d] : files) {
    Kept k{};
    KELPO_StatFile(ctx, p.c_str(), &k.st);
    out[p] = k;
  }
  KELPO_CloseImage(ctx);
  return out;
}

class CompactTest : public EditTest {
 protected:
  // The small tree with a real tree imported into it and half of that
  // removed again, as the base image.
  void SetUp() override {
    EditTest::SetUp();
    Files host = HostTree(4, 24);
    for (const auto &[p, d] : host) {
      std::string path = dir_.File(p);
      ASSERT_TRUE(e2e::MakeDirs(path.substr(0, path.rfind('/'))));
      ASSERT_TRUE(e2e::WriteFile(path, d));
    }
    e2e::RunOptions o;
    o.dir = dir_.path();
    o.input = "import t/**\nrm t/d1/*\nrm t/d3/*\nrm t/d0/f1*\nquit\n";
    auto r = e2e::Run({base_}, o);
    ASSERT_EQ(r.status, 0) << r.out;
    for (const auto &[p, d] : host)
      if (p.find("/d1/") == std::string::npos &&
          p.find("/d3/") == std::string::npos &&
          p.rfind("t/d0/f1", 0) != 0)
        files_[p] = d;
  }
};

TEST_F(CompactTest, PacksEveryBlockAndKeepsEveryFile) {
  std::map<std::string, Kept> before = Stats(base_, files_);
  long long was = (long long)e2e::ReadFile(base_).size();
  e2e::WriteFile(dir_.File("extra.txt"), "added after compacting\n");
  auto r = Session("compact\ncheck\nimport extra.txt\nmv t/d0 t/moved");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nChecked \\d+ files, 0 damaged\n")))
      << r.out;
  std::smatch m;
  std::regex line("Compacted .*work\\.img: (\\d+) -> (\\d+) bytes");
  ASSERT_TRUE(std::regex_search(r.out, m, line)) << r.out;
  EXPECT_EQ(std::stoll(m[1]), was);
  long long after = std::stoll(m[2]);
  EXPECT_LT(after, was * 3 / 4);
  EXPECT_FALSE(e2e::FileExists(dir_.File(".work.img.compact")));

  // The session went on with the new image: what it did after compacting
  // is there too.
  Files want = Moved(files_, "t/d0", "t/moved");
  want["extra.txt"] = "added after compacting\n";
  ExpectTree(img_, want);

  // Compacted alone: every block packed after the header, the table right
  // after them, and every entry as it was but for its block's place.
  e2e::WriteFile(img_, e2e::ReadFile(base_));
  r = Session("compact");
  ASSERT_TRUE(std::regex_search(r.out, m, line)) << r.out;
  std::string bytes = e2e::ReadFile(img_);
  EXPECT_EQ((long long)bytes.size(), std::stoll(m[2]));
  KELPO_Context *ctx = KELPO_OpenImage(img_.c_str());
  ASSERT_NE(ctx, nullptr);
  u64 end = 0, blocks = 0;
  for (const auto &[offs, size] : fragfix::Spans(ctx)) {
    EXPECT_EQ(offs, end) << "a gap before " << offs;
    end = offs + size;
    if (offs >= 64 && offs != (u64)ctx->offs) blocks += size;
  }
  EXPECT_EQ(end, bytes.size());
  EXPECT_EQ((u64)ctx->offs + (u64)ctx->ents * 64, bytes.size());
  EXPECT_EQ(bytes.size(), 64 + blocks + (u64)ctx->ents * 64);
  // The fork's stored bytes moved with it.
  int f = KELPO_LocateFork(ctx, KELPO_LocateFile(ctx, "e/b.txt"), "info");
  ASSERT_GE(f, 0);
  u64 at = KELPO_GetU64(ctx->root[f].offset);
  EXPECT_EQ(bytes.substr(at, 30), AsText(fragfix::Text(30, 17)));
  KELPO_CloseImage(ctx);
  EXPECT_EQ(Stats(img_, files_), before);
  ExpectTree(img_, files_);
}

// The image stays locked across the switch to the new file: no second
// process opens it while the shell that compacted it runs.
TEST_F(CompactTest, KeepsTheImageLocked) {
  auto term = Terminal();
  ASSERT_TRUE(term);
  e2e::Pty &p = *term;
  p.Send("compact\r");
  ASSERT_TRUE(p.WaitFor("Compacted")) << p.Output();
  ASSERT_TRUE(p.WaitFor("/> ")) << p.Output();
  e2e::RunOptions o;
  o.dir = dir_.path();
  o.input = "quit\n";
  auto second = e2e::Run({img_}, o);
  EXPECT_NE(second.out.find("in use by another process"), std::string::npos)
      << second.out;
  p.Send("quit\r");
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  ExpectTree(img_, files_);
}

// An image with a damaged fragmented file is not compacted: it would carry
// the damage into places other blocks take.
TEST(Compact, RefusesAnImageWithADamagedFile) {
  KELPO_Init();
  e2e::TempDir dir;
  for (const treefix::Damage &d : treefix::Damages()) {
    if (d.refusal || !d.fail_frag) continue;
    SCOPED_TRACE(d.name);
    std::string img = dir.File(std::string(d.name) + ".img");
    fragfix::ImageBuilder b(img);
    d.make(b);
    ASSERT_TRUE(b.Write());
    std::string bytes = e2e::ReadFile(img);
    e2e::RunOptions o;
    o.dir = dir.path();
    o.input = "compact\nquit\n";
    auto r = e2e::Run({img}, o);
    EXPECT_NE(r.out.find("not compacted: a fragmented file cannot be read"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(e2e::ReadFile(img), bytes);
    return;  // one such image is enough
  }
  FAIL() << "no damaged form with a damaged fragmented file";
}

// A fragmented fork has no path and so no cache record: its table is read
// from its entry, and its fragments move with it.
TEST(Compact, MovesAFragmentedFork) {
  KELPO_Init();
  e2e::TempDir dir;
  std::string img = dir.File("f.img");
  fragfix::ImageBuilder b(img);
  std::vector<byte> gap(500, 7);
  b.Append(gap.data(), gap.size());
  b.AddStored("f.txt", fragfix::Text(100, 1));
  fragfix::FragOpts o;
  o.frag_size = 1024;
  o.methods = {8, 0, 8};
  int fork = b.AddFragmented("$:info", fragfix::Text(3000, 2), o).entry;
  ASSERT_TRUE(b.Write());
  KELPO_Context *ctx = KELPO_OpenImage(img.c_str());
  ASSERT_NE(ctx, nullptr);
  long long before = 0, after = 0;
  std::string out = kfix::Capture(
      [&] { EXPECT_EQ(KELPO_CompactImage(&ctx, &before, &after), 0); });
  EXPECT_LE(after, before - 500) << out;  // the table is coded anew
  // The check reads every fragment of a fork against its checksum.
  std::vector<KELPO_Damage> found;
  EXPECT_EQ(KELPO_CheckImage(ctx, &found), 0)
      << (found.empty() ? "" : found[0].path + ": " + found[0].why);
  u32 len = 0;
  for (const fragfix::Rec &r : fragfix::ReadTable(ctx, fork)) len += r.usize;
  EXPECT_EQ(len, 3000u);
  KELPO_CloseImage(ctx);
}

// Compacts ctx, which must be refused and left as it was; what it printed.
std::string RefusedCompact(KELPO_Context *&ctx) {
  KELPO_Context *was = ctx;
  std::string out = kfix::Capture([&] {
    EXPECT_EQ(KELPO_CompactImage(&ctx, nullptr, nullptr), -1);
  });
  EXPECT_EQ(ctx, was);
  return out;
}

// A handle left open would point into the old context: refused, and the
// old context goes on.
TEST(Compact, RefusesWhileAFileIsOpen) {
  KELPO_Init();
  e2e::TempDir dir;
  std::string img = dir.File("a.img");
  ASSERT_EQ(KELPO_CreateImage(img.c_str()), 0);
  KELPO_Context *ctx = KELPO_OpenImage(img.c_str());
  ASSERT_NE(ctx, nullptr);
  KELPO_FILE *f = KELPO_OpenFile(ctx, "f.txt", "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(KELPO_Write(f, "kept", 4), 4);
  std::string out = RefusedCompact(ctx);
  EXPECT_NE(out.find("not compacted: a file is open"), std::string::npos) << out;
  EXPECT_EQ(KELPO_Close(f), 0);
  EXPECT_EQ(KELPO_CompactImage(&ctx, nullptr, nullptr), 0);
  EXPECT_EQ(KELPO_CloseImage(ctx), 0);
  ExpectTree(img, {{"f.txt", "kept"}});
}

// The new file is renamed over the image's name: once the image has been
// moved away and another image made under its name (perhaps in another
// session's use), compacting would replace that one instead.
TEST(Compact, RefusesOnceTheImageIsMovedAway) {
  KELPO_Init();
  e2e::TempDir dir;
  std::string img = dir.File("a.img"), moved = dir.File("moved.img");
  ASSERT_EQ(KELPO_CreateImage(img.c_str()), 0);
  KELPO_Context *ctx = KELPO_OpenImage(img.c_str());
  ASSERT_NE(ctx, nullptr);
  auto put = [](KELPO_Context *c, const char *name) {
    KELPO_FILE *f = KELPO_OpenFile(c, name, "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(KELPO_Write(f, name, 4), 4);
    EXPECT_EQ(KELPO_Close(f), 0);
  };
  put(ctx, "mine");
  ASSERT_EQ(std::rename(img.c_str(), moved.c_str()), 0);
  ASSERT_EQ(KELPO_CreateImage(img.c_str()), 0);
  KELPO_Context *other = KELPO_OpenImage(img.c_str());
  ASSERT_NE(other, nullptr);
  put(other, "ours");
  std::string out = RefusedCompact(ctx);
  EXPECT_NE(out.find("not compacted: the image was moved or replaced"),
            std::string::npos)
      << out;
  EXPECT_FALSE(e2e::FileExists(dir.File(".a.img.compact")));
  EXPECT_EQ(KELPO_CloseImage(other), 0);
  EXPECT_EQ(KELPO_CloseImage(ctx), 0);
  ExpectTree(img, {{"ours", "ours"}});
  ExpectTree(moved, {{"mine", "mine"}});
}

// Nor is an image with another name (a hard link): that name would keep
// the old file, open to a second session while this one goes on.
TEST(Compact, RefusesAnImageWithAnotherName) {
  KELPO_Init();
  e2e::TempDir dir;
  std::string img = dir.File("a.img"), other = dir.File("b.img");
  ASSERT_EQ(KELPO_CreateImage(img.c_str()), 0);
  ASSERT_EQ(link(img.c_str(), other.c_str()), 0);
  KELPO_Context *ctx = KELPO_OpenImage(img.c_str());
  ASSERT_NE(ctx, nullptr);
  std::string out = RefusedCompact(ctx);
  EXPECT_NE(out.find("not compacted: the image has other names"),
            std::string::npos)
      << out;
  EXPECT_EQ(KELPO_OpenImage(other.c_str()), nullptr);  // still locked
  EXPECT_EQ(KELPO_CloseImage(ctx), 0);
}

// --- faults ------------------------------------------------------------------

struct Mode {
  const char *mode;
  bool from;
};
const Mode kModes[] = {{"fail", false}, {"short", false}, {"fail", true},
                       {"short", true}};

std::vector<std::pair<std::string, std::string>> FaultAt(long k, const Mode &m) {
  return {{"KELPO_FAULT_AT", std::to_string(k)},
          {"KELPO_FAULT_MODE", m.mode},
          {"KELPO_FAULT_FROM", m.from ? "1" : "0"}};
}

TEST_F(CompactTest, AFaultAtAnyWriteLeavesTheOldImage) {
  const std::string count = dir_.File("count");
  auto clean = Session("compact", KELPOSH_FAULT_BIN,
                       {{"KELPO_FAULT_COUNT", count}});
  ASSERT_EQ(clean.status, 0) << clean.out;
  long n = std::atol(e2e::ReadFile(count).c_str());
  ASSERT_GE(n, 3);  // a first, a middle and a last write
  const std::string old = e2e::ReadFile(base_);
  for (const Mode &m : kModes)
    for (long k = 1; k <= n; k++) {
      SCOPED_TRACE(std::string(m.mode) + (m.from ? " from " : " at ") +
                   std::to_string(k) + " of " + std::to_string(n));
      auto r = Session("compact", KELPOSH_FAULT_BIN, FaultAt(k, m));
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(Count(r.out, "Compacted"), 0);
      EXPECT_NE(r.out.find("not compacted: No space left on device"),
                std::string::npos)
          << r.out;
      EXPECT_TRUE(e2e::ReadFile(img_) == old);
      EXPECT_FALSE(e2e::FileExists(dir_.File(".work.img.compact")));
      if (HasFailure()) return;
    }
}

// A session of moves of every kind, run with its k-th write failing for
// every k: each moved entry ends in exactly one of its two places, whole,
// and nothing else changes.
TEST_F(EditTest, AFaultAtAnyWriteLeavesEachMovedEntryInOnePlace) {
  const std::pair<std::string, std::string> moves[] = {
      {"top.txt", "top2.txt"},   {"d/sub", "e/sub"},
      {"e/b.txt", "d/b2.txt"},   {"d/big.frag", "big.frag"},
      {"d/many00", "e/m0"},      {"d/st.bin", "d/ST2.bin"},
  };
  std::string cmds;
  for (const auto &[from, to] : moves) cmds += "mv " + from + " " + to + "\n";
  const std::string count = dir_.File("count");
  auto clean = Session(cmds, KELPOSH_FAULT_BIN, {{"KELPO_FAULT_COUNT", count}});
  ASSERT_EQ(clean.status, 0) << clean.out;
  long n = std::atol(e2e::ReadFile(count).c_str());
  ASSERT_GE(n, (long)std::size(moves));
  for (const Mode &m : kModes)
    for (long k = 1; k <= n + 1; k++) {
      std::string what = std::string(m.mode) + (m.from ? " from " : " at ") +
                         std::to_string(k) + " of " + std::to_string(n);
      SCOPED_TRACE(what);
      auto r = Session(cmds, KELPOSH_FAULT_BIN, FaultAt(k, m));
      EXPECT_EQ(r.status, k <= n ? 1 : 0) << r.out;
      Files have;
      std::string why;
      ASSERT_TRUE(Contents(img_, &have, &why)) << why << "\n" << r.out;
      // Each move landed or not, as a whole; the tree is the one that
      // follows from which did.
      Files want = files_;
      for (const auto &[from, to] : moves) {
        bool at_old = false, at_new = false;
        for (const auto &[p, d] : files_) {
          if (p != from && p.rfind(from + "/", 0) != 0) continue;
          std::string moved = to + p.substr(from.size());
          (have.count(p) ? at_old : at_new) = true;
          EXPECT_NE(have.count(p), have.count(moved)) << p << " " << r.out;
        }
        EXPECT_NE(at_old, at_new) << from << " is split\n" << r.out;
        if (at_new) want = Moved(want, from, to);
      }
      EXPECT_EQ(Diff(have, want), "") << r.out;
      KELPO_Context *ctx = KELPO_OpenImage(img_.c_str());
      ASSERT_NE(ctx, nullptr);
      EXPECT_EQ(ForkCrc(ctx, want.count("e/b.txt") ? "e/b.txt" : "d/b2.txt"),
                (long long)fork_crc_);
      KELPO_CloseImage(ctx);
      if (HasFailure()) return;
    }
}

}  // namespace
