// The shell with worker threads (KELPO_THREADS) against the shell without
// (KELPO_THREADS=1): the same session on the same host tree and starting
// image must print the same lines and leave the same image, byte for byte,
// whatever the number of workers: on copies of real header trees, with a
// file too big for the fragments it replaces, files named on the command
// line, host files that cannot be read, and an image write failing at
// several points.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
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

std::string AsText(const std::vector<byte> &b) {
  return std::string(b.begin(), b.end());
}

class PipeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = dir_.File("host");
    ASSERT_TRUE(e2e::MakeDirs(host_));
    for (const char *sub : {"asm-generic", "netinet", "arpa", "linux/netfilter"}) {
      std::error_code ec;
      fs::create_directories(host_ + "/" + sub, ec);
      fs::copy(std::string("/usr/include/") + sub, host_ + "/" + sub,
               fs::copy_options::recursive, ec);
    }
    // Large enough to need many pieces and all of a worker's room, and to
    // be encoded in parts on several workers; half text, half noise. It
    // replaces a fragmented file of the image.
    std::string big = AsText(fragfix::Text(700000, 3)) +
                      AsText(fragfix::Noise(500000, 4));
    ASSERT_TRUE(e2e::WriteFile(host_ + "/big.bin", big));
    ASSERT_TRUE(e2e::WriteFile(host_ + "/empty", ""));
    ASSERT_TRUE(e2e::WriteFile(host_ + "/netinet/sixty-four", std::string(64, 'k')));
    ASSERT_TRUE(e2e::WriteFile(host_ + "/seed.txt", "named on the command line\n"));
    // A regular file whose reads fail, in the middle of the walk.
    ASSERT_TRUE(e2e::MakeDirs(host_ + "/m"));
    ASSERT_EQ(symlink("/proc/self/mem", (host_ + "/m/mem").c_str()), 0);

    base_ = dir_.File("base.img");
    fragfix::ImageBuilder b(base_);
    ASSERT_TRUE(b.ok());
    b.AddStored("keep.txt", fragfix::Text(5000, 9));
    b.AddFragmented("big.bin", fragfix::Text(200000, 5));
    ASSERT_TRUE(b.Write());
  }

  struct Outcome {
    std::string out, image;
    int status;
  };

  // One session on a fresh copy of the starting image.
  Outcome Session(const std::string &threads, const Env &extra = {},
                  const std::string &bin = {}) {
    std::string img = dir_.File("work.img");
    e2e::WriteFile(img, e2e::ReadFile(base_));
    e2e::RunOptions o;
    o.dir = host_;
    o.bin = bin;
    o.env = extra;
    o.env.emplace_back("KELPO_THREADS", threads);
    o.timeout_ms = 120000;
    o.input = "import **\nimport netinet/*.h arpa/*\nquit\n";
    auto r = e2e::Run({img, "seed.txt", "big.bin", "missing.txt", "arpa",
                       "m/mem", "netinet/in.h", "empty"},
                      o);
    return {r.out, e2e::ReadFile(img), r.status};
  }

  e2e::TempDir dir_;
  std::string host_, base_;
};

TEST_F(PipeE2E, ImportGivesTheSameLinesAndImageAtAnyThreadCount) {
  Outcome one = Session("1");
  ASSERT_EQ(one.status, 0) << one.out;
  // The session did meet what it is meant to meet.
  for (const char *line :
       {"Add: missing.txt\nFail Open: missing.txt\n", "Add: arpa\nFail Read: arpa\n",
        "Add: m/mem\nFail Read: m/mem\n", "\nm/mem\nFail Read: m/mem\n",
        "\nasm-generic/errno.h\n", "\nbig.bin\n", "\nnetinet/sixty-four\n",
        "Add: empty\nTime: "}) {
    EXPECT_NE(one.out.find(line), std::string::npos) << line << "\n" << one.out;
  }
  for (const char *threads : {"2", "4", "15"}) {
    Outcome many = Session(threads);
    EXPECT_EQ(many.status, one.status) << threads;
    EXPECT_EQ(many.out, one.out) << threads;
    EXPECT_TRUE(many.image == one.image) << threads << " threads: images differ";
  }
}

