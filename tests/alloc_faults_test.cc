// Running out of memory in the middle of a real session. A session is run
// once to count its allocations (tests/faults/alloc_hook.cc: every malloc,
// calloc, realloc, aligned_alloc, strdup, realpath, opendir and operator
// new of the program's own code), then again with the k-th failing, once
// or from there on (memory gone for good), for a sample of the k's. After
// each run nothing may have crashed, hung or thrown past the library, the
// image must open, every file in it must read back whole, each path must
// hold one of the states the session gives it (what it held before, or
// what the session stores there), files the session never touches keep
// their contents, and a run that ended anywhere else than the clean run
// did must have said that something failed.
//
// Two sessions: the shell's (kelposh_alloc, at one thread and at four), and
// the library's through kelpo.h, run under the seam in this process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "alloc_hook.h"
#include "e2e.h"
#include "frag_builder.h"
#include "image_fixture.h"
#include "kelpo.h"

extern "C" __attribute__((weak)) int __lsan_do_recoverable_leak_check();

namespace {

using Bytes = std::vector<byte>;
using State = std::optional<std::string>;  // bytes, or absent
using Tree = std::map<std::string, std::string>;

std::string AsText(const Bytes &b) { return std::string(b.begin(), b.end()); }

// Every file of the image at path, or nullopt when it does not open or a
// file does not read back whole.
std::optional<Tree> ReadImage(const std::string &path) {
  KELPO_Context *ctx = KELPO_OpenImage(path.c_str());
  if (!ctx) return std::nullopt;
  Tree found;
  bool ok = kfix::ReadTree(ctx, "", &found);
  if (KELPO_CloseImage(ctx) != 0) ok = false;
  if (!ok) return std::nullopt;
  return found;
}

// Checks one run's image: every path in `may` holds one of its states,
// no other path exists; and when anything differs from `clean`, `said`.
void CheckTree(const Tree &found, const std::map<std::string, std::set<State>> &may,
               const Tree &clean, bool said, const std::string &what) {
  for (const auto &[path, states] : may) {
    auto it = found.find(path);
    State have = it == found.end() ? State() : State(it->second);
    EXPECT_TRUE(states.count(have))
        << what << ": " << path << (have ? " holds other bytes" : " is gone");
  }
  for (const auto &[path, data] : found)
    EXPECT_TRUE(may.count(path)) << what << ": stray file " << path;
  if (found != clean && !said) {
    std::string diff;
    for (const auto &[path, data] : found)
      if (!clean.count(path) || clean.at(path) != data) diff += " " + path;
    for (const auto &[path, data] : clean)
      if (!found.count(path)) diff += " -" + path;
    ADD_FAILURE() << what << ": a failure went unsaid:" << diff;
  }
}

// The k's of a run of n allocations that one slice of a variant takes:
// every stride-th, from `offset`, dealt out to the slices in turn.
// KELPO_ALLOC_EVERY=1 takes every k instead (a long run, by hand), and
// KELPO_ALLOC_ONLY=k that k alone.
std::vector<long> Sample(long n, int stride, int offset, int slice, int slices) {
  if (std::getenv("KELPO_ALLOC_EVERY")) stride = 1, offset = 0;
  std::vector<long> ks;
  if (const char *only = std::getenv("KELPO_ALLOC_ONLY")) {  // to trace one
    if (slice == 0) ks.push_back(std::atol(only));
    return ks;
  }
  if (slice == 0 && offset > 0) ks.push_back(1);  // the very first, always
  int j = 0;
  for (long k = 1 + offset; k <= n + 1; k += stride)
    if (j++ % slices == slice) ks.push_back(k);
  return ks;
}

// --- the shell's session ----------------------------------------------------

class ShellSession {
 public:
  ShellSession() {
    KELPO_Init();
    a_ = dir_.File("A");
    img_ = dir_.File("work.img");
    for (int d = 0; d < 4; d++)
      for (int i = 0; i < 12; i++) {
        size_t len = 40 + (size_t)((i * 977 + d * 131) % 2600);
        Bytes b = i % 3 == 0 ? fragfix::Noise(len, i + 100 * d)
                             : fragfix::Text(len, i + 100 * d);
        tree_["t/d" + std::to_string(d) + "/f" + std::to_string(i) + ".c"] = AsText(b);
      }
    for (int i = 0; i < 12; i++)
      again_["t/d0/f" + std::to_string(i) + ".c"] = AsText(fragfix::Text(700 + i, 7 + i));
    frag_new_ = AsText(fragfix::Text(150000, 3));
    seed_ = "seed file named on the command line\n";
    for (const auto &[p, d] : tree_) Put(a_ + "/" + p, d);
    for (const auto &[p, d] : again_) Put(dir_.File("B") + "/" + p, d);
    Put(a_ + "/frag.bin", frag_new_);
    Put(a_ + "/seed.txt", seed_);
    Put(a_ + "/seed2.txt", seed_ + seed_);
    base_ = dir_.File("base.img");
    fragfix::ImageBuilder ib(base_);
    keep_ = AsText(fragfix::Text(5000, 9));
    ib.AddStored("keep.txt", fragfix::Text(5000, 9));
    int old = ib.AddDir("old");
    ib.AddStored("a.txt", fragfix::Text(300, 11), old);
    frag_old_ = AsText(fragfix::Text(200000, 5));
    ib.AddFragmented("frag.bin", fragfix::Text(200000, 5));
    ok_ = ib.Write();
  }

