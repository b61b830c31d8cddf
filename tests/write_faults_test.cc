// A real session of the shell (kelposh_fault: the shell with a seam under
// its image writes) is run once to count its writes to the image, then once
// for every k with the k-th write failing: wholly or cut to its first half,
// once or from there on (a full disk). After each run the image must open,
// every file in it must read back whole (contents and checksum), and each
// path must hold what the run's output allows: what it held before (also
// where a command reported its copy failed), what a command reported
// stored (then nothing older), or nothing where a command removed it (or
// reported its removal failed). Files the session never touched keep
// their contents. The output must report each failure once, and a run
// with a failed write must end with status 1. The same goes for a session
// whose k-th barrier (sync) fails.
//
// The session imports a tree that grows the root table twice and moves it,
// re-imports part of it from another host directory, removes files, makes
// directories, and replaces a fragmented file; the image it starts from is
// built with the fragment builder, as the library never fragments a file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "frag_builder.h"
#include "image_fixture.h"
#include "kelpo.h"

namespace {

using Bytes = std::vector<byte>;
// What a path may hold: its bytes, or nothing (absent).
using State = std::optional<std::string>;

std::string AsText(const Bytes &b) { return std::string(b.begin(), b.end()); }

// A small tree of text and noise files, `n` per directory.
std::map<std::string, std::string> Tree(const std::string &top, int dirs,
                                        int n, u32 seed) {
  std::map<std::string, std::string> files;
  for (int d = 0; d < dirs; d++)
    for (int i = 0; i < n; i++) {
      size_t len = 40 + (size_t)((i * 977 + d * 131 + seed) % 2600);
      Bytes data = (i % 3 == 0) ? fragfix::Noise(len, seed + i + 100 * d)
                                : fragfix::Text(len, seed + i + 100 * d);
      files[top + "/d" + std::to_string(d) + "/f" + std::to_string(i) +
            (i % 2 ? ".c" : ".h")] = AsText(data);
    }
  return files;
}

class Session {
 public:
  Session() {
    KELPO_Init();
    a_ = dir_.File("A");
    b_ = dir_.File("B");
    img_ = dir_.File("work.img");
    tree_ = Tree("t", 5, 22, 1);
    again_ = Tree("t", 1, 22, 7);  // new contents for t/d0
    frag_host_ = AsText(fragfix::Text(150000, 3));
    seed_ = "seed file named on the command line\n";
    for (const auto &[p, d] : tree_) Put(a_ + "/" + p, d);
    for (const auto &[p, d] : again_) Put(b_ + "/" + p, d);
    Put(a_ + "/frag.bin", frag_host_);
    Put(a_ + "/seed.txt", seed_);
    // The image the session starts from.
    base_ = dir_.File("base.img");
    fragfix::ImageBuilder ib(base_);
    keep_ = fragfix::Text(5000, 9);
    ib.AddStored("keep.txt", keep_);
    int old = ib.AddDir("old");
    ib.AddStored("a.txt", fragfix::Text(300, 11), old);
    frag_old_ = fragfix::Text(200000, 5);
    ib.AddFragmented("frag.bin", frag_old_);
    ok_ = ib.Write();
  }

  bool ok() const { return ok_; }

  // Runs the session on a fresh copy of the base image.
  e2e::RunResult Run(const std::vector<std::pair<std::string, std::string>> &env) {
    e2e::WriteFile(img_, e2e::ReadFile(base_));
    e2e::RunOptions o;
    o.dir = a_;
    o.bin = KELPOSH_FAULT_BIN;
    o.env = env;
    o.timeout_ms = 60000;
    o.input =
        "import t/**\n"
        "lcd ../B\n"
        "import t/d0/*\n"
        "lcd ../A\n"
        "rm t/d1/*\n"
        "mkdir made/deep\n"
        "import frag.bin\n"
        "quit\n";
    return e2e::Run({img_, "seed.txt"}, o);
  }

  // The number of image writes of a session without failures.
  long CountWrites() { return Count("KELPO_FAULT_COUNT"); }
  // The number of its syncs (barriers), with a barrier at every commit
  // (KELPO_SYNC=commit) or by default.
  long CountSyncs(bool each_commit) {
    return Count("KELPO_SYNC_COUNT", each_commit);
  }

  // Checks the image after a run against what its output reported.
  void Check(const e2e::RunResult &r, const std::string &what,
             bool faulted) {
    std::map<std::string, std::set<State>> may = Allowed(r.out, what);
    KELPO_Context *ctx = KELPO_OpenImage(img_.c_str());
    ASSERT_NE(ctx, nullptr) << what << "\n" << r.out;
    std::map<std::string, std::string> found;
    EXPECT_TRUE(kfix::ReadTree(ctx, "", &found)) << what << ": a file is damaged";
    EXPECT_EQ(KELPO_CloseImage(ctx), 0);
    for (const auto &[path, states] : may) {
      auto it = found.find(path);
      State have = it == found.end() ? State() : State(it->second);
      EXPECT_TRUE(states.count(have))
          << what << ": " << path << (have ? " holds other bytes" : " is gone")
          << "\n" << r.out;
    }
    for (const auto &[path, data] : found)
      EXPECT_TRUE(may.count(path)) << what << ": stray file " << path;
    // Each failure is reported once: at most one line per command.
    size_t fails = 0;
    for (size_t at = 0; (at = r.out.find("Fail Write:", at)) != std::string::npos; at++)
      fails++;
    EXPECT_LE(fails, 5u) << what << "\n" << r.out;
    EXPECT_EQ(r.out.find("error at"), std::string::npos) << what;
    // No failure passes for success: a run with a failed write says so
    // and ends with status 1.
    bool said = fails > 0 || r.out.find("cannot write image") != std::string::npos;
    EXPECT_EQ(said, faulted) << what << "\n" << r.out;
    EXPECT_EQ(r.status, faulted ? 1 : 0) << what << "\n" << r.out;
  }

