// The shell against the accidents of real use: a second shell on the same
// image, a file system that fills up during an import, and one mounted
// read-only. Real processes, real files; the disk is a small tmpfs, mounted
// where the test may (as root), skipped with a message elsewhere.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e.h"
#include "image_fixture.h"
#include "kelpo.h"

namespace {

namespace fs = std::filesystem;

TEST(SecondShell, IsRefusedAndTheFirstKeepsItsFiles) {
  e2e::TempDir dir;
  for (int i = 0; i < 40; i++)
    e2e::WriteFile(dir.File("a" + std::to_string(i) + ".txt"),
                   "first shell's file " + std::to_string(i) + "\n");
  e2e::Pty first({"-c", "s.img"}, dir.path());
  ASSERT_TRUE(first.WaitFor("/> "));
  first.Send("import a*.txt\r");
  ASSERT_TRUE(first.WaitFor("/> "));
  // The first shell stays open: a second one, also with -c, is refused
  // before anything is read or written.
  auto before = e2e::ReadFile(dir.File("s.img"));
  for (std::vector<std::string> args :
       {std::vector<std::string>{"s.img"}, {"-c", "s.img"}}) {
    auto r = e2e::Run(args, {.dir = dir.path(), .input = "import *\nquit\n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "kelposh: cannot open image 's.img': in use by another "
                     "process\n");
    EXPECT_EQ(e2e::ReadFile(dir.File("s.img")), before);
  }
  first.Send("quit\r");
  EXPECT_EQ(first.Wait(), 0);

  KELPO_Init();
  KELPO_Context *ctx = KELPO_OpenImage(dir.File("s.img").c_str());
  ASSERT_NE(ctx, nullptr);
  std::map<std::string, std::string> files;
  EXPECT_TRUE(kfix::ReadTree(ctx, "", &files));
  KELPO_CloseImage(ctx);
  EXPECT_EQ(files.size(), 40u);
  for (int i = 0; i < 40; i++)
    EXPECT_EQ(files["a" + std::to_string(i) + ".txt"],
              "first shell's file " + std::to_string(i) + "\n");
}

// A tmpfs of a few MB, unmounted (and its directory removed) at the end.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string &where, const char *size) : dir_(where) {
    fs::create_directories(dir_);
    std::string opts = std::string("size=") + size;
    mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// An image on a disk mounted read-only is refused with the host's reason,
// not taken for a damaged one.
TEST(ReadOnlyDisk, TheImageIsRefusedWithTheHostsReason) {
  e2e::TempDir dir;
  SmallDisk disk(dir.File("disk"), "1m");
  if (!disk.mounted())
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root): not tested";
  auto r = e2e::Run({"-c", "disk/r.img"}, {.dir = dir.path(), .input = "quit\n"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(mount("tmpfs", dir.File("disk").c_str(), "tmpfs",
                  MS_REMOUNT | MS_RDONLY, nullptr), 0);
  r = e2e::Run({"disk/r.img"}, {.dir = dir.path(), .input = "quit\n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "kelposh: cannot open image 'disk/r.img': Read-only file "
                   "system\n");
}

class FullDisk : public testing::TestWithParam<const char *> {};

TEST_P(FullDisk, ImportStopsOnceAndTheImageHoldsWholeFiles) {
  const std::string tree = "/usr/include";
  if (!fs::is_directory(tree)) GTEST_SKIP() << "no " << tree << " to import";
  e2e::TempDir dir;
  SmallDisk disk(dir.File("disk"), GetParam());
  if (!disk.mounted())
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root): not tested";
  std::string img = dir.File("disk/full.img");
  auto r = e2e::Run({"-c", img},
                    {.dir = tree, .input = "import **\nquit\n",
                     .timeout_ms = 120000});
  EXPECT_EQ(r.status, 1) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
  // One failure, with the host's reason, and how much was stored.
  size_t first = r.out.find("Fail Write: ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(r.out.find("Fail Write: ", first + 1), std::string::npos);
  size_t eol = r.out.find('\n', first);
  EXPECT_NE(r.out.substr(first, eol - first).find("No space left on device"),
            std::string::npos)
      << r.out.substr(first, 200);
  EXPECT_NE(r.out.find("files stored before the failure"), std::string::npos);
  EXPECT_EQ(r.out.find("error at"), std::string::npos);

  KELPO_Init();
  KELPO_Context *ctx = KELPO_OpenImage(img.c_str());
  ASSERT_NE(ctx, nullptr);
  std::map<std::string, std::string> files;
  EXPECT_TRUE(kfix::ReadTree(ctx, "", &files));
  KELPO_CloseImage(ctx);
  EXPECT_GT(files.size(), 10u);
  for (const auto &[path, data] : files) {
    // A name over 31 bytes is kept shortened; its host file has the long one.
    if (!e2e::FileExists(tree + "/" + path) &&
        path.find('~') != std::string::npos)
      continue;
    EXPECT_EQ(data, e2e::ReadFile(tree + "/" + path)) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Tmpfs, FullDisk, testing::Values("1m", "3m", "8m"),
                         [](const testing::TestParamInfo<const char *> &i) {
                           return std::string("Of") + i.param;
                         });

}  // namespace