// The k-th image write fails (wholly or in half, once or from there on):
// the command ends on the same line and leaves the same image.
TEST_F(PipeE2E, AFailedImageWriteEndsTheSameWay) {
  std::string count_file = dir_.File("count");
  Outcome clean = Session("1", {{"KELPO_FAULT_COUNT", count_file}}, KELPOSH_FAULT_BIN);
  ASSERT_EQ(clean.status, 0) << clean.out;
  long writes = std::stol(e2e::ReadFile(count_file));
  ASSERT_GT(writes, 100);
  struct {
    long at;
    const char *mode, *from;
  } cases[] = {
      {3, "fail", "0"},                  // among the command-line files
      {writes / 3, "short", "0"},        // in the first walk
      {writes / 2, "fail", "1"},         // a full disk
      {writes - 4, "short", "1"},        // in the second walk
  };
  for (const auto &c : cases) {
    Env env = {{"KELPO_FAULT_AT", std::to_string(c.at)},
               {"KELPO_FAULT_MODE", c.mode},
               {"KELPO_FAULT_FROM", c.from}};
    Outcome one = Session("1", env, KELPOSH_FAULT_BIN);
    EXPECT_NE(one.out.find("Fail Write: "), std::string::npos) << c.at;
    for (const char *threads : {"3", "15"}) {
      Outcome many = Session(threads, env, KELPOSH_FAULT_BIN);
      EXPECT_EQ(many.status, one.status) << c.at << " " << threads;
      EXPECT_EQ(many.out, one.out) << c.at << " " << threads;
      EXPECT_TRUE(many.image == one.image)
          << "write " << c.at << ", " << threads << " threads: images differ";
    }
  }
}

// A file is read whole in one go when its status gives its length; one
// whose status says less than it holds (a kernel file: length 0, read in
// short pieces) must still be read to its very end, and files of a length
// at the edges of the first read's room come back exactly.
TEST(PipeE2EReads, EveryFileIsReadToItsEndAtAnyThreadCount) {
  e2e::TempDir dir;
  std::string host = dir.File("host");
  ASSERT_TRUE(e2e::MakeDirs(host));
  ASSERT_EQ(symlink("/proc/self/smaps", (host + "/smaps").c_str()), 0);
  std::map<std::string, std::string> sources;
  for (size_t n : {0u, 1u, 4095u, 4096u, 4097u, 8191u, 70000u}) {
    std::string name = "n" + std::to_string(n);
    sources[name] = AsText(fragfix::Text(n, (u32)n));
    ASSERT_TRUE(e2e::WriteFile(host + "/" + name, sources[name]));
  }
  for (const char *threads : {"1", "4"}) {
    std::string img = dir.File(std::string("t") + threads + ".img");
    std::string out = dir.File(std::string("out") + threads);
    ASSERT_TRUE(e2e::MakeDirs(out));
    e2e::RunOptions o;
    o.dir = host;
    o.env = {{"KELPO_THREADS", threads}};
    auto r = e2e::Run({"-c", img, "-e", "import **"}, o);
    ASSERT_EQ(r.status, 0) << r.out;
    o.dir = out;
    r = e2e::Run({img, "-e", "export **"}, o);
    ASSERT_EQ(r.status, 0) << r.out;
    for (const auto &[name, data] : sources)
      EXPECT_TRUE(e2e::ReadFile(out + "/" + name) == data) << name << " " << threads;
    // The maps of a process running the shell take many short reads.
    std::string maps = e2e::ReadFile(out + "/smaps");
    EXPECT_GT(maps.size(), 16384u) << threads;
    EXPECT_EQ(maps.empty() ? 0 : maps.back(), '\n') << threads;
    EXPECT_NE(maps.find("VmFlags:"), std::string::npos) << threads;
  }
}

// A directory renamed while the walk is in it, once its first file is
// being stored: the files after it are read by their paths, as the workers
// read them, and so are passed over at one thread as they are at more
// (there, how many were read before the rename is up to the workers).
TEST(PipeE2EReads, FilesOfADirectoryRenamedMidWalkAreReadByTheirPaths) {
  e2e::TempDir dir;
  std::string host = dir.File("host");
  ASSERT_TRUE(e2e::MakeDirs(host + "/d"));
  for (const char *name : {"a", "b", "c"})
    ASSERT_TRUE(e2e::WriteFile(host + "/d/" + name, name));
  std::string img = dir.File("r.img");
  ASSERT_EQ(KELPO_CreateImage(img.c_str()), 0);
  e2e::RunOptions o;
  o.dir = host;
  o.bin = KELPOSH_FAULT_BIN;
  o.env = {{"KELPO_THREADS", "1"},
           {"KELPO_RENAME_AT", "1"},
           {"KELPO_RENAME_FROM", host + "/d"},
           {"KELPO_RENAME_TO", host + "/moved"}};
  auto r = e2e::Run({img, "-e", "import **"}, o);
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(e2e::FileExists(host + "/moved/a")) << "not renamed";
  KELPO_Context *ctx = KELPO_OpenImage(img.c_str());
  ASSERT_NE(ctx, nullptr);
  std::string stored;
  for (const char *name : {"d/a", "d/b", "d/c"}) {
    EXPECT_NE(r.out.find(std::string(name) + "\n"), std::string::npos) << r.out;
    if (KELPO_LocateFile(ctx, name) >= 0) stored += name;
  }
  KELPO_CloseImage(ctx);
  // Only the first file met, which was read before the rename.
  EXPECT_EQ(stored, r.out.substr(0, 3)) << r.out;
}