 private:
  long Count(const char *var, bool each_commit = false) {
    std::string count = dir_.File("count");
    std::vector<std::pair<std::string, std::string>> env = {{var, count}};
    if (each_commit) env.emplace_back("KELPO_SYNC", "commit");
    auto r = Run(env);
    EXPECT_EQ(r.status, 0) << r.out;
    return std::atol(e2e::ReadFile(count).c_str());
  }

  static void Put(const std::string &path, const std::string &data) {
    e2e::MakeDirs(path.substr(0, path.rfind('/')));
    e2e::WriteFile(path, data);
  }

  // What each path may hold after a run with this output.
  std::map<std::string, std::set<State>> Allowed(const std::string &out,
                                                 const std::string &what) {
    std::map<std::string, std::set<State>> may;
    may["keep.txt"] = {AsText(keep_)};
    may["old/a.txt"] = {AsText(fragfix::Text(300, 11))};
    may["frag.bin"] = {AsText(frag_old_)};
    for (const auto &[p, d] : tree_) may[p] = {State()};
    may["seed.txt"] = {State()};

    std::istringstream in(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    enum { kNone, kFirst, kAgain, kRm, kFrag } cmd = kNone;
    // Its failure is reported before the next file or prompt (other lines,
    // such as the table's growth, may come between).
    auto failed = [&](size_t i, const std::string &p) {
      for (size_t j = i + 1; j < lines.size(); j++) {
        if (lines[j].rfind("Fail Write: " + p + ":", 0) == 0) return true;
        if (may.count(lines[j]) || lines[j].find("> ") != std::string::npos)
          return false;
      }
      return false;
    };
    for (size_t i = 0; i < lines.size(); i++) {
      const std::string &l = lines[i];
      if (l == "Add: seed.txt") {
        bool bad = out.find("Fail Write: seed.txt:") != std::string::npos;
        may["seed.txt"] = bad ? std::set<State>{State()}
                              : std::set<State>{State(seed_)};
        continue;
      }
      if (l.find("> import t/**") != std::string::npos) cmd = kFirst;
      else if (l.find("> import t/d0/*") != std::string::npos) cmd = kAgain;
      else if (l.find("> rm t/d1/*") != std::string::npos) cmd = kRm;
      else if (l.find("> import frag.bin") != std::string::npos) cmd = kFrag;
      else if (l.find("> ") != std::string::npos) cmd = kNone;
      if (!may.count(l) || cmd == kNone) continue;
      std::set<State> &m = may[l];
      // A failed copy is taken out again: the path keeps what it held
      // (nothing, for a file new to the image). A failed removal may have
      // landed or not.
      if (failed(i, l)) {
        if (cmd == kRm) m.insert(State());
        continue;
      }
      switch (cmd) {
        case kFirst: m = {State(tree_.at(l))}; break;
        case kAgain: m = {State(again_.at(l))}; break;
        case kRm: m = {State()}; break;
        case kFrag: m = {State(frag_host_)}; break;
        default: break;
      }
    }
    (void)what;
    return may;
  }

  e2e::TempDir dir_;
  std::string a_, b_, img_, base_;
  std::map<std::string, std::string> tree_, again_;
  std::string frag_host_, seed_;
  Bytes keep_, frag_old_;
  bool ok_ = false;
};

// The clean session itself: everything stored, the table grown twice.
TEST(WriteFaults, CleanSessionStoresEverything) {
  Session s;
  ASSERT_TRUE(s.ok());
  auto r = s.Run({});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Expand Root 63->94"), std::string::npos);
  EXPECT_NE(r.out.find("Expand Root 94->141"), std::string::npos);
  EXPECT_EQ(r.out.find("Fail"), std::string::npos) << r.out;
  s.Check(r, "clean", false);
}

// Variant (mode, from) and a slice of the k's, so that ctest runs the
// slices side by side.
struct Faults {
  const char *mode;
  bool from;
  int slice;
};
constexpr int kSlices = 6;

void PrintTo(const Faults &f, std::ostream *os) {
  *os << f.mode << (f.from ? " from k on" : " once") << ", slice " << f.slice;
}

class WriteFaultsAt : public testing::TestWithParam<Faults> {};

TEST_P(WriteFaultsAt, EveryWriteInTurn) {
  const Faults f = GetParam();
  Session s;
  ASSERT_TRUE(s.ok());
  long n = s.CountWrites();
  ASSERT_GT(n, 300);  // the session is as big as meant
  if (f.slice == 0) std::printf("the session makes %ld image writes\n", n);
  for (long k = 1 + f.slice; k <= n + 1; k += kSlices) {
    auto r = s.Run({{"KELPO_FAULT_AT", std::to_string(k)},
                    {"KELPO_FAULT_MODE", f.mode},
                    {"KELPO_FAULT_FROM", f.from ? "1" : "0"}});
    std::string what = std::string(f.mode) + (f.from ? " from " : " at ") +
                       std::to_string(k) + " of " + std::to_string(n);
    s.Check(r, what, k <= n);
    if (testing::Test::HasFailure()) return;
  }
}

std::vector<Faults> AllFaults() {
  std::vector<Faults> v;
  for (const char *mode : {"fail", "short"})
    for (bool from : {false, true})
      for (int slice = 0; slice < kSlices; slice++) v.push_back({mode, from, slice});
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Session, WriteFaultsAt, testing::ValuesIn(AllFaults()),
    [](const testing::TestParamInfo<Faults> &i) {
      return std::string(i.param.mode) + (i.param.from ? "From" : "Once") +
             std::to_string(i.param.slice);
    });

// A barrier (the sync that puts a commit's writes on disk) that fails is a
// failed write: the command says so for its file, which keeps what it
// held, and the session ends with status 1. Each barrier fails in turn,
// with a barrier at every commit (KELPO_SYNC=commit).
class SyncFaultsAt : public testing::TestWithParam<int> {};

TEST_P(SyncFaultsAt, EveryBarrierInTurn) {
  Session s;
  ASSERT_TRUE(s.ok());
  long n = s.CountSyncs(true);
  ASSERT_GT(n, 300);  // about two for each file stored
  for (long k = 1 + GetParam(); k <= n; k += kSlices) {
    auto r = s.Run({{"KELPO_SYNC_FAIL_AT", std::to_string(k)},
                    {"KELPO_SYNC", "commit"}});
    s.Check(r, "sync " + std::to_string(k) + " of " + std::to_string(n), true);
    if (testing::Test::HasFailure()) return;
  }
}

// By default the barriers end the commands and the close: a few for the
// session, and one that fails is said as a failed write of the image, for
// the command it ends, with status 1 (the command's files stay as it
// reported them).
TEST(SyncFaults, ACommandsBarrierThatFailsIsSaid) {
  Session s;
  ASSERT_TRUE(s.ok());
  long n = s.CountSyncs(false);
  ASSERT_GT(n, 5);
  ASSERT_LT(n, 20);  // not one per file
  for (long k = 1; k <= n; k++) {
    auto r = s.Run({{"KELPO_SYNC_FAIL_AT", std::to_string(k)}});
    s.Check(r, "sync " + std::to_string(k) + " of " + std::to_string(n), true);
    if (testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Session, SyncFaultsAt, testing::Range(0, kSlices));

// A commit that failed leaves the table in memory unlike the image: a
// directory made after the file, or the file after it removed, changes the
// file's chain link. A re-import of that file whose host reads then fail
// must still give it back what the image holds, not take it out.
TEST(WriteFaults, FailedCommitThenFailedReimportKeepsTheFile) {
  struct Case {
    const char *first;
    std::vector<std::string> order;  // of the files in the root chain
  };
  for (const Case &c : {Case{"mkdir d", {"y.txt", "mem"}},
                        Case{"rm y.txt", {"mem", "y.txt"}}}) {
    SCOPED_TRACE(c.first);
    e2e::TempDir dir;
    std::string img = dir.File("work.img");
    e2e::WriteFile(dir.File("mem"), "stored before\n");
    e2e::WriteFile(dir.File("y.txt"), "beside it\n");
    e2e::RunOptions o;
    o.dir = dir.path();
    ASSERT_EQ(e2e::Run({"-c", img, c.order[0], c.order[1]}, o).status, 0);
    std::remove(dir.File("mem").c_str());
    // A regular file whose reads fail (EIO): the shell's own memory at 0.
    ASSERT_EQ(symlink("/proc/self/mem", dir.File("mem").c_str()), 0);
    o.bin = KELPOSH_FAULT_BIN;
    o.env = {{"KELPO_FAULT_AT", "1"}, {"KELPO_FAULT_MODE", "fail"}};
    o.input = std::string(c.first) + "\nimport mem\nquit\n";
    auto r = e2e::Run({img}, o);
    EXPECT_NE(r.out.find("Fail Write: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Fail Read: mem\n"), std::string::npos) << r.out;
    KELPO_Context *ctx = KELPO_OpenImage(img.c_str());
    ASSERT_NE(ctx, nullptr) << r.out;
    std::map<std::string, std::string> found;
    EXPECT_TRUE(kfix::ReadTree(ctx, "", &found));
    EXPECT_EQ(KELPO_CloseImage(ctx), 0);
    EXPECT_EQ(found["mem"], "stored before\n") << r.out;
  }
}

}  // namespace
