// What a failed write and a second context leave of an image, at the
// library's level. A scripted run of library calls (a fragmented file
// rewritten and extended where it stays fragmented, the root table grown
// and moved by new files, a file deleted) runs once with a counting seam
// under the image writes, then again for every k with the k-th write
// failing, wholly or by half, once or from there on. After each, the image
// opens again and every file is whole: as before, as written, or absent;
// one whose close reported success holds what was written; and no write
// went over a moved table's old place before a barrier. The lock: one
// context per image, the second refused before anything is read.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frag_builder.h"
#include "image_fixture.h"
#include "kelpo_internal.h"

// Runs once just before the library's next lock is taken, so a test can
// change the image between its open and its lock.
static void (*before_lock)() = nullptr;

extern "C" int flock(int fd, int op) {
  static auto real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  if (void (*f)() = before_lock) {
    before_lock = nullptr;
    f();
  }
  return real(fd, op);
}

namespace {

using Bytes = std::vector<byte>;

// The seam: counts writes, fails the k-th (and every later one with from).
struct Seam {
  static long count, at;
  static bool half, from;
  static size_t Hook(size_t n) {
    ++count;
    if (at <= 0 || count < at) return n;
    if (count == at) return half ? n / 2 : 0;
    return from ? 0 : n;
  }
  Seam(long k, bool h, bool f) {
    count = 0;
    at = k;
    half = h;
    from = f;
    kelpo_image_write_hook = Hook;
  }
  ~Seam() { kelpo_image_write_hook = nullptr; }
};
long Seam::count, Seam::at;
bool Seam::half, Seam::from;

// Watches the order of writes and barriers: once a header write has moved
// the table, its old place may be written over only after a barrier has
// put that header on disk. Before, a stop could leave the old header on
// disk naming a table that is no longer there.
struct Order {
  static byte now[16], synced[16];  // the header as written, as on disk
  static std::string broken;        // the first write out of order
  static void Start(const std::string &img) {
    Bytes b = kfix::ReadFile(img);
    std::memcpy(now, b.data(), 16);
    std::memcpy(synced, b.data(), 16);
    broken.clear();
    kelpo_image_wrote_hook = Wrote;
    kelpo_sync_hook = Sync;
  }
  static void Stop() {
    kelpo_image_wrote_hook = nullptr;
    kelpo_sync_hook = nullptr;
  }
  static void Wrote(int, u64 at, const void *data, size_t n) {
    u64 offs = KELPO_GetU64(synced + 8), len = (u64)KELPO_GetU32(synced + 4) * 64;
    if (broken.empty() && KELPO_GetU64(now + 8) != offs && at < offs + len &&
        at + n > offs)
      broken = std::to_string(n) + " bytes at " + std::to_string(at) +
               " over the table at " + std::to_string(offs);
    for (u64 i = at; i < 16 && i < at + n; i++)
      now[i] = static_cast<const byte *>(data)[i - at];
  }
  static int Sync(int) {
    std::memcpy(synced, now, 16);
    return 1;  // the order is what counts here, not the disk
  }
};
byte Order::now[16], Order::synced[16];
std::string Order::broken;

constexpr int kNewFiles = 70;  // enough to grow the table past 94 entries

Bytes NewFile(int i) { return fragfix::Text(150 + (size_t)i * 7, 40 + i); }

class Script {
 public:
  Script() {
    KELPO_Init();
    base_ = dir_.Path("base.img");
    img_ = dir_.Path("t.img");
    fragfix::ImageBuilder b(base_);
    old_big_ = fragfix::Text(5 * 65536 + 1234, 2);
    b.AddStored("a.txt", fragfix::Text(700, 3));
    b.AddFragmented("big.bin", old_big_);
    ok_ = b.Write();
    new_big_ = old_big_;
    for (int i = 0; i < 50; i++) new_big_[3 * 65536 + 100 + i] = '#';
    Bytes tail = fragfix::Noise(1000, 9);
    new_big_.insert(new_big_.end(), tail.begin(), tail.end());
  }
  bool ok() const { return ok_; }