  bool ok() const { return ok_; }
  // Another script in place of the whole session's.
  void Script(std::string s) { script_ = std::move(s); }

  e2e::RunResult Run(int threads, long at, bool from, const std::string &count = "") {
    e2e::WriteFile(img_, e2e::ReadFile(base_));
    std::filesystem::remove_all(a_ + "/out");  // lmkdir makes it afresh
    e2e::RunOptions o;
    o.dir = a_;
    o.bin = KELPOSH_ALLOC_BIN;
    o.env = {{"KELPO_THREADS", std::to_string(threads)},
             {"KELPO_ALLOC_FAIL_AT", std::to_string(at)},
             {"KELPO_ALLOC_FROM", from ? "1" : "0"}};
    if (!count.empty()) o.env.push_back({"KELPO_ALLOC_COUNT", count});
    o.timeout_ms = 60000;
    o.input = script_;
    return e2e::Run({img_, "seed.txt", "seed2.txt"}, o);
  }

  // The allocations of a clean run, and its image.
  long Count(int threads) {
    std::string count = dir_.File("count");
    auto r = Run(threads, 0, false, count);
    EXPECT_EQ(r.status, 0) << r.out;
    std::optional<Tree> t = ReadImage(img_);
    EXPECT_TRUE(t);
    if (t) clean_ = *t;
    checked_ = Checked(r.out);
    return std::atol(e2e::ReadFile(count).c_str());
  }

  void Check(const e2e::RunResult &r, const std::string &what) {
    EXPECT_TRUE(r.status == 0 || r.status == 1) << what << ": status " << r.status
                                                << "\n" << r.out;
    // The image is sound throughout: no message may call it damaged.
    for (const char *bad : {"Sanitizer", "runtime error", "terminate called",
                            "damaged image"})
      EXPECT_EQ(r.out.find(bad), std::string::npos) << what << "\n" << r.out;
    std::optional<Tree> found = ReadImage(img_);
    ASSERT_TRUE(found) << what << ": the image does not read back\n" << r.out;
    bool said = false;
    // The library's own lines count: "Can't get cache for NAME" and the like.
    for (const char *fail : {"out of memory", "Out of memory", "Fail", "Can't"})
      said = said || r.out.find(fail) != std::string::npos;
    CheckTree(*found, Allowed(), clean_, said, what);
    // check tells how much it checked: no less than a clean run, unsaid.
    if (!said) {
      EXPECT_EQ(Checked(r.out), checked_) << what;
    }
    // A move leaves each file in one place.
    for (const auto &[p, d] : tree_) {
      if (p.rfind("t/d2/", 0) != 0) continue;
      std::string f = p.substr(5);
      EXPECT_LE(found->count(p) + found->count("made/d2/" + f) +
                    found->count("made/" + f), 1u)
          << what << ": " << p << " in two places";
    }
    if (testing::Test::HasFailure()) std::printf("%s\n", r.out.c_str());
  }

 private:
  static void Put(const std::string &path, const std::string &data) {
    e2e::MakeDirs(path.substr(0, path.rfind('/')));
    e2e::WriteFile(path, data);
  }

  // The "Checked N files, M damaged" line of a run, or "".
  static std::string Checked(const std::string &out) {
    size_t at = out.find("Checked ");
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
  }