// The image itself among the files named and walked: it is read when its
// turn comes, holding every file committed before it, at any thread count.
TEST(PipeE2EReads, TheImageAsAHostFileHoldsWhatWasCommittedBeforeIt) {
  e2e::TempDir dir;
  std::string host = dir.File("host"), img = host + "/self.img";
  ASSERT_TRUE(e2e::MakeDirs(host));
  for (int i = 0; i < 40; i++)
    ASSERT_TRUE(e2e::WriteFile(host + "/f" + std::to_string(i),
                               AsText(fragfix::Text(20000, (u32)i))));
  // Named on the command line, and met by the walk. Contents only: the
  // image's own time stamp is the clock's.
  const std::vector<std::vector<std::string>> runs = {
      {img, "f1", "f2", "self.img", "f3"}, {img, "-e", "import **"}};
  for (const auto &args : runs) {
    std::map<std::string, std::string> first;
    for (const char *threads : {"1", "4"}) {
      ASSERT_EQ(KELPO_CreateImage(img.c_str()), 0);
      e2e::RunOptions o;
      o.dir = host;
      o.env = {{"KELPO_THREADS", threads}};
      auto r = e2e::Run(args, o);
      ASSERT_EQ(r.status, 0) << r.out;
      std::map<std::string, std::string> files;
      KELPO_Context *ctx = KELPO_OpenImage(img.c_str());
      ASSERT_NE(ctx, nullptr);
      EXPECT_TRUE(kfix::ReadTree(ctx, "", &files));
      KELPO_CloseImage(ctx);
      ASSERT_TRUE(files.count("self.img")) << r.out;
      if (first.empty()) first = files;
      else EXPECT_TRUE(files == first) << args[1] << ": contents differ";
    }
  }
}

// A FIFO named after another file, whose writer already waits in its open
// when the shell starts: only the committing thread may open it. A worker
// that opened it to look, and closed it again, would let the writer's open
// through and then fail its write, leaving the shell waiting for a writer
// that is gone.
TEST(PipeE2EReads, AFifoWhoseWriterWaitsIsOpenedOnlyToBeReadAtAnyThreadCount) {
  for (const char *threads : {"1", "4"}) {
    e2e::TempDir dir;
    ASSERT_TRUE(e2e::WriteFile(dir.File("a.txt"), "first\n"));
    std::string fifo = dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      int fd = open(fifo.c_str(), O_WRONLY);
      bool ok = fd >= 0 && write(fd, "written\n", 8) == 8;
      _exit(ok ? 0 : 1);
    }
    // Once the writer waits in its open, the shell starts.
    bool waiting = false;
    for (int i = 0; i < 500 && !waiting; i++) {
      std::ifstream f("/proc/" + std::to_string(writer) + "/syscall");
      long nr = -1;
      waiting = f >> nr && nr == SYS_openat;
      if (!waiting) usleep(10000);
    }
    EXPECT_TRUE(waiting) << threads;
    e2e::RunOptions o;
    o.dir = dir.path();
    o.timeout_ms = 10000;
    o.env = {{"KELPO_THREADS", threads}};
    auto r = e2e::Run({"-c", "a.img", "a.txt", "fifo", "-e", "cat fifo"}, o);
    EXPECT_EQ(r.status, 0) << threads << r.out;
    EXPECT_NE(r.out.find("\nwritten\n"), std::string::npos) << threads << r.out;
    int st = 0;
    if (waitpid(writer, &st, WNOHANG) == 0) {
      kill(writer, SIGKILL);
      waitpid(writer, &st, 0);
    }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << threads << " writer " << st;
  }
}

// Every regular file below dir, relative path -> contents.
std::map<std::string, std::string> HostTree(const std::string &dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string rel = fs::relative(it->path(), dir, ec).string();
    if (it->is_directory(ec))
      files[rel + "/"] = "";
    else
      files[rel] = e2e::ReadFile(it->path().string());
  }
  return files;
}

// Export into a fresh host directory, with a file standing where one image
// directory would go and every file named twice; then with host files
// limited in size, so that one write fails and ends the export.
// The output of a session without its prompts, which show the host
// directory, which differs from run to run.
std::string WithoutPrompts(const std::string &out) {
  std::string lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.find(":/> ") == std::string::npos) lines += line + "\n";
  return lines;
}