  // Runs the calls on a fresh copy; big_ok and stored[i] say which closes
  // reported success.
  void Run() {
    kfix::WriteFile(img_, kfix::ReadFile(base_));
    Order::Start(img_);
    big_ok_ = false;
    stored_.assign(kNewFiles, false);
    kfix::Capture([&] {
      KELPO_Context *c = KELPO_OpenImage(img_.c_str());
      ASSERT_NE(c, nullptr);
      if (KELPO_FILE *f = KELPO_OpenFile(c, "big.bin", "r+b")) {
        KELPO_Seek(f, 3 * 65536 + 100, 0);
        KELPO_Write(f, new_big_.data() + 3 * 65536 + 100, 50);
        KELPO_Seek(f, 0, 2);
        KELPO_Write(f, new_big_.data() + old_big_.size(), 1000);
        big_ok_ = KELPO_Close(f) == 0;
      }
      for (int i = 0; i < kNewFiles; i++) {
        std::string name = "n/f" + std::to_string(i);
        KELPO_FILE *f = KELPO_OpenFile(c, name.c_str(), "wb");
        if (!f) continue;
        Bytes d = NewFile(i);
        KELPO_Write(f, d.data(), (int)d.size());
        stored_[i] = KELPO_Close(f) == 0;
      }
      KELPO_DeleteFile(c, "a.txt");
      KELPO_CommitImage(c);
      KELPO_CloseImage(c);
    });
    Order::Stop();
  }

  // The image after a run: it opens and every file is whole.
  void Check(const std::string &what) {
    EXPECT_EQ(Order::broken, "") << what << ": written before a barrier";
    KELPO_Context *c = nullptr;
    std::string out =
        kfix::Capture([&] { c = KELPO_OpenImage(img_.c_str()); });
    ASSERT_NE(c, nullptr) << what << ": " << out;
    Bytes got;
    auto read = [&](const std::string &name) {
      got.clear();
      KELPO_FILE *f = nullptr;
      kfix::Capture([&] { f = KELPO_OpenFile(c, name.c_str(), "rb"); });
      if (!f) return false;
      char buf[65536];
      for (int n; (n = KELPO_Read(f, buf, sizeof buf)) > 0;)
        got.insert(got.end(), buf, buf + n);
      KELPO_Close(f);
      return true;
    };
    ASSERT_TRUE(read("big.bin")) << what;
    if (big_ok_) {
      EXPECT_EQ(got, new_big_) << what;
    } else {
      EXPECT_TRUE(got == new_big_ || got == old_big_) << what;
    }
    for (int i = 0; i < kNewFiles; i++) {
      std::string name = "n/f" + std::to_string(i);
      bool there = KELPO_LocateFile(c, name.c_str()) >= 0;
      if (stored_[i]) {
        EXPECT_TRUE(there) << what << ": " << name;
      }
      if (!there) continue;
      ASSERT_TRUE(read(name)) << what << ": " << name << " is damaged";
      EXPECT_EQ(got, NewFile(i)) << what << ": " << name;
    }
    if (KELPO_LocateFile(c, "a.txt") >= 0) {
      ASSERT_TRUE(read("a.txt")) << what;
      EXPECT_EQ(got, fragfix::Text(700, 3)) << what;
    }
    kfix::Capture([&] { KELPO_CloseImage(c); });
  }

