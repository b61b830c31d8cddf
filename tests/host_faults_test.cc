// The host side failing under a real session of the shell (kelposh_fault:
// host files and directories below KELPO_HOST_DIR go through stand-ins for
// read, write, close, mkdir, opendir and readdir that fail on command; see
// tests/faults/fault_hook.cc). The session adds two files named on the
// command line, imports a tree over an image that holds older copies of
// some of it, lists a host directory, makes one, and exports everything.
// It is run once to count the calls of each kind, then once for every k
// with the k-th call failing (once, or from there on: a dead disk) at one
// thread, and for every third k at four. After each run:
//   - the session went on to its end, and its status is 1 exactly when it
//     reported a failed write;
//   - the image opens and every file reads back whole; a path holds what
//     the output allows (the new copy where it reported one stored, else
//     what the image held before), and nothing else changed;
//   - every host file the export left is a whole copy, and each file it
//     reported exported is there;
//   - each failure is reported once, under the file it belongs to, and at
//     one thread every failed host write is reported.
// A failure that persists on one file gives the same lines and image at one
// thread and at four.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e.h"
#include "frag_builder.h"
#include "image_fixture.h"
#include "kelpo.h"

namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;
using State = std::optional<std::string>;  // a path's bytes, or absent

std::string AsText(const std::vector<byte> &b) {
  return std::string(b.begin(), b.end());
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// The file a failure line names, or "" for any other line.
std::string FailureOf(const std::string &line) {
  for (const char *p : {"Fail Open: ", "Fail Read: ", "Fail Write: ",
                        "Interrupted: ", "Fail Add: ", "Failed to Add: "}) {
    std::string_view pre(p);
    if (line.compare(0, pre.size(), pre) == 0) {
      std::string rest = line.substr(pre.size());
      return rest.substr(0, rest.find(": "));
    }
  }
  return "";
}

// Every regular file below dir, relative path -> bytes.
std::map<std::string, std::string> HostTree(const std::string &dir) {
  std::map<std::string, std::string> t;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file())
      t[fs::relative(it->path(), dir).string()] =
          e2e::ReadFile(it->path().string());
  return t;
}

struct Outcome {
  std::string out, image;
  std::map<std::string, std::string> exported;  // the host tree it left
  std::vector<std::string> hits;                // "REL J" of each failed call
  int status = -1;
};

class HostFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    KELPO_Init();
    host_ = dir_.File("H");
    src_ = host_ + "/src";
    out_ = host_ + "/out";
    int i = 0;
    for (const char *rel : {"s1.txt", "s2.txt", "d0/f0.h", "d0/f1.h",
                            "d0/f2.h", "d1/f0.c", "d1/f1.c", "d1/f2.c",
                            "d2/sub/g0.txt", "d2/sub/g1.txt"}) {
      size_t len = 200 + (i * 1543) % 6000;
      host_files_[rel] = i % 3 == 2 ? AsText(fragfix::Noise(len, i))
                                    : AsText(fragfix::Text(len, i));
      i++;
    }
    // Read and written in several pieces.
    host_files_["big.bin"] = AsText(fragfix::Text(150000, 3)) +
                             AsText(fragfix::Noise(150000, 4));
    for (const auto &[rel, data] : host_files_) {
      ASSERT_TRUE(e2e::MakeDirs(fs::path(src_ + "/" + rel).parent_path()));
      ASSERT_TRUE(e2e::WriteFile(src_ + "/" + rel, data));
    }
    // The image outside the host tree: its own calls are never failed.
    base_ = dir_.File("base.img");
    ASSERT_EQ(KELPO_CreateImage(base_.c_str()), 0);
    KELPO_Context *ctx = KELPO_OpenImage(base_.c_str());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(KELPO_MkDir(ctx, "d0"), 0);
    before_ = {{"keep.txt", "kept as it is\n"},
               {"s1.txt", "an older s1\n"},
               {"d0/f0.h", "an older f0\n"}};
    for (const auto &[path, data] : before_) {
      KELPO_FILE *fd = KELPO_OpenFile(ctx, path.c_str(), "wb");
      ASSERT_NE(fd, nullptr);
      KELPO_Write(fd, data.data(), static_cast<int>(data.size()));
      ASSERT_EQ(KELPO_Close(fd), 0);
    }
    ASSERT_EQ(KELPO_CloseImage(ctx), 0);
  }

  // The session on a fresh copy of the image, with a fresh export target.
  Outcome Run(const std::string &threads, const Env &faults) {
    std::string img = dir_.File("work.img");
    e2e::WriteFile(img, e2e::ReadFile(base_));
    std::error_code ec;
    fs::remove_all(out_, ec);
    EXPECT_TRUE(e2e::MakeDirs(out_));
    std::string hits = dir_.File("hits");
    std::remove(hits.c_str());
    e2e::RunOptions o;
    o.dir = src_;
    o.bin = KELPOSH_FAULT_BIN;
    o.env = {{"KELPO_THREADS", threads}, {"KELPO_HOST_DIR", host_},
             {"KELPO_HOST_HITS", hits}};
    o.env.insert(o.env.end(), faults.begin(), faults.end());
    o.input =
        "import **\n"
        "lls d1\n"
        "lmkdir ../out/made\n"
        "lcd ../out\n"
        "export **\n"
        "quit\n";
    auto r = e2e::Run({img, "s1.txt", "s2.txt"}, o);
    Outcome got{r.out, e2e::ReadFile(img), HostTree(out_), Lines(e2e::ReadFile(hits)),
                r.status};
    got.exported.erase("made");
    return got;
  }

  long Count(const std::string &op) {
    std::string count = dir_.File("count");
    Outcome o = Run("1", {{"KELPO_HOST_OP", op}, {"KELPO_HOST_COUNT", count}});
    EXPECT_EQ(o.status, 0) << o.out;
    return std::atol(e2e::ReadFile(count).c_str());
  }

  // Checks one run against what its output reported; `failing`: the calls
  // hit failed (else they were only cut short).
  void Check(const Outcome &r, const std::string &what, bool one_thread,
             bool failing = true) {
    SCOPED_TRACE(what + "\n" + r.out);
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status;
    EXPECT_NE(r.out.find("> quit"), std::string::npos) << "the session ended early";
    bool write_failed = r.out.find("Fail Write: ") != std::string::npos;
    EXPECT_EQ(r.status, write_failed ? 1 : 0);

    // What each image path may hold, from the output.
    std::map<std::string, State> may;
    for (const auto &[path, data] : before_) may[path] = data;
    std::vector<std::string> lines = Lines(r.out);
    std::string cmd = "add";
    std::map<std::string, int> failures;  // per name, in this command
    std::set<std::string> listed;         // exported, as the output says
    auto failed_next = [&](size_t i, const std::string &name) {
      for (size_t j = i + 1; j < lines.size(); j++) {
        if (FailureOf(lines[j]) == name) return true;
        if (host_files_.count(lines[j]) || lines[j].rfind("Add: ", 0) == 0 ||
            lines[j].find("> ") != std::string::npos)
          return false;
      }
      return false;
    };
    for (size_t i = 0; i < lines.size(); i++) {
      const std::string &l = lines[i];
      if (size_t at = l.find("> "); at != std::string::npos) {
        cmd = l.substr(at + 2);
        failures.clear();
        continue;
      }
      if (std::string f = FailureOf(l); !f.empty()) {
        EXPECT_EQ(++failures[f], 1) << "reported twice: " << f;
      }
      std::string name = l.rfind("Add: ", 0) == 0 ? l.substr(5) : l;
      bool adding = cmd == "add" && l.rfind("Add: ", 0) == 0;
      if (!host_files_.count(name) || !(adding || cmd == "import **" || cmd == "export **"))
        continue;
      bool failed = failed_next(i, name);
      if (cmd == "export **") {
        if (failed) {
          EXPECT_FALSE(r.exported.count(name)) << "short copy kept: " << name;
        } else {
          listed.insert(name);
        }
      } else if (!failed) {
        may[name] = host_files_.at(name);
      }
    }

    // The image: whole, and as reported.
    std::string img = dir_.File("check.img");
    e2e::WriteFile(img, r.image);
    KELPO_Context *ctx = KELPO_OpenImage(img.c_str());
    ASSERT_NE(ctx, nullptr);
    std::map<std::string, std::string> found;
    EXPECT_TRUE(kfix::ReadTree(ctx, "", &found)) << "a file is damaged";
    EXPECT_EQ(KELPO_CloseImage(ctx), 0);
    for (const auto &[path, state] : may) {
      auto it = found.find(path);
      State have = it == found.end() ? State() : State(it->second);
      EXPECT_TRUE(have == state) << path << (have ? " holds other bytes" : " is gone");
    }
    for (const auto &[path, data] : found)
      EXPECT_TRUE(may.count(path)) << "stray file " << path;

    // The host: only whole copies, every one reported there.
    for (const auto &[path, data] : r.exported)
      EXPECT_TRUE(found.count(path) && found[path] == data)
          << "host copy not whole: " << path;
    for (const std::string &name : listed)
      EXPECT_TRUE(r.exported.count(name)) << "reported exported, missing: " << name;

    // At one thread, every host write that failed is reported for its file
    // (with more, a worker's failed write is written again by the walk).
    if (!one_thread || !failing) return;
    for (const std::string &h : r.hits) {
      std::string rel = h.substr(0, h.find(' '));
      if (rel.rfind("out/", 0) != 0 || rel == "out/made") continue;
      EXPECT_NE(r.out.find("Fail Write: " + rel.substr(4)), std::string::npos)
          << "a failed host write passed unreported: " << h;
    }
  }

  e2e::TempDir dir_;
  std::string host_, src_, out_, base_;
  std::map<std::string, std::string> host_files_, before_;
};