TEST_F(PipeE2E, ExportGivesTheSameLinesAndHostTreeAtAnyThreadCount) {
  Outcome made = Session("1");
  ASSERT_EQ(made.status, 0) << made.out;
  std::string img = dir_.File("export.img");
  ASSERT_TRUE(e2e::WriteFile(img, made.image));
  struct Export {
    std::string out;
    std::map<std::string, std::string> tree;
    int status;
  };
  auto run = [&](const std::string &threads, long limit) {
    std::string out = dir_.File("out" + threads + std::to_string(limit));
    fs::remove_all(out);
    EXPECT_TRUE(e2e::MakeDirs(out));
    EXPECT_TRUE(e2e::WriteFile(out + "/arpa", "in the way"));
    e2e::RunOptions o;
    o.dir = out;
    o.fsize_limit = limit;
    o.env = {{"KELPO_THREADS", threads}};
    o.input = "export ** netinet/*\nquit\n";
    auto r = e2e::Run({img}, o);
    return Export{WithoutPrompts(r.out), HostTree(out), r.status};
  };
  Export one = run("1", -1);
  EXPECT_EQ(one.status, 0);
  EXPECT_NE(one.out.find("arpa: Not a directory\n"), std::string::npos) << one.out;
  EXPECT_EQ(one.tree.at("big.bin").size(), 1200000u);
  EXPECT_EQ(one.tree.at("netinet/sixty-four"), std::string(64, 'k'));
  for (const char *threads : {"2", "4", "15"}) {
    Export many = run(threads, -1);
    EXPECT_EQ(many.status, one.status) << threads;
    EXPECT_EQ(many.out, one.out) << threads;
    EXPECT_TRUE(many.tree == one.tree) << threads << " threads: trees differ";
  }

  // big.bin cannot be written whole: the export ends there, with the same
  // lines, and leaves no short big.bin. Workers may have written files
  // after it; those are whole.
  const long limit = 1000000;
  Export cut = run("1", limit);
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.out.find("Fail Write: big.bin: File too large\n"), std::string::npos)
      << cut.out;
  EXPECT_EQ(cut.tree.count("big.bin"), 0u);
  for (const char *threads : {"3", "15"}) {
    Export many = run(threads, limit);
    EXPECT_EQ(many.status, cut.status) << threads;
    EXPECT_EQ(many.out, cut.out) << threads;
    EXPECT_EQ(many.tree.count("big.bin"), 0u) << threads;
    for (const auto &[path, data] : cut.tree) {
      if (path != "big.bin") {
        EXPECT_EQ(many.tree[path], data) << path;
      }
    }
    for (const auto &[path, data] : many.tree) {
      if (path != "big.bin" && path.back() != '/') {
        EXPECT_EQ(one.tree[path], data) << path;
      }
    }
  }
}


// A damaged stream among files decoded ahead: the workers say nothing, and
// the decoder's own lines come where the walk reaches the file, as they do
// without workers.
TEST_F(PipeE2E, ADamagedFileIsReportedInItsTurnAtAnyThreadCount) {
  Outcome made = Session("1");
  ASSERT_EQ(made.status, 0) << made.out;
  std::string img = dir_.File("damaged.img");
  ASSERT_TRUE(e2e::WriteFile(img, made.image));
  KELPO_STAT st;
  {
    KELPO_Context *ctx = KELPO_OpenImage(img.c_str());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(KELPO_StatFile(ctx, "/netinet/in.h", &st), 0);
    KELPO_CloseImage(ctx);
  }
  ASSERT_EQ(st.method, 8);
  // A last dynamic block whose code-length code is incomplete.
  std::string bytes = made.image;
  bytes[st.offset] = 0x05;
  for (int i = 1; i < 8; i++) bytes[st.offset + i] = '\xff';
  ASSERT_TRUE(e2e::WriteFile(img, bytes));
  auto run = [&](const char *threads) {
    std::string out = dir_.File(std::string("dam") + threads);
    EXPECT_TRUE(e2e::MakeDirs(out));
    e2e::RunOptions o;
    o.dir = out;
    o.env = {{"KELPO_THREADS", threads}};
    o.input = "export **\nquit\n";
    auto r = e2e::Run({img}, o);
    return WithoutPrompts(r.out);
  };
  std::string one = run("1");
  EXPECT_NE(one.find("Table Problem"), std::string::npos) << one;
  for (const char *threads : {"4", "15"}) EXPECT_EQ(run(threads), one) << threads;
}

}  // namespace