 private:
  kfix::TempDir dir_;
  std::string base_, img_;
  Bytes old_big_, new_big_;
  bool ok_ = false, big_ok_ = false;
  std::vector<bool> stored_;
};

struct Variant {
  bool half, from;
};

class LibraryFaults : public testing::TestWithParam<Variant> {};

TEST_P(LibraryFaults, EveryWriteInTurnLeavesWholeFiles) {
  Script s;
  ASSERT_TRUE(s.ok());
  long n;
  {
    Seam counting(0, false, false);
    s.Run();
    n = Seam::count;
  }
  s.Check("clean");
  ASSERT_GT(n, 2 * kNewFiles);
  std::printf("the calls make %ld image writes\n", n);
  for (long k = 1; k <= n; k++) {
    {
      Seam seam(k, GetParam().half, GetParam().from);
      s.Run();
    }
    s.Check((GetParam().half ? "half " : "fail ") + std::string(GetParam().from ? "from " : "at ") +
            std::to_string(k) + " of " + std::to_string(n));
    if (testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Writes, LibraryFaults,
                         testing::Values(Variant{false, false},
                                         Variant{false, true},
                                         Variant{true, false},
                                         Variant{true, true}),
                         [](const testing::TestParamInfo<Variant> &i) {
                           return std::string(i.param.half ? "Half" : "Fail") +
                                  (i.param.from ? "FromThere" : "Once");
                         });

// A commit that fails once the header names the table's new place (its
// second header write, the count) leaves that header unsynced; the files
// written next must not take the old place, which the disk may still name
// as the table. Each write in turn fails once; the old place is the
// smallest gap, so a block would go there first.
TEST(WriteOrder, AMovedTablesOldPlaceWaitsForABarrier) {
  KELPO_Init();
  kfix::TempDir dir;
  std::string base = dir.Path("base.img"), img = dir.Path("t.img");
  fragfix::ImageBuilder b(base);
  b.AddStored("after.bin", fragfix::Noise(2000, 5));  // the table cannot grow
  ASSERT_TRUE(b.Write());
  auto run = [&] {
    kfix::WriteFile(img, kfix::ReadFile(base));
    Order::Start(img);
    kfix::Capture([&] {
      KELPO_Context *c = KELPO_OpenImage(img.c_str());
      ASSERT_NE(c, nullptr);
      for (int i = 0; i < kNewFiles; i++) {
        std::string name = "f" + std::to_string(i);
        if (KELPO_FILE *f = KELPO_OpenFile(c, name.c_str(), "wb")) {
          KELPO_Write(f, name.data(), (int)name.size());
          KELPO_Close(f);
        }
      }
      KELPO_CloseImage(c);
    });
    Order::Stop();
  };
  long n;
  {
    Seam counting(0, false, false);
    run();
    n = Seam::count;
  }
  for (long k = 1; k <= n; k++) {
    Seam seam(k, false, false);
    run();
    ASSERT_EQ(Order::broken, "") << "write " << k << " of " << n << " failed";
  }
}

// ---------------------------------------------------------------------------
// One context per image
// ---------------------------------------------------------------------------

TEST(ImageLock, ASecondOpenIsRefusedUntilTheFirstCloses) {
  KELPO_Init();
  kfix::TempDir dir;
  std::string img = dir.Path("l.img");
  ASSERT_EQ(KELPO_CreateImage(img.c_str()), 0);
  KELPO_Context *first = KELPO_OpenImage(img.c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_GE(KELPO_CreateFile(first, "mine"), 0);
  KELPO_Context *second = nullptr;
  errno = 0;
  std::string out = kfix::Capture([&] { second = KELPO_OpenImage(img.c_str()); });
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(out, "");
  // Creating over it is refused too, and cuts nothing.
  std::vector<byte> before = kfix::ReadFile(img);
  errno = 0;
  out = kfix::Capture([&] { EXPECT_EQ(KELPO_CreateImage(img.c_str()), -1); });
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(out, "");
  EXPECT_EQ(kfix::ReadFile(img), before);
  EXPECT_EQ(kfix::Capture([&] { KELPO_CloseImage(first); }), "");

  // A context in another process keeps it refused the same way.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    KELPO_Context *c = KELPO_OpenImage(img.c_str());
    char x = c ? 'y' : 'n';
    if (write(ready[1], &x, 1) != 1) _exit(2);
    if (read(done[0], &x, 1) != 1) _exit(3);
    _exit(c && KELPO_LocateFile(c, "mine") >= 0 ? 0 : 1);
  }
  char x = 0;
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  EXPECT_EQ(x, 'y');
  kfix::Capture([&] { second = KELPO_OpenImage(img.c_str()); });
  EXPECT_EQ(second, nullptr);
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);  // the first one's file was kept
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  KELPO_Context *again = KELPO_OpenImage(img.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_GE(KELPO_LocateFile(again, "mine"), 0);
  KELPO_CloseImage(again);
}

// A compaction that renames its new image over the name and closes the old
// file between another open's open and its lock leaves that lock on a file
// no name reaches: everything the second context stored would be lost.
TEST(ImageLock, AnImageReplacedBeforeTheLockIsOpenedAnew) {
  KELPO_Init();
  kfix::TempDir dir;
  static std::string img;
  img = dir.Path("r.img");
  ASSERT_EQ(KELPO_CreateImage(img.c_str()), 0);
  before_lock = [] {
    KELPO_Context *c = KELPO_OpenImage(img.c_str());
    if (!c) return;
    kfix::Capture([&] {
      KELPO_MkDir(c, "old");
      KELPO_CompactImage(&c, nullptr, nullptr);
    });
    KELPO_CloseImage(c);
  };
  KELPO_Context *ctx = KELPO_OpenImage(img.c_str());
  ASSERT_EQ(before_lock, nullptr);
  ASSERT_NE(ctx, nullptr);
  EXPECT_GE(KELPO_LocateFile(ctx, "old"), 0);
  kfix::Capture([&] { EXPECT_EQ(KELPO_MkDir(ctx, "new"), 0); });
  EXPECT_EQ(KELPO_CloseImage(ctx), 0);
  ctx = KELPO_OpenImage(img.c_str());
  ASSERT_NE(ctx, nullptr);
  EXPECT_GE(KELPO_LocateFile(ctx, "old"), 0);
  EXPECT_GE(KELPO_LocateFile(ctx, "new"), 0);
  KELPO_CloseImage(ctx);
}

// A client started with standard output closed: the image (or a
// compaction's new file) would be opened as descriptor 1, and every line the
// library or the client prints would be written into it.
TEST(ImageLock, PrintedLinesNeverLandInTheImageOfAClientWithoutStdout) {
  KELPO_Init();
  kfix::TempDir dir;
  std::string img = dir.Path("o.img");
  ASSERT_EQ(KELPO_CreateImage(img.c_str()), 0);
  const std::string mark = "<<printed by the client>>";
  const std::string body(5000, 'b');
  // step runs in a child with descriptor 1 closed, printing the mark
  // before and after; 0 when it and the close succeed.
  auto without_stdout = [&](const std::function<bool(KELPO_Context **)> &step) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      close(1);
      KELPO_Context *ctx = KELPO_OpenImage(img.c_str());
      if (!ctx) _exit(2);
      auto say = [&] {
        std::printf("%s\n", mark.c_str());
        std::fflush(stdout);
      };
      say();
      bool ok = step(&ctx);
      say();
      _exit(ok && KELPO_CloseImage(ctx) == 0 ? 0 : 3);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
      return -1;
    return WEXITSTATUS(status);
  };
  auto holds_only_f = [&] {
    std::vector<byte> bytes = kfix::ReadFile(img);
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), mark.begin(), mark.end()),
              bytes.end());
    KELPO_Context *ctx = KELPO_OpenImage(img.c_str());
    ASSERT_NE(ctx, nullptr);
    std::map<std::string, std::string> files;
    EXPECT_TRUE(kfix::ReadTree(ctx, "", &files));
    EXPECT_EQ(files, (std::map<std::string, std::string>{{"f", body}}));
    KELPO_CloseImage(ctx);
  };
  ASSERT_EQ(without_stdout([&](KELPO_Context **ctx) {
              KELPO_FILE *f = KELPO_OpenFile(*ctx, "f", "wb");
              return f && KELPO_Write(f, body.data(), (int)body.size()) ==
                              (int)body.size() &&
                     KELPO_Close(f) == 0;
            }),
            0);
  holds_only_f();
  ASSERT_EQ(without_stdout([&](KELPO_Context **ctx) {
              return KELPO_CompactImage(ctx, nullptr, nullptr) == 0;
            }),
            0);
  holds_only_f();
}

