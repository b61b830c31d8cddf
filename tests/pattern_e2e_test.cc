// "import", "export" and "rm" through the real kelposh binary, on real host
// trees in temporary directories. The image lives beside the host working
// directory, never inside it, so "import **" does not take it in as well.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "e2e.h"
#include "host_tree.h"
#include "image_fixture.h"
#include "kelpo.h"

namespace fs = std::filesystem;

namespace {

u32 LibCrc(const std::string &s) {
  return ~static_cast<u32>(
      crc32(0, reinterpret_cast<const Bytef *>(s.data()), s.size()));
}

// A host working directory work/ and an image img.kelpo next to it.
class PatternE2E : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);  // inherited by the shell
    tzset();
    ASSERT_EQ(KELPO_Init(), 0);
    work_ = dir_.File("work");
    image_ = dir_.File("img.kelpo");
    ASSERT_TRUE(e2e::MakeDirs(work_));
    KELPO_CreateImage(image_.c_str());
  }

  // Runs the script (a "quit" is added) in work/ and returns the lines the
  // commands printed: prompt lines, which begin with the working directory
  // and ":", are left out.
  std::vector<std::string> Shell(const std::string &script,
                                 e2e::RunResult *res = nullptr) {
    e2e::RunResult r =
        e2e::Run({image_}, {.dir = work_, .input = script + "quit\n"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(r.timed_out);
    std::string prompt = fs::canonical(work_).string() + ":";
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < r.out.size()) {
      size_t nl = r.out.find('\n', at);
      if (nl == std::string::npos) nl = r.out.size();
      std::string line = r.out.substr(at, nl - at);
      at = nl + 1;
      line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
      if (line.empty() || line.rfind(prompt, 0) == 0) continue;
      lines.push_back(line);
    }
    if (res) *res = r;
    return lines;
  }

  // Opens the image in this process for inspection.
  struct Opened {
    KELPO_Context *ctx;
    ~Opened() {
      if (ctx) KELPO_CloseImage(ctx);
    }
  };
  Opened Open() {
    Opened o{KELPO_OpenImage(image_.c_str())};
    EXPECT_NE(o.ctx, nullptr);
    return o;
  }
  static std::string Get(KELPO_Context *ctx, const char *path) {
    if (KELPO_LocateFile(ctx, path) < 0) return "<missing>";
    KELPO_FILE *fd = KELPO_OpenFile(ctx, path, "rb");
    if (!fd) return "<unreadable>";
    std::string s;
    char buf[4096];
    int n;
    while ((n = KELPO_Read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
    KELPO_Close(fd);
    return s;
  }
  static bool IsImageDir(KELPO_Context *ctx, const char *path) {
    KELPO_STAT st;
    return KELPO_StatFile(ctx, path, &st) == 0 && (st.flags & KELPO_FL_DIR);
  }
  void Put(KELPO_Context *ctx, const char *path, const std::string &data) {
    KELPO_FILE *fd = KELPO_OpenFile(ctx, path, "wb");
    ASSERT_NE(fd, nullptr) << path;
    KELPO_Write(fd, data.data(), static_cast<int>(data.size()));
    KELPO_Close(fd);
  }
  void HostFile(const std::string &rel, const std::string &data) {
    fs::path p = fs::path(work_) / rel;
    ASSERT_TRUE(e2e::MakeDirs(p.parent_path().string()));
    ASSERT_TRUE(e2e::WriteFile(p.string(), data));
  }

  e2e::TempDir dir_;
  std::string work_, image_;
};

using Lines = std::vector<std::string>;
Lines Sorted(Lines v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---------------------------------------------------------------------------
// import
// ---------------------------------------------------------------------------

TEST_F(PatternE2E, ImportStarStaysInTheDirectoryDoubleStarDescends) {
  HostFile("a.txt", "alpha");
  HostFile("b.bin", "binary");
  HostFile("d/c.txt", "gamma");

  EXPECT_EQ(Shell("import *.txt\n"), Lines{"a.txt"});
  {
    Opened o = Open();
    EXPECT_EQ(Get(o.ctx, "a.txt"), "alpha");
    EXPECT_EQ(Get(o.ctx, "b.bin"), "<missing>");
    EXPECT_LT(KELPO_LocateFile(o.ctx, "d"), 0);
  }
  EXPECT_EQ(Sorted(Shell("import **.txt\n")), (Lines{"a.txt", "d/c.txt"}));
  Opened o = Open();
  EXPECT_TRUE(IsImageDir(o.ctx, "d"));
  EXPECT_EQ(Get(o.ctx, "d/c.txt"), "gamma");
  EXPECT_EQ(Get(o.ctx, "b.bin"), "<missing>");
}

TEST_F(PatternE2E, PatternsRunOncePerArgumentAndSilentlyWhenNothingMatches) {
  HostFile("a.txt", "alpha");
  HostFile("b.bin", "binary");
  EXPECT_EQ(Shell("import a.txt *.txt\n"
                  "import *.zzz\n"
                  "import\nexport\nrm\n"),
            (Lines{"a.txt", "a.txt"}));
  Opened o = Open();
  EXPECT_EQ(Get(o.ctx, "a.txt"), "alpha");
}

TEST_F(PatternE2E, ImportedFileCarriesItsPackedLocalModificationTime) {
  HostFile("stamped.txt", "t");
  time_t mt = 1142433005;  // 2006-03-15 14:30:05 UTC
  struct utimbuf ut = {mt, mt};
  ASSERT_EQ(utime((work_ + "/stamped.txt").c_str(), &ut), 0);
  Shell("import stamped.txt\n");
  Opened o = Open();
  KELPO_STAT st;
  ASSERT_EQ(KELPO_StatFile(o.ctx, "stamped.txt", &st), 0);
  EXPECT_EQ(st.date_time, 842365805u);
}

TEST_F(PatternE2E, ImportSkipsDirectoryLinksFollowsFileLinksAndEnds) {
  HostFile("d/f.txt", "file");
  ASSERT_EQ(symlink("..", (work_ + "/d/up").c_str()), 0);  // a loop
  ASSERT_EQ(symlink("d/f.txt", (work_ + "/lf").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (work_ + "/dangling").c_str()), 0);
  // A FIFO has no end to copy up to; opening it would block.
  ASSERT_EQ(mkfifo((work_ + "/pipe").c_str(), 0600), 0);

  EXPECT_EQ(Sorted(Shell("import **\n")), (Lines{"d/f.txt", "lf"}));
  Opened o = Open();
  EXPECT_EQ(Get(o.ctx, "lf"), "file");
  EXPECT_LT(KELPO_LocateFile(o.ctx, "d/up"), 0);
  EXPECT_LT(KELPO_LocateFile(o.ctx, "pipe"), 0);
}

TEST_F(PatternE2E, HostReadErrorLeavesNoPartialCopy) {
  HostFile("ok.txt", "fine");
  // A regular file whose reads fail (EIO): the shell's own memory at 0.
  ASSERT_EQ(symlink("/proc/self/mem", (work_ + "/mem").c_str()), 0);
  Lines out = Shell("import **\n");
  EXPECT_NE(std::find(out.begin(), out.end(), "Fail Read: mem"), out.end())
      << testing::PrintToString(out);
  Opened o = Open();
  EXPECT_LT(KELPO_LocateFile(o.ctx, "mem"), 0);
  EXPECT_EQ(Get(o.ctx, "ok.txt"), "fine");
}

// A file the image holds already, copied again from a host file whose
// reads fail, keeps what it held: by "import" (read whole ahead, or piece
// by piece with one thread) and when named on the command line.
TEST_F(PatternE2E, HostReadErrorKeepsTheFileAsItWas) {
  ASSERT_EQ(symlink("/proc/self/mem", (work_ + "/mem").c_str()), 0);
  struct Way {
    const char *threads;
    bool named;
  };
  for (Way w : {Way{"1", false}, Way{"4", false}, Way{"1", true}, Way{"4", true}}) {
    SCOPED_TRACE(std::string(w.threads) + (w.named ? " named" : " import"));
    {
      Opened o = Open();
      Put(o.ctx, "mem", "stored before");
    }
    e2e::RunOptions opt{.dir = work_,
                        .input = w.named ? "quit\n" : "import mem\nquit\n",
                        .env = {{"KELPO_THREADS", w.threads}}};
    e2e::RunResult r = w.named ? e2e::Run({image_, "mem"}, opt)
                               : e2e::Run({image_}, opt);
    EXPECT_NE(r.out.find("Fail Read: mem\n"), std::string::npos) << r.out;
    Opened o = Open();
    EXPECT_EQ(Get(o.ctx, "mem"), "stored before");
  }
}

// ---------------------------------------------------------------------------
// rm
// ---------------------------------------------------------------------------

TEST_F(PatternE2E, RmStarTakesOnlyFilesDirectlyInTheDirectory) {
  {
    Opened o = Open();
    for (const char *p : {"docs/a", "docs/b", "docs/sub/c", "a"})
      Put(o.ctx, p, p);
  }
  EXPECT_EQ(Sorted(Shell("cd /docs\nrm *\n")), (Lines{"a", "b"}));
  {
    Opened o = Open();
    EXPECT_EQ(Get(o.ctx, "docs/a"), "<missing>");
    EXPECT_EQ(Get(o.ctx, "docs/b"), "<missing>");
    EXPECT_EQ(Get(o.ctx, "docs/sub/c"), "docs/sub/c");
    EXPECT_EQ(Get(o.ctx, "a"), "a");
    EXPECT_TRUE(IsImageDir(o.ctx, "docs"));
  }
  EXPECT_EQ(Sorted(Shell("rm **\n")), (Lines{"a", "docs/sub/c"}));
  Opened o = Open();
  EXPECT_EQ(Get(o.ctx, "a"), "<missing>");
  EXPECT_EQ(Get(o.ctx, "docs/sub/c"), "<missing>");
  EXPECT_TRUE(IsImageDir(o.ctx, "docs"));
  EXPECT_TRUE(IsImageDir(o.ctx, "docs/sub"));
}

// Which names an "rm" takes, as the README and the manual page state the
// rules: only the first star keeps to one component (after it "*" crosses
// "/" and "\" is an ordinary byte), a final star needs a byte, "?" takes a
// "/" too, and letters match in either case.
TEST_F(PatternE2E, RmTakesTheNamesThePatternRulesSay) {
  const std::vector<std::string> tree = {
      "a", "ab", "A.TXT", "foo*bar.txt", "fooXbar.txt", "d/c.txt", "d/e/f.txt"};
  struct {
    const char *pattern;
    Lines removed;
  } cases[] = {
      {"*.txt", {"A.TXT", "foo*bar.txt", "fooXbar.txt"}},
      {"*/*.txt", {"d/c.txt", "d/e/f.txt"}},
      {"d/*.txt", {"d/c.txt"}},
      {"a*", {"A.TXT", "ab"}},
      {"foo\\*bar.txt", {"foo*bar.txt"}},
      {"*oo\\*bar.txt", {}},
      {"d?c.txt", {"d/c.txt"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pattern);
    ASSERT_EQ(KELPO_CreateImage(image_.c_str()), 0);
    {
      Opened o = Open();
      for (const std::string &p : tree) Put(o.ctx, p.c_str(), p);
    }
    EXPECT_EQ(Sorted(Shell(std::string("rm ") + c.pattern + "\n")),
              Sorted(c.removed));
    Opened o = Open();
    for (const std::string &p : tree) {
      bool gone = std::find(c.removed.begin(), c.removed.end(), p) !=
                  c.removed.end();
      EXPECT_EQ(Get(o.ctx, p.c_str()), gone ? "<missing>" : p) << p;
    }
  }
}

// ---------------------------------------------------------------------------
// export
// ---------------------------------------------------------------------------

TEST_F(PatternE2E, ExportRecreatesARealTreeInAnEmptyDirectory) {
  std::string src = dir_.File("src"), out = dir_.File("out");
  hosttree::CopyTree("/usr/include/linux/netfilter", src);
  ASSERT_TRUE(e2e::MakeDirs(src + "/deep/er"));  // two levels made at once
  ASSERT_TRUE(e2e::WriteFile(src + "/deep/er/x.bin", std::string("\0\xff\x01", 3)));
  ASSERT_TRUE(e2e::MakeDirs(out));
  e2e::RunResult r = e2e::Run(
      {image_}, {.dir = src, .input = "import **\nlcd ../out\nexport **\nquit\n"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("Fail"), std::string::npos) << r.out;
  auto want = hosttree::Files(src), got = hosttree::Files(out);
  ASSERT_GT(want.size(), 50u);
  ASSERT_EQ(got.size(), want.size());
  for (const auto &[path, bytes] : want)
    EXPECT_TRUE(got[path] == bytes) << path;  // byte for byte
}

TEST_F(PatternE2E, ExportPassesOverASubtreeAHostFileStandsIn) {
  {
    Opened o = Open();
    Put(o.ctx, "sub/x", "inner");
    Put(o.ctx, "sub/deeper/y", "deepest");
    Put(o.ctx, "top.txt", "outer");
  }
  HostFile("sub", "a host file");
  EXPECT_EQ(Sorted(Shell("export **\n")),
            (Lines{"sub: Not a directory", "top.txt"}));
  EXPECT_EQ(e2e::ReadFile(work_ + "/sub"), "a host file");
  EXPECT_EQ(e2e::ReadFile(work_ + "/top.txt"), "outer");
}

// A directory is made only when something is put in it: a narrow pattern
// leaves the host without the image's other directories, and a host file
// in the way of one it does not need goes unmentioned.
TEST_F(PatternE2E, ExportMakesOnlyTheDirectoriesItFills) {
  {
    Opened o = Open();
    Put(o.ctx, "sub/x", "inner");
    Put(o.ctx, "top.txt", "outer");
    ASSERT_EQ(KELPO_MkDir(o.ctx, "empty"), 0);
  }
  HostFile("sub", "a host file");
  EXPECT_EQ(Shell("export top.txt\n"), (Lines{"top.txt"}));
  EXPECT_FALSE(e2e::FileExists(work_ + "/empty"));
  EXPECT_EQ(e2e::ReadFile(work_ + "/sub"), "a host file");
  // "**" matches the empty directory's own path, so it is recreated.
  EXPECT_EQ(Sorted(Shell("export **\n")),
            (Lines{"sub: Not a directory", "top.txt"}));
  EXPECT_TRUE(fs::is_directory(work_ + "/empty"));
}

TEST_F(PatternE2E, ExportReportsAHostFileItCannotCreate) {
  {
    Opened o = Open();
    Put(o.ctx, "a.txt", "first");
    Put(o.ctx, "b.txt", "second");
  }
  ASSERT_TRUE(e2e::MakeDirs(work_ + "/a.txt"));  // in the way of the file
  e2e::RunResult r =
      e2e::Run({image_}, {.dir = work_, .input = "export *.txt\nquit\n"});
  EXPECT_NE(r.out.find("a.txt\nFail Write: a.txt\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(e2e::ReadFile(work_ + "/b.txt"), "second");  // the walk goes on
  EXPECT_EQ(r.status, 1);  // a file asked for was not written
}

// An image that holds a file of its own name, exported beside itself, with
// and without workers: the image is no host copy of that file and stays
// whole. Nor is another image that another session has open: emptied and
// written under that session, it would lose all the session stored.
TEST_F(PatternE2E, ExportNeverWritesOverTheImageItself) {
  image_ = work_ + "/img.kelpo";
  const std::string other = work_ + "/other.kelpo";
  for (const char *threads : {"1", "4"}) {
    KELPO_CreateImage(image_.c_str());
    {
      Opened o = Open();
      Put(o.ctx, "img.kelpo", "not an image");
      Put(o.ctx, "other.kelpo", "an older copy");
      Put(o.ctx, "b.txt", "second");
    }
    ASSERT_EQ(KELPO_CreateImage(other.c_str()), 0);
    Opened in_use{KELPO_OpenImage(other.c_str())};
    ASSERT_NE(in_use.ctx, nullptr);
    Put(in_use.ctx, "mine", "stored by the other session");
    ASSERT_EQ(KELPO_CommitImage(in_use.ctx), 0);
    e2e::RunResult r = e2e::Run(
        {image_}, {.dir = work_, .input = "export *\nquit\n",
                   .env = {{"KELPO_THREADS", threads}}});
    for (const char *line : {"img.kelpo\nFail Write: img.kelpo\n",
                             "other.kelpo\nFail Write: other.kelpo\n"})
      EXPECT_NE(r.out.find(line), std::string::npos) << threads << r.out;
    EXPECT_EQ(r.status, 1) << threads;
    EXPECT_EQ(e2e::ReadFile(work_ + "/b.txt"), "second") << threads;
    KELPO_CloseImage(in_use.ctx);
    in_use.ctx = KELPO_OpenImage(other.c_str());
    ASSERT_NE(in_use.ctx, nullptr) << threads;
    EXPECT_EQ(Get(in_use.ctx, "mine"), "stored by the other session")
        << threads;
    Opened o = Open();
    if (!o.ctx) continue;
    EXPECT_EQ(Get(o.ctx, "img.kelpo"), "not an image") << threads;
    EXPECT_EQ(Get(o.ctx, "b.txt"), "second") << threads;
  }
}

// A symlink where an exported file goes, planted by someone else in a
// shared directory, would have the export write wherever it leads.
TEST_F(PatternE2E, ExportNeverWritesThroughASymlink) {
  {
    Opened o = Open();
    Put(o.ctx, "a.txt", "from the image");
    Put(o.ctx, "b.txt", "second");
  }
  const std::string target = dir_.File("elsewhere");
  for (const char *threads : {"1", "4"}) {
    ASSERT_TRUE(e2e::WriteFile(target, "untouched"));
    std::error_code ec;
    fs::remove(work_ + "/a.txt", ec);
    fs::create_symlink(target, work_ + "/a.txt");
    e2e::RunResult r = e2e::Run(
        {image_}, {.dir = work_, .input = "export *.txt\nquit\n",
                   .env = {{"KELPO_THREADS", threads}}});
    EXPECT_NE(r.out.find("a.txt\nFail Write: a.txt\n"), std::string::npos)
        << threads << r.out;
    EXPECT_EQ(r.status, 1) << threads;
    EXPECT_EQ(e2e::ReadFile(target), "untouched") << threads;
    EXPECT_TRUE(fs::is_symlink(work_ + "/a.txt")) << threads;
    EXPECT_EQ(e2e::ReadFile(work_ + "/b.txt"), "second") << threads;
  }
}

TEST_F(PatternE2E, CraftedImageNamesCannotLeadExportOutside) {
  // work/ sits in outer/, which must stay as it is.
  work_ = dir_.File("outer/work");
  ASSERT_TRUE(e2e::MakeDirs(work_ + "/a"));
  kfix::Image img;
  auto entry = [&](int i, const char *name, u32 chain) -> kfix::Entry & {
    kfix::Entry &e = img.entries[i];
    e.name = name;
    e.chain = chain;
    return e;
  };
  auto file = [&](int i, const char *name, const std::string &data, u64 at,
                  u32 chain) {
    kfix::Entry &e = entry(i, name, chain);
    e.crc32 = LibCrc(data);
    e.usize = e.csize = static_cast<u32>(data.size());
    e.offset = at;
    img.blocks[at] = std::vector<byte>(data.begin(), data.end());
  };
  entry(0, "", 1);
  file(1, "fine.txt", "fine", 4096, 2);
  kfix::Entry &up = entry(2, "..", 4);
  up.flags = KELPO_FL_DIR;
  up.crc32 = 3;  // first child
  file(3, "evil", "EVIL", 4100, 0);
  file(4, "../up", "UP", 4104, 5);
  file(5, "a/b", "AB", 4106, 6);
  file(6, ".", "DOT", 4108, 7);
  entry(7, "", 8);  // an unnamed entry ends the chain
  file(8, "after", "AFTER", 4111, 0);
  ASSERT_TRUE(kfix::WriteImage(image_, img));

  Lines out = Shell("export **\n");
  EXPECT_EQ(out, (Lines{"fine.txt", "Bad Name: '..'", "Bad Name: '../up'",
                        "Bad Name: 'a/b'", "Bad Name: '.'"}));
  EXPECT_EQ(e2e::ReadFile(work_ + "/fine.txt"), "fine");
  std::set<std::string> outer, inner;
  for (const auto &e : fs::directory_iterator(dir_.File("outer")))
    outer.insert(e.path().filename().string());
  for (const auto &e : fs::recursive_directory_iterator(work_))
    inner.insert(fs::relative(e.path(), work_).string());
  EXPECT_EQ(outer, (std::set<std::string>{"work"}));
  EXPECT_EQ(inner, (std::set<std::string>{"a", "fine.txt"}));
}

// ---------------------------------------------------------------------------
// A real tree there and back
// ---------------------------------------------------------------------------

// Copies up to max_files regular files of src below dst, keeping only names
// an image holds unchanged: components of at most 31 bytes, no "$" start,
// no two paths equal but for letter case. Returns the relative file paths.
std::vector<std::string> CopyTree(const fs::path &src, const fs::path &dst,
                                  size_t max_files) {
  std::vector<std::string> files;
  std::set<std::string> folded;
  for (auto it = fs::recursive_directory_iterator(
           src, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator() && files.size() < max_files;
       ++it) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    fs::path rel = fs::relative(it->path(), src);
    bool ok = true;
    for (const auto &c : rel) {
      std::string s = c.string();
      if (s.size() > 31 || s[0] == '$') ok = false;
    }
    std::string low = rel.string();
    for (char &ch : low) ch = static_cast<char>(std::tolower(ch));
    if (!ok || !folded.insert(low).second) continue;
    fs::create_directories((dst / rel).parent_path());
    fs::copy_file(it->path(), dst / rel);
    files.push_back(rel.string());
  }
  return files;
}

TEST_F(PatternE2E, RealTreeRoundTripsByteForByte) {
  fs::path src = "/usr/include/x86_64-linux-gnu";
  if (!fs::is_directory(src)) src = "/usr/include";
  std::vector<std::string> files = CopyTree(src, work_, 400);
  ASSERT_GE(files.size(), 200u);
  std::set<std::string> dirs;
  for (const auto &f : files)
    for (fs::path p = fs::path(f).parent_path(); !p.empty();
         p = p.parent_path())
      dirs.insert(p.string());
  ASSERT_FALSE(dirs.empty());

  Lines imported = Shell("import **\n");
  // The root table grows on the way, which the library reports.
  std::erase_if(imported, [](const std::string &l) {
    return l.rfind("Expand Root ", 0) == 0;
  });
  EXPECT_EQ(Sorted(imported), Sorted(files));
  {
    Opened o = Open();
    for (const auto &d : dirs) EXPECT_TRUE(IsImageDir(o.ctx, d.c_str())) << d;
  }

  std::string out = dir_.File("out");
  for (const auto &d : dirs) ASSERT_TRUE(e2e::MakeDirs(out + "/" + d));
  work_ = out;
  Lines exported = Shell("export **\n");
  EXPECT_EQ(Sorted(exported), Sorted(files));
  size_t regular = 0;
  for (const auto &e : fs::recursive_directory_iterator(out))
    if (e.is_regular_file()) regular++;
  EXPECT_EQ(regular, files.size());
  for (const auto &f : files)
    EXPECT_TRUE(e2e::ReadFile(out + "/" + f) ==
                e2e::ReadFile(dir_.File("work/" + f)))
        << f << " differs";
}

}  // namespace