TEST_F(HostFaults, CleanSessionCopiesEverything) {
  Outcome o = Run("1", {});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out.find("Fail"), std::string::npos) << o.out;
  Check(o, "clean", true);
  EXPECT_EQ(o.exported.size(), host_files_.size() + 1) << o.out;  // keep.txt too
  EXPECT_TRUE(e2e::IsDir(out_ + "/made"));
  Outcome many = Run("4", {});
  EXPECT_EQ(many.out, o.out);
  EXPECT_TRUE(many.image == o.image);
}

// Kinds of failure, each swept over every call of its kind in turn.
struct Sweep {
  const char *op, *err;
  bool from;
};

void PrintTo(const Sweep &s, std::ostream *os) {
  *os << s.op << " " << s.err << (s.from ? " from k on" : " once");
}

class HostFaultsAt : public HostFaults,
                     public testing::WithParamInterface<Sweep> {};

TEST_P(HostFaultsAt, EveryCallInTurn) {
  const Sweep s = GetParam();
  long n = Count(s.op);
  ASSERT_GT(n, 0);
  for (const char *threads : {"1", "4"}) {
    // At four threads the calls come in another order: a sample suffices.
    long step = threads[0] == '1' ? 1 : 3;
    for (long k = 1; k <= n; k += step) {
      Outcome o = Run(threads, {{"KELPO_HOST_OP", s.op},
                                {"KELPO_HOST_AT", std::to_string(k)},
                                {"KELPO_HOST_ERR", s.err},
                                {"KELPO_HOST_FROM", s.from ? "1" : "0"}});
      std::ostringstream what;
      PrintTo(s, &what);
      what << ", call " << k << " of " << n << ", " << threads << " threads";
      Check(o, what.str(), threads[0] == '1', std::string(s.err) != "short");
      if (testing::Test::HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Session, HostFaultsAt,
    testing::Values(Sweep{"read", "EIO", false}, Sweep{"read", "EIO", true},
                    Sweep{"read", "short", false}, Sweep{"read", "EINTR", false},
                    Sweep{"write", "EIO", false}, Sweep{"write", "ENOSPC", true},
                    Sweep{"write", "short", false}, Sweep{"close", "EIO", true},
                    Sweep{"mkdir", "EIO", true}, Sweep{"opendir", "EIO", false},
                    Sweep{"readdir", "EIO", false}),
    [](const testing::TestParamInfo<Sweep> &i) {
      return std::string(i.param.op) + i.param.err + (i.param.from ? "From" : "Once");
    });

}  // namespace

namespace {

// A failure that persists on one host file or directory, from its first
// call on: the same lines and image at one thread and at four. Four
// threads may leave more exported files (written ahead of the failure);
// Check finds those whole.
TEST_F(HostFaults, APersistentFailureEndsTheSameWayAtAnyThreadCount) {
  struct {
    const char *op, *name, *err;
    std::vector<const char *> said;  // lines the output must hold
  } cases[] = {
      // Named on the command line, and imported.
      {"read", "src/s1.txt", "EIO",
       {"Add: s1.txt\nFail Read: s1.txt\n", "\ns1.txt\nFail Read: s1.txt\n"}},
      {"read", "src/big.bin", "EIO", {"\nbig.bin\nFail Read: big.bin\n"}},
      {"read", "src/d1/f1.c", "short", {}},
      {"write", "out/d0/f1.h", "ENOSPC",
       {"\nd0/f1.h\nFail Write: d0/f1.h: No space left on device\n"}},
      {"write", "out/big.bin", "EIO",
       {"\nbig.bin\nFail Write: big.bin: Input/output error\n"}},
      {"write", "out/d2/sub/g0.txt", "short", {}},
      {"close", "out/s2.txt", "EIO",
       {"\ns2.txt\nFail Write: s2.txt: Input/output error\n"}},
      {"mkdir", "out/d1", "EIO",
       {"\nd1/f0.c\nFail Write: d1/f0.c\n", "\nd1/f2.c\nFail Write: d1/f2.c\n"}},
      {"mkdir", "out/made", "EIO", {"Failed to create directory '../out/made'\n"}},
      {"opendir", "src/d2", "EIO", {}},
      // The walk ends in that directory, and says so.
      {"readdir", "src/d1", "EIO", {"\nFail Read: d1\n"}},
  };
  for (const auto &c : cases) {
    Env env = {{"KELPO_HOST_OP", c.op}, {"KELPO_HOST_NAME", c.name},
               {"KELPO_HOST_AT", "1"},  {"KELPO_HOST_ERR", c.err},
               {"KELPO_HOST_FROM", "1"}};
    std::string what = std::string(c.op) + " " + c.name + " " + c.err;
    Outcome one = Run("1", env);
    EXPECT_FALSE(one.hits.empty()) << what << ": never met";
    for (const char *line : c.said)
      EXPECT_NE(one.out.find(line), std::string::npos) << what << "\n" << one.out;
    Check(one, what + ", 1 thread", true, std::string(c.err) != "short");
    Outcome many = Run("4", env);
    Check(many, what + ", 4 threads", false);
    EXPECT_EQ(many.status, one.status) << what;
    EXPECT_EQ(many.out, one.out) << what;
    EXPECT_TRUE(many.image == one.image) << what << ": images differ";
    for (const auto &[path, data] : one.exported)
      EXPECT_TRUE(many.exported.count(path)) << what << ": " << path;
  }
}

// The count after a failed image write covers the files stored: one that
// could not be opened or read before it was not.
TEST_F(HostFaults, FilesThatFailedToReadAreNotCountedAsStored) {
  struct {
    const char *first;
    Env env;
    const char *said;
  } cases[] = {
      {"missing.txt", {}, "Fail Open: missing.txt\n"},
      {"s1.txt",
       {{"KELPO_HOST_DIR", host_}, {"KELPO_HOST_OP", "read"},
        {"KELPO_HOST_NAME", "src/s1.txt"}, {"KELPO_HOST_AT", "1"},
        {"KELPO_HOST_FROM", "1"}},
       "Fail Read: s1.txt\n"},
  };
  for (const auto &c : cases) {
    for (const char *threads : {"1", "4"}) {
      std::string img = dir_.File("work.img");
      e2e::WriteFile(img, e2e::ReadFile(base_));
      e2e::RunOptions o;
      o.dir = src_;
      o.bin = KELPOSH_FAULT_BIN;
      o.env = c.env;
      o.env.push_back({"KELPO_THREADS", threads});
      // The image's first write is the commit of s2.txt.
      o.env.push_back({"KELPO_FAULT_AT", "1"});
      o.env.push_back({"KELPO_FAULT_FROM", "1"});
      auto r = e2e::Run({img, c.first, "s2.txt", "-e", "quit"}, o);
      std::string what = std::string(c.first) + ", " + threads + " threads\n" + r.out;
      EXPECT_NE(r.out.find(c.said), std::string::npos) << what;
      EXPECT_NE(r.out.find("Fail Write: s2.txt: "), std::string::npos) << what;
      EXPECT_NE(r.out.find("\n0 files stored before the failure\n"), std::string::npos)
          << what;
      EXPECT_EQ(r.status, 1) << what;
    }
  }
}

}  // namespace