// An entry releases the block its kind owns, decided as every unit decides
// it: a fragmented file flagged inline too gives its table back once the
// deletion is committed.
TEST(ImageRelease, AFragmentedFileFlaggedInlineGivesItsTableBack) {
  KELPO_Init();
  kfix::TempDir dir;
  std::string img = dir.Path("r.img");
  fragfix::ImageBuilder b(img);
  fragfix::FragFile ff = b.AddFragmented("f", fragfix::Text(100000, 4));
  KELPO_SetU16(b.Entry(ff.entry).flags, KELPO_FL_FRAG | KELPO_FL_INLINE);
  u64 table = KELPO_GetU64(b.Entry(ff.entry).offset);
  ASSERT_TRUE(b.Write());
  KELPO_Context *c = nullptr;
  kfix::Capture([&] { c = KELPO_OpenImage(img.c_str()); });
  ASSERT_NE(c, nullptr);
  auto has_table = [&] {
    for (const kfix::Span &sp : kfix::Spans(c))
      if (sp.offs == table) return true;
    return false;
  };
  ASSERT_TRUE(has_table());
  ASSERT_GE(KELPO_DeleteFile(c, "f"), 0);
  EXPECT_TRUE(has_table());  // the image still names it
  ASSERT_EQ(KELPO_CommitRoot(c), 0);
  EXPECT_FALSE(has_table());
  KELPO_CloseImage(c);
}

}  // namespace