  // What each path may hold after any run of the session.
  std::map<std::string, std::set<State>> Allowed() const {
    std::map<std::string, std::set<State>> may;
    may["keep.txt"] = {keep_};
    may["old/a.txt"] = {AsText(fragfix::Text(300, 11))};
    may["frag.bin"] = {frag_old_, frag_new_};
    may["seed.txt"] = {State(), seed_};
    may["seed2.txt"] = {State(), seed_ + seed_};
    for (const auto &[p, d] : tree_) {
      may[p] = {State(), d};
      // mv puts t/d2 into made, or names it made where mkdir did not get
      // as far as making it.
      if (p.rfind("t/d2/", 0) == 0) {
        may["made/d2/" + p.substr(5)] = {State(), d};
        may["made/" + p.substr(5)] = {State(), d};
      }
    }
    for (const auto &[p, d] : again_) may[p].insert(d);
    return may;
  }

  e2e::TempDir dir_;
  std::string a_, img_, base_;
  std::string script_ =
      "import t/**\n"
      "lcd ../B\n"
      "import t/d0/*\n"
      "lcd ../A\n"
      "rm t/d1/*\n"
      "mkdir made/deep\n"
      "import frag.bin\n"
      "mv t/d2 made\n"
      "ls made\n"
      "check\n"
      "lmkdir out\n"
      "lcd out\n"
      "export t/d3/*\n"
      "quit\n";
  Tree tree_, again_, clean_;
  std::string checked_;  // the clean run's "Checked" line
  std::string frag_new_, frag_old_, seed_, keep_;
  bool ok_ = false;
};

struct ShellFaults {
  int threads;
  bool from;
  int slice;
};
constexpr int kShellSlices = 4;

void PrintTo(const ShellFaults &f, std::ostream *os) {
  *os << f.threads << " threads" << (f.from ? ", from k on" : ", once")
      << ", slice " << f.slice;
}

class ShellAllocFaults : public testing::TestWithParam<ShellFaults> {};

TEST_P(ShellAllocFaults, EveryFailurePointLeavesTheImageWhole) {
  const ShellFaults f = GetParam();
  ShellSession s;
  ASSERT_TRUE(s.ok());
  long n = s.Count(f.threads);
  ASSERT_GT(n, 500);  // the session is as big as meant
  // Once, at one thread, is sampled densest; failing from k on, most of
  // what follows k fails alike.
  int stride = f.threads == 1 && !f.from ? 11 : 19;
  int offset = (f.threads + (f.from ? 2 : 0)) % stride;
  for (long k : Sample(n, stride, offset, f.slice, kShellSlices)) {
    auto r = s.Run(f.threads, k, f.from);
    s.Check(r, "k=" + std::to_string(k) + " of " + std::to_string(n));
    if (testing::Test::HasFailure()) return;
  }
}

// The walks of a short session, every k: a directory that a walk cannot
// open for want of memory (import's host one, rm's and check's image ones)
// must end the command with a line saying so, not be passed over.
// (It also fails the open's reading of a fragmented file's table, which
// the whole session's later import of that file would hide.)
class ShortSessionAllocFaults : public testing::TestWithParam<int> {};

TEST_P(ShortSessionAllocFaults, NoWalkPassesADirectoryOverInSilence) {
  ShellSession s;
  ASSERT_TRUE(s.ok());
  s.Script("import t/d1/*\nrm t/d1/*\nimport t/d3/*\ncheck t/**\nquit\n");
  long n = s.Count(1);
  ASSERT_GT(n, 100);
  for (long k : Sample(n, 1, 0, GetParam(), kShellSlices)) {
    auto r = s.Run(1, k, false);
    s.Check(r, "k=" + std::to_string(k) + " of " + std::to_string(n));
    if (testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Session, ShortSessionAllocFaults,
                         testing::Range(0, kShellSlices));

std::vector<ShellFaults> AllShellFaults() {
  std::vector<ShellFaults> v;
  for (int threads : {1, 4})
    for (bool from : {false, true})
      for (int slice = 0; slice < kShellSlices; slice++)
        v.push_back({threads, from, slice});
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Session, ShellAllocFaults, testing::ValuesIn(AllShellFaults()),
    [](const testing::TestParamInfo<ShellFaults> &i) {
      return "T" + std::to_string(i.param.threads) +
             (i.param.from ? "From" : "Once") + std::to_string(i.param.slice);
    });

// Tab at the prompt once memory is gone: Readline calls completion from C,
// through which nothing may be thrown. Nothing is completed, and the shell
// goes on to quit as asked.
TEST(ShellAllocFaults, TabWithoutMemoryCompletesNothing) {
  e2e::TempDir dir;
  std::string img = dir.File("a.img");
  e2e::MakeDirs(dir.File("sub"));
  e2e::WriteFile(dir.File("sub/one.txt"), "one\n");
  e2e::RunOptions o;
  o.dir = dir.path();
  o.input = "import sub/one.txt\nquit\n";
  ASSERT_EQ(e2e::Run({"-c", img}, o).status, 0);
  // The allocations of a start and a quit at the prompt: failing from the
  // one after them on, memory is gone by the time Tab is pressed, not
  // before the image is open.
  std::string count = dir.File("count");
  auto session = [&](long at, const std::vector<std::string> &keys) {
    setenv("KELPO_ALLOC_FAIL_AT", std::to_string(at).c_str(), 1);
    setenv("KELPO_ALLOC_FROM", "1", 1);
    setenv("KELPO_ALLOC_COUNT", count.c_str(), 1);
    e2e::Pty p({img}, dir.path(), "dumb", 24, 80, false, false,
               KELPOSH_ALLOC_BIN);
    for (const char *v : {"KELPO_ALLOC_FAIL_AT", "KELPO_ALLOC_FROM",
                          "KELPO_ALLOC_COUNT"})
      unsetenv(v);
    EXPECT_TRUE(p.WaitFor("/> "));
    for (const std::string &k : keys) {  // each answered before the next
      p.Send(k);
      p.WaitFor(k.back() == '\r' ? "/> " : k.substr(0, k.size() - 1), 3000);
    }
    int status = p.Wait();
    return std::make_pair(status, p.Output());
  };
  auto [started, out0] = session(0, {"quit\r"});
  ASSERT_EQ(started, 0) << out0;
  long quit = std::atol(e2e::ReadFile(count).c_str());
  ASSERT_GT(quit, 0) << out0;
  auto [status, out] = session(quit + 1, {"ls\r", "rm s\t", "\t", "\x15quit\r"});
  EXPECT_TRUE(status == 0 || status == 1) << status << "\n" << out;
  EXPECT_EQ(out.find("terminate"), std::string::npos) << out;
  long made = 0, failed = 0;
  std::sscanf(e2e::ReadFile(count).c_str(), "%ld %ld", &made, &failed);
  EXPECT_GT(failed, 0);
  std::optional<Tree> found = ReadImage(img);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["sub/one.txt"], "one\n");
}

// --- the library's session --------------------------------------------------

class LibSession {
 public:
  LibSession() {
    KELPO_Init();
    img_ = dir_.File("lib.img");
    for (int i = 0; i < 20; i++)
      files_["d/f" + std::to_string(i)] =
          AsText(i % 4 == 0 ? fragfix::Noise(100 + i * 300, i)
                            : fragfix::Text(100 + i * 900, i));
    big_ = AsText(fragfix::Text(300000, 77));
  }

  // Runs the session on a fresh image; true when every call succeeded.
  bool Run() {
    std::remove(img_.c_str());
    step_ = __LINE__;
    if (KELPO_CreateImage(img_.c_str()) < 0) return false;
    bool ok = true;
    KELPO_Context *ctx = KELPO_OpenImage(img_.c_str());
    if (!ctx) return false;
    step_ = __LINE__;
    ok &= KELPO_MkDir(ctx, "d") >= 0;
    for (const auto &[p, d] : files_) ok &= Store(ctx, p.c_str(), d);
    step_ = __LINE__;
    ok &= Store(ctx, "big.txt", big_);
    step_ = __LINE__;
    ok &= KELPO_CommitImage(ctx) >= 0;
    step_ = __LINE__;
    ok &= KELPO_CloseImage(ctx) >= 0;
    step_ = __LINE__;
    ctx = KELPO_OpenImage(img_.c_str());
    if (!ctx) return false;
    step_ = __LINE__;
    ok &= KELPO_DeleteFile(ctx, "d/f3") >= 0;
    step_ = __LINE__;
    ok &= KELPO_MkDir(ctx, "e") >= 0;
    step_ = __LINE__;
    ok &= KELPO_MovePath(ctx, "d/f5", "e") == KELPO_EDIT_OK;
    step_ = __LINE__;
    ok &= Store(ctx, "d/f7", seven_);
    std::string why;
    step_ = __LINE__;
    ok &= KELPO_CheckFile(ctx, "big.txt", &why) == 0;
    std::vector<KELPO_Damage> found;
    step_ = __LINE__;
    ok &= KELPO_CheckImage(ctx, &found) == 0;
    KELPO_ImageInfo info;
    step_ = __LINE__;
    ok &= KELPO_GetImageInfo(ctx, &info) >= 0;
    long long before = 0, after = 0;
    step_ = __LINE__;
    ok &= KELPO_CompactImage(&ctx, &before, &after) == 0;
    step_ = __LINE__;
    ok &= KELPO_DeleteFile(ctx, "big.txt") >= 0;
    step_ = __LINE__;
    ok &= KELPO_CloseImage(ctx) >= 0;
    return ok;
  }

  // The session's run with allocation `at` failing; false when it did not
  // go through, and sets *hit when the seam failed anything.
  bool RunFailing(long at, bool from, long *count, bool *hit) {
    allochook::Arm(at, from);
    bool ok = false, thrown = false;
    try {
      ok = Run();
    } catch (...) {
      thrown = true;
    }
    allochook::Result r = allochook::Disarm();
    EXPECT_FALSE(thrown) << "an exception left the library at line " << step_;
    *count = r.allocations;
    *hit = r.failures > 0;
    return ok;
  }

  void Check(bool ok, const std::string &what, const std::string &out) {
    if (!e2e::FileExists(img_)) {
      EXPECT_FALSE(ok) << what;  // the create itself failed
      return;
    }
    std::optional<Tree> found = ReadImage(img_);
    ASSERT_TRUE(found) << what << ": the image does not read back\n" << out;
    std::map<std::string, std::set<State>> may;
    for (const auto &[p, d] : files_) may[p] = {State(), d};
    may["d/f3"] = {State(), files_.at("d/f3")};
    may["e/f5"] = {State(), files_.at("d/f5")};
    may["d/f7"].insert(seven_);
    may["big.txt"] = {State(), big_};
    CheckTree(*found, may, clean_, !ok, what);
    if (testing::Test::HasFailure()) std::printf("%s\n", out.c_str());
  }

  void SetClean() {
    std::optional<Tree> t = ReadImage(img_);
    ASSERT_TRUE(t);
    clean_ = *t;
  }

 private:
  // Nothing of the session itself allocates: only the library does.
  static bool Store(KELPO_Context *ctx, const char *path,
                    const std::string &data) {
    // As the shell stores a file: one whose write fails is given back what
    // it held before its handle closes.
    KELPO_Kept kept;
    KELPO_KeepFile(ctx, path, &kept);
    KELPO_FILE *fd = KELPO_OpenFile(ctx, path, "wb");
    if (!fd) return false;
    bool ok = KELPO_Write(fd, data.data(), (int)data.size()) == (int)data.size();
    if (!ok) KELPO_RevertFile(ctx, path, &kept);
    if (KELPO_Close(fd) < 0) {
      KELPO_RevertFile(ctx, path, &kept);
      KELPO_CommitRoot(ctx);
      return false;
    }
    return ok;
  }

  e2e::TempDir dir_;
  std::string img_;
  Tree files_, clean_;
  std::string big_;
  int step_ = 0;  // the line of the session's call under way
  const std::string seven_ = "seven, rewritten: stored again after a reopen\n";
};

constexpr int kLibSlices = 4;

class LibAllocFaults : public testing::TestWithParam<int> {};

TEST_P(LibAllocFaults, EveryFailurePointLeavesTheImageWhole) {
  const int slice = GetParam();
  LibSession s;
  long n = 0;
  bool hit = false;
  // Once first, so the codec's per-thread state is made before counting.
  ASSERT_TRUE(s.Run());
  std::string out = kfix::Capture([&] { EXPECT_TRUE(s.RunFailing(0, false, &n, &hit)); });
  s.SetClean();
  ASSERT_GT(n, 200);
  // KELPO_LIB_ONLY=k (and KELPO_LIB_FROM=1) runs that k alone, to trace it.
  const char *only = std::getenv("KELPO_LIB_ONLY");
  const char *only_from = std::getenv("KELPO_LIB_FROM");
  const bool leaks = std::getenv("KELPO_LIB_LEAKS") != nullptr;
  for (bool from : {false, true})
    for (long k : Sample(n, from ? 7 : 3, from ? 1 : 0, slice, kLibSlices)) {
      if (only && (std::atol(only) != k || (only_from && only_from[0] == '1') != from))
        continue;
      bool ok = false;
      long count = 0;
      out = kfix::Capture([&] { ok = s.RunFailing(k, from, &count, &hit); });
      std::string what = std::string(from ? "from " : "at ") + std::to_string(k) +
                         " of " + std::to_string(n);
      // A failure the library recovers from wholly may pass unsaid; one
      // it gives up on must be said.
      if (!hit) {
        EXPECT_TRUE(ok) << what;
      }
      s.Check(ok, what, out);
      if (leaks && __lsan_do_recoverable_leak_check &&
          __lsan_do_recoverable_leak_check())
        ADD_FAILURE() << what << ": leaks";
      if (testing::Test::HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Session, LibAllocFaults, testing::Range(0, kLibSlices));

}  // namespace
