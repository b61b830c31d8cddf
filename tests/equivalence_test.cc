// The indexed image and span code against the plain algorithms. Twin
// images take the same operations: one context in reference mode
// (KELPO_Private::reference: every lookup a chain walk, every free entry a
// scan, best fit a visit of every span, every commit a comparison of every
// entry), the other with its indexes. After every step both must agree on the result,
// on every line printed (image names aside), on the root table and on the
// span map; after every commit and close, on the image file byte for byte.
// Sequences are random and long (creates, rewrites, appends, deletes,
// directories, forks, growth and moves of the table, reopening, changes
// made to entries behind the library's back), on blank and on crafted
// images, and the shell's import, export and rm run on real trees. A last
// group checks that a commit writes only the entries that changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "image_fixture.h"
#include "kelpo_internal.h"
#include "kelposh.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<byte>;

std::string Str(long long v) { return std::to_string(v); }

// The first entry in which two tables differ, for failure messages.
std::string FirstDifference(const KELPO_Context *a, const KELPO_Context *b) {
  for (int i = 0; i < a->ents; i++)
    if (std::memcmp(&a->root[i], &b->root[i], 64) != 0) {
      kfix::Entry x = kfix::EntryAt(a, i), y = kfix::EntryAt(b, i);
      return "entry " + Str(i) + ": '" + x.name + "' chain " + Str(x.chain) +
             " vs '" + y.name + "' chain " + Str(y.chain);
    }
  return "none";
}

class Twins {
 public:
  // A blank image, or img as given.
  explicit Twins(const kfix::Image *img = nullptr) {
    for (int k = 0; k < 2; k++) {
      path_[k] = dir_.Path(k ? "indexed.img" : "reference.img");
      if (img)
        kfix::WriteImage(path_[k], *img);
      else
        KELPO_CreateImage(path_[k].c_str());
    }
    Open();
  }
  ~Twins() {
    for (KELPO_Context *c : ctx_)
      if (c) KELPO_CloseImage(c);
  }
  Twins(const Twins &) = delete;
  Twins &operator=(const Twins &) = delete;

  KELPO_Context *ref() { return ctx_[0]; }
  KELPO_Context *fast() { return ctx_[1]; }
  bool open() const { return ctx_[0] && ctx_[1]; }
  const std::string &dir() const { return dir_.path(); }

  // Runs op on both contexts; results and output must agree.
  std::string Same(const std::string &what,
                   const std::function<std::string(KELPO_Context *)> &op) {
    std::string res[2], out[2];
    for (int k = 0; k < 2; k++)
      out[k] = Normal(k, kfix::Capture([&] { res[k] = op(ctx_[k]); }));
    EXPECT_EQ(res[0], res[1]) << what;
    EXPECT_EQ(out[0], out[1]) << what;
    return res[1];
  }

  // Tables, span maps and sticky flags agree.
  void Compare(const std::string &what) {
    KELPO_Context *a = ctx_[0], *b = ctx_[1];
    ASSERT_EQ(a->ents, b->ents) << what;
    EXPECT_EQ(a->offs, b->offs) << what;
    EXPECT_EQ(a->ients, b->ients) << what;
    EXPECT_EQ(a->eof, b->eof) << what;
    EXPECT_EQ(a->broken, b->broken) << what;
    EXPECT_EQ(std::memcmp(a->root, b->root, (size_t)a->ents * 64), 0)
        << what << ": " << FirstDifference(a, b);
    EXPECT_EQ(kfix::Spans(a), kfix::Spans(b)) << what;
  }

  void CompareFiles(const std::string &what) {
    EXPECT_EQ(kfix::ReadFile(path_[0]), kfix::ReadFile(path_[1])) << what;
  }

  void Commit(const std::string &what) {
    Same(what, [](KELPO_Context *c) { return Str(KELPO_CommitImage(c)); });
    CompareFiles(what);
  }

  void Close(const std::string &what) {
    Same(what, [](KELPO_Context *c) { return Str(KELPO_CloseImage(c)); });
    ctx_[0] = ctx_[1] = nullptr;
    CompareFiles(what);
  }

  bool Reopen(const std::string &what) {
    Close(what);
    return Open();
  }

 private:
  bool Open() {
    std::string out[2];
    for (int k = 0; k < 2; k++)
      out[k] = Normal(k, kfix::Capture(
                             [&] { ctx_[k] = KELPO_OpenImage(path_[k].c_str()); }));
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(ctx_[0] == nullptr, ctx_[1] == nullptr);
    if (ctx_[0]) kelpo_Priv(ctx_[0])->reference = true;
    return open();
  }

  // Messages name the image; the twins' names differ.
  std::string Normal(int k, std::string s) const {
    for (size_t at; (at = s.find(path_[k])) != std::string::npos;)
      s.replace(at, path_[k].size(), "IMG");
    return s;
  }

  kfix::TempDir dir_;
  std::string path_[2];
  KELPO_Context *ctx_[2] = {nullptr, nullptr};
};

// ---------------------------------------------------------------------------
// Random sequences
// ---------------------------------------------------------------------------

// Components chosen so that spellings collide: letter case, long names and
// their shortened forms, hidden "$" names, a ":" that ends a component.
const char *const kNames[] = {
    "a", "b", "C", "dir", "x.txt", "Notes.TXT", "deep", "f1", "f2", "F3",
    "$hidden", "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq.txt",
    "QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ.TXT", "a:b",
    "exactly31bytesexactly31bytes.ab"};

class Driver {
 public:
  Driver(Twins &t, unsigned seed) : t_(t), rng_(seed) {}

  void Run(int steps) {
    for (int step = 0; step < steps && t_.open(); step++) {
      std::string what = "step " + Str(step) + ": " + Step();
      if (!t_.open()) {  // what the library wrote must open again
        ADD_FAILURE() << "not reopened after " << what;
        return;
      }
      t_.Compare(what);
      if (testing::Test::HasFailure()) {
        ADD_FAILURE() << "stopped at " << what;
        return;
      }
    }
  }

 private:
  int Pick(int n) { return (int)(rng_() % (unsigned)n); }

  std::string Component() {
    std::string c = kNames[Pick(sizeof kNames / sizeof *kNames)];
    if (Pick(4) == 0)
      for (char &ch : c)
        if (std::isalpha((unsigned char)ch) && Pick(2)) ch ^= 0x20;
    return c;
  }

  std::string Path() {
    std::string p = Pick(5) == 0 ? "/" : "";
    int depth = 1 + Pick(3);
    for (int i = 0; i < depth; i++) {
      if (i) p += Pick(8) == 0 ? "//" : "/";
      p += Component();
    }
    if (Pick(10) == 0) p += "/";
    return p;
  }

  Bytes Contents() {
    static const int sizes[] = {0, 1, 20, 63, 64, 65, 300, 1000, 4096, 9000, 30000};
    int n = sizes[Pick(sizeof sizes / sizeof *sizes)];
    Bytes b((size_t)n);
    bool text = Pick(3) != 0;
    for (int i = 0; i < n; i++)
      b[(size_t)i] = text ? (byte)("kelpo image "[(i / 3 + Pick(2)) % 12]) : (byte)rng_();
    return b;
  }

  // Writes b through a handle in the shell's 1024-byte pieces.
  static std::string Put(KELPO_Context *c, const std::string &p, const char *mode,
                         const Bytes &b) {
    KELPO_FILE *f = KELPO_OpenFile(c, p.c_str(), mode);
    if (!f) return "no handle";
    std::string r;
    for (size_t at = 0; at < b.size(); at += 1024)
      r += Str(KELPO_Write(f, b.data() + at, (int)std::min<size_t>(1024, b.size() - at))) + ",";
    return r + " close " + Str(KELPO_Close(f));
  }

  static std::string Get(KELPO_Context *c, const std::string &p) {
    KELPO_FILE *f = KELPO_OpenFile(c, p.c_str(), "rb");
    if (!f) return "no handle";
    std::string s;
    char buf[4096];
    int n;
    while ((n = KELPO_Read(f, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
    int rc = KELPO_Close(f);
    return Str((long long)std::hash<std::string>()(s)) + " " + Str((long long)s.size()) +
           " close " + Str(rc);
  }

  static std::string Stat(KELPO_Context *c, const std::string &p) {
    KELPO_STAT st{};
    int r = KELPO_StatFile(c, p.c_str(), &st);
    return Str(r) + " " + Str(st.date_time) + " " + Str(st.flags) + " " + Str(st.method) +
           " " + Str(st.crc32) + " " + Str(st.usize) + " " + Str(st.csize) + " " +
           Str(st.offset);
  }

  static std::string List(KELPO_Context *c, const std::string &p) {
    KELPO_DIR *d = KELPO_OpenDir(c, p.c_str());
    if (!d) return "no dir";
    std::string s;
    while (char *n = KELPO_ReadDir(d)) s += std::string(n) + "|";
    KELPO_CloseDir(d);
    return s;
  }

  // One operation on both twins; returns what it was.
  std::string Step() {
    std::string p = Path();
    int op = Pick(100);
    if (op < 30) {
      Bytes b = Contents();
      t_.Same("write " + p, [&](KELPO_Context *c) { return Put(c, p, "wb", b); });
      return "write " + p;
    }
    if (op < 34) {
      Bytes b = Contents();
      t_.Same("append " + p, [&](KELPO_Context *c) { return Put(c, p, "ab", b); });
      return "append " + p;
    }
    if (op < 42) {
      t_.Same("read " + p, [&](KELPO_Context *c) { return Get(c, p); });
      return "read " + p;
    }
    if (op < 50) {
      t_.Same("locate " + p,
              [&](KELPO_Context *c) { return Str(KELPO_LocateFile(c, p.c_str())); });
      return "locate " + p;
    }
    if (op < 55) {
      t_.Same("create " + p,
              [&](KELPO_Context *c) { return Str(KELPO_CreateFile(c, p.c_str())); });
      return "create " + p;
    }
    if (op < 65) {
      // Short paths, so directories get deleted too.
      std::string q = Pick(2) ? Component() : p;
      t_.Same("delete " + q,
              [&](KELPO_Context *c) { return Str(KELPO_DeleteFile(c, q.c_str())); });
      return "delete " + q;
    }
    if (op < 70) {
      t_.Same("mkdir " + p, [&](KELPO_Context *c) { return Str(KELPO_MkDir(c, p.c_str())); });
      return "mkdir " + p;
    }
    if (op < 75) {
      t_.Same("stat " + p, [&](KELPO_Context *c) { return Stat(c, p); });
      return "stat " + p;
    }
    if (op < 78) {
      u32 when = rng_();
      t_.Same("time " + p, [&](KELPO_Context *c) {
        return Str(KELPO_SetFileTime(c, p.c_str(), when));
      });
      return "time " + p;
    }
    if (op < 81) {
      int last = Pick(t_.fast()->ents + 8) - 2;
      t_.Same("free " + Str(last),
              [&](KELPO_Context *c) { return Str(KELPO_FindFreeEntry(c, last)); });
      return "free entry from " + Str(last);
    }
    if (op < 85) {
      std::string fork = Component();
      int pos = Pick(t_.fast()->ents);
      t_.Same("fork " + p, [&](KELPO_Context *c) {
        int at = KELPO_LocateFile(c, p.c_str());
        int on = at >= 0 ? at : pos;
        return Str(KELPO_LocateFork(c, on, fork.c_str())) + " " +
               Str(KELPO_CreateFork(c, on, fork.c_str()));
      });
      return "fork " + fork + " of " + p;
    }
    if (op < 89) {
      t_.Same("list " + p, [&](KELPO_Context *c) { return List(c, p); });
      return "list " + p;
    }
    if (op < 92) {
      u32 size = 1 + rng_() % 20000;
      t_.Same("fit " + Str(size), [&](KELPO_Context *c) {
        return Str((long long)KELPO_FindMinSpan(c, size));
      });
      return "best fit for " + Str(size);
    }
    if (op < 96) {
      t_.Commit("commit");
      return "commit";
    }
    if (op < 98) {
      t_.Reopen("reopen");
      return "reopen";
    }
    return BehindTheBack(p);
  }

  // What callers of the library do to entries it handed out: rename one,
  // or cut its chain.
  std::string BehindTheBack(const std::string &p) {
    std::string name = Component();
    bool cut = Pick(2);
    t_.Same("raw " + p, [&](KELPO_Context *c) {
      int i = KELPO_LocateFile(c, p.c_str());
      if (i < 0) return Str(i);
      if (cut) {
        KELPO_SetU32(c->root[i].chain, 0);
      } else {
        std::memset(c->root[i].name, 0, 32);
        std::memcpy(c->root[i].name, name.data(), std::min<size_t>(name.size(), 31));
      }
      return Str(i);
    });
    return (cut ? "cut the chain of " : "rename to " + name + ": ") + p;
  }

  Twins &t_;
  std::mt19937 rng_;
};

TEST(Equivalence, RandomSequencesOnBlankImages) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + Str(seed));
    Twins t;
    ASSERT_TRUE(t.open());
    Driver(t, seed).Run(1500);
    if (t.open()) t.Close("final close");
  }
}

// Images no create would make, so the indexes meet what they must refuse
// or give up on: equal names in one chain, unnamed entries linked in the
// middle of a chain (never to be handed out as free), a named head of the
// root chain (deleted now and then), names no path can spell, a directory
// at entry 0.
TEST(Equivalence, RandomSequencesOnCraftedImages) {
  struct Case {
    const char *what;
    std::function<void(kfix::Image &)> make;
  };
  const Case cases[] = {
      {"equal names in the root chain",
       [](kfix::Image &i) {
         i.entries[0].chain = 1;
         i.entries[1] = {.name = "a", .chain = 2};
         i.entries[2] = {.name = "A", .chain = 3};
         i.entries[3] = {.name = "dir", .flags = KELPO_FL_DIR, .crc32 = 4};
         i.entries[4] = {.name = "b", .chain = 5};
         i.entries[5] = {.name = "B"};
       }},
      {"unnamed entries inside chains",
       [](kfix::Image &i) {
         i.entries[0].chain = 1;
         i.entries[1] = {.name = "", .chain = 2};
         i.entries[2] = {.name = "dir", .chain = 3, .flags = KELPO_FL_DIR, .crc32 = 5};
         i.entries[3] = {.name = "", .chain = 4};
         i.entries[4] = {.name = "f1"};
         i.entries[5] = {.name = "", .chain = 6};
         i.entries[6] = {.name = "x.txt"};
       }},
      {"named head and odd names",
       [](kfix::Image &i) {
         i.entries[0] = {.name = "a", .chain = 1};
         i.entries[1] = {.name = "$:fork", .chain = 2};
         i.entries[2] = {.name = "b/c", .chain = 3};
         i.entries[3] = {.name = std::string(32, 'z'), .chain = 4};
         i.entries[4] = {.name = "deep", .flags = KELPO_FL_DIR};
       }},
      {"directory at entry 0",
       [](kfix::Image &i) {
         i.entries[0] = {.name = "dir", .chain = 1, .flags = KELPO_FL_DIR, .crc32 = 2};
         i.entries[1] = {.name = "f1"};
         i.entries[2] = {.name = "a", .chain = 3};
         i.entries[3] = {.name = "C"};
       }},
      {"small table",
       [](kfix::Image &i) {
         i.ents = 2;
         i.length = 4096;
         i.entries[0].chain = 1;
         i.entries[1] = {.name = "a"};
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kfix::Image img;
    c.make(img);
    for (unsigned seed : {7u, 8u}) {
      SCOPED_TRACE("seed " + Str(seed));
      Twins t(&img);
      ASSERT_TRUE(t.open());
      Driver(t, seed).Run(400);
      if (t.open()) t.Close("final close");
    }
  }
}

// ---------------------------------------------------------------------------
// The span map alone
// ---------------------------------------------------------------------------

// Bare span trees, one walked and one indexed, take the same inserts,
// replacements, removals and direct calls of the recursive insert; best
// fit and the gap listing must agree after most of them. Starts are taken
// in gaps, but now and then a length runs into the next span (only the
// start is checked on insert) or a span lies 2 GiB away: such a span is
// soon removed again, so the indexed side must follow the walk's check as
// it comes and goes, until a query meets it and both break alike.
TEST(Equivalence, SpanMapRandomOperations) {
  for (unsigned seed : {11u, 12u, 13u}) {
    SCOPED_TRACE("seed " + Str(seed));
    KELPO_Context *ctx[2] = {new KELPO_Context(), new KELPO_Context()};
    kelpo_Priv(ctx[0])->reference = true;
    std::mt19937 rng(seed);
    std::map<u64, u32> spans{{0, 64}};
    u64 risky = 0;  // a span the walk's check would refuse, while it lasts
    for (KELPO_Context *c : ctx) KELPO_InsertSpan(c, 0, 64, "$head");
    auto both = [&](const std::function<std::string(KELPO_Context *)> &op) {
      std::string res[2], out[2];
      for (int k = 0; k < 2; k++) out[k] = kfix::Capture([&] { res[k] = op(ctx[k]); });
      EXPECT_EQ(res[0], res[1]);
      EXPECT_EQ(out[0], out[1]);
    };
    for (int step = 0; step < 3000 && !ctx[1]->broken; step++) {
      SCOPED_TRACE("step " + Str(step));
      int op = (int)(rng() % 10);
      auto it = std::next(spans.begin(), (long)(rng() % spans.size()));
      if (risky && rng() % 2) it = spans.find(risky), op = 8;
      if (op < 5) {  // a new span in the gap after it
        auto nx = std::next(it);
        u64 end = it->first + it->second;
        u64 room = nx == spans.end() ? 1u << 20 : nx->first - end;
        if (room == 0) continue;
        u64 at = end + rng() % room;
        u32 len = 1 + rng() % (rng() % 8 == 0 ? 20000 : 2000);
        bool odd = !risky && rng() % 40 == 0;
        if (odd) {
          if (rng() % 2)
            at = 0x90000000u + rng() % 4096;  // a gap of more than 2 GiB
          else if (nx != spans.end())
            len = (u32)(nx->first - at) + 1 + rng() % 100;  // into the next
        } else if (nx != spans.end()) {
          len = std::min<u64>(len, nx->first - at);
        }
        if (spans.count(at) || (nx != spans.end() && at >= nx->first)) continue;
        bool direct = rng() % 10 == 0;
        both([&](KELPO_Context *c) {
          if (direct)
            KELPO_InsertSpan_R(c, c->spans_root, 0, at, len, "r");
          else
            KELPO_InsertSpan(c, at, len, "f");
          return Str(c->broken);
        });
        spans[at] = len;
        if (odd) risky = at;
      } else if (op < 7 && it->first != 0) {  // replace its length
        auto nx = std::next(it);
        u32 len = 1 + rng() % 3000;
        if (nx != spans.end()) len = std::min<u64>(len, nx->first - it->first);
        both([&](KELPO_Context *c) {
          KELPO_InsertSpan(c, it->first, len, "g");
          return Str(c->broken);
        });
        if (ctx[1]->broken) break;
        it->second = len;
      } else if (op < 9 && it->first != 0) {
        u64 at = it->first;
        both([&](KELPO_Context *c) { return Str(KELPO_DeleteSpan(c, at)); });
        spans.erase(it);
        if (at == risky) risky = 0;
      }
      if (risky && rng() % 8) continue;  // most risky spans go unqueried
      u32 want = 1 + rng() % 4000;
      both([&](KELPO_Context *c) {
        std::string r = Str((long long)KELPO_FindMinSpan(c, want));
        KELPO_PrintFreeSpans(c);
        return r + " " + Str(c->broken);
      });
      EXPECT_EQ(kfix::Spans(ctx[0]), kfix::Spans(ctx[1]));
      if (testing::Test::HasFailure()) break;
    }
    for (KELPO_Context *c : ctx) kelpo_FreeContext(c);
  }
}

// ---------------------------------------------------------------------------
// The shell on real trees
// ---------------------------------------------------------------------------

// Runs a pattern command of the shell on ctx with the host working
// directory host.
std::string Shell(KELPO_Context *ctx, void (*cmd)(char **), const char *name,
                  const char *pat, const std::string &host) {
  KELPO_Context *saved = klsh_ctx;
  klsh_ctx = ctx;
  std::snprintf(klsh_rpwd, sizeof klsh_rpwd, "%s", host.c_str());
  std::snprintf(klsh_vpwd, sizeof klsh_vpwd, "/");
  std::string n = name, p = pat;
  char *argv[] = {n.data(), p.data(), nullptr};
  cmd(argv);
  klsh_ctx = saved;
  return "";
}

// The directories of src, made empty below dst: export makes none.
void MirrorDirs(const fs::path &src, const fs::path &dst) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  for (auto it = fs::recursive_directory_iterator(src, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::create_directories(dst / fs::relative(it->path(), src, ec), ec);
  }
}

TEST(Equivalence, ShellImportExportAndRemoveOfRealTrees) {
  std::vector<std::string> sources = {std::string(KELPO_SOURCE_DIR) + "/lib",
                                      std::string(KELPO_SOURCE_DIR) + "/shell"};
  if (fs::is_directory("/usr/include/linux")) sources.push_back("/usr/include/linux");
  Twins t;
  ASSERT_TRUE(t.open());
  // Copies, so both twins read the same bytes and time stamps.
  std::vector<std::string> trees;
  for (const std::string &src : sources) {
    fs::path to = fs::path(t.dir()) / "src" / fs::path(src).filename();
    std::error_code ec;
    fs::create_directories(to, ec);
    fs::copy(src, to, fs::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << src << ": " << ec.message();
    trees.push_back(to.string());
  }
  for (const std::string &tree : trees) {
    SCOPED_TRACE(tree);
    t.Same("import", [&](KELPO_Context *c) {
      return Shell(c, KLSH_Import, "import", "**", tree);
    });
    t.Compare("import " + tree);
  }
  t.Commit("after the imports");
  // Removing part of the tree leaves gaps that the second import fills.
  t.Same("rm", [&](KELPO_Context *c) {
    return Shell(c, KLSH_Delete, "rm", "**.h", trees[0]);
  });
  t.Compare("rm");
  t.Same("reimport", [&](KELPO_Context *c) {
    return Shell(c, KLSH_Import, "import", "**", trees.back());
  });
  t.Compare("reimport");
  ASSERT_TRUE(t.Reopen("reopen"));

  std::string out[2];
  for (int k = 0; k < 2; k++) {
    fs::path dst = fs::path(t.dir()) / (k ? "out-indexed" : "out-reference");
    MirrorDirs(trees.back(), dst);
    out[k] = kfix::Capture(
        [&] { Shell(k ? t.fast() : t.ref(), KLSH_Export, "export", "**", dst.string()); });
  }
  EXPECT_EQ(out[0], out[1]);
  EXPECT_NE(out[1].find(".h\n"), std::string::npos) << out[1];
  for (auto &e : fs::recursive_directory_iterator(fs::path(t.dir()) / "out-reference")) {
    if (!e.is_regular_file()) continue;
    fs::path rel = fs::relative(e.path(), fs::path(t.dir()) / "out-reference");
    EXPECT_EQ(kfix::ReadFile(e.path()),
              kfix::ReadFile((fs::path(t.dir()) / "out-indexed" / rel).string()))
        << rel;
  }
  t.Close("final close");
}

// ---------------------------------------------------------------------------
// What a commit writes
// ---------------------------------------------------------------------------

// A host stream over a file descriptor that counts the bytes written.
struct Counted {
  int fd;
  off64_t pos = 0;
  size_t written = 0;
};

ssize_t CountedRead(void *c, char *buf, size_t n) {
  auto *k = static_cast<Counted *>(c);
  ssize_t r = pread(k->fd, buf, n, k->pos);
  if (r > 0) k->pos += r;
  return r;
}

ssize_t CountedWrite(void *c, const char *buf, size_t n) {
  auto *k = static_cast<Counted *>(c);
  ssize_t r = pwrite(k->fd, buf, n, k->pos);
  if (r > 0) k->pos += r, k->written += (size_t)r;
  return r;
}

int CountedSeek(void *c, off64_t *off, int whence) {
  auto *k = static_cast<Counted *>(c);
  struct stat st;
  off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? k->pos
                 : fstat(k->fd, &st) == 0 ? st.st_size : -1;
  if (base < 0 || base + *off < 0) return -1;
  *off = k->pos = base + *off;
  return 0;
}

int CountedClose(void *c) {
  auto *k = static_cast<Counted *>(c);
  int r = close(k->fd);
  delete k;
  return r;
}

class CommitWrites : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Path("t.img");
    ASSERT_EQ(KELPO_CreateImage(path_.c_str()), 0);
    kfix::Capture([&] { ctx_ = KELPO_OpenImage(path_.c_str()); });
    ASSERT_NE(ctx_, nullptr);
    // Blocks after the table, so it moves when it grows.
    for (int i = 0; i < 100; i++) Put("f" + Str(i), "contents " + Str(i));
    ASSERT_EQ(Commit(), 0);
    // From here on the image is written through a counting stream.
    std::fclose(ctx_->fd);
    counted_ = new Counted{::open(path_.c_str(), O_RDWR)};
    ASSERT_GE(counted_->fd, 0);
    cookie_io_functions_t io = {CountedRead, CountedWrite, CountedSeek, CountedClose};
    ctx_->fd = fopencookie(counted_, "r+", io);
    ASSERT_NE(ctx_->fd, nullptr);
  }
  void TearDown() override {
    if (ctx_) kfix::Capture([&] { KELPO_CloseImage(ctx_); });
  }

  void Put(const std::string &name, const std::string &data) {
    kfix::Capture([&] {
      KELPO_FILE *f = KELPO_OpenFile(ctx_, name.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      KELPO_Write(f, data.data(), (int)data.size());
      KELPO_Close(f);
    });
  }

  int Commit() {
    int rc = 0;
    kfix::Capture([&] { rc = KELPO_CommitRoot(ctx_); });
    std::fflush(ctx_->fd);
    return rc;
  }

  // Bytes the commit wrote, and whether the image is then byte for byte
  // what a whole-table commit makes of it.
  size_t CommitCounted() {
    size_t before = counted_->written;
    EXPECT_EQ(Commit(), 0);
    size_t n = counted_->written - before;
    std::vector<byte> mine = kfix::ReadFile(path_);
    kelpo_Priv(ctx_)->reference = true;
    EXPECT_EQ(Commit(), 0);
    kelpo_Priv(ctx_)->reference = false;
    EXPECT_EQ(kfix::ReadFile(path_), mine) << "differs from a whole-table commit";
    EXPECT_EQ(Commit(), 0);  // the first after reference mode writes whole
    return n;
  }

  kfix::TempDir dir_;
  std::string path_;
  KELPO_Context *ctx_ = nullptr;
  Counted *counted_ = nullptr;
};

// The header is not rewritten when its count and place stay: the commit
// lands at the write of its last entry.
TEST_F(CommitWrites, OnlyChangedEntriesWhileTheTableStays) {
  EXPECT_EQ(CommitCounted(), 0u) << "nothing changed";

  kfix::Capture([&] { KELPO_SetFileTime(ctx_, "f50", 12345); });
  EXPECT_EQ(CommitCounted(), 64u) << "one entry";

  // A new entry and its predecessor's link.
  int before = ctx_->ents;
  kfix::Capture([&] { EXPECT_GT(KELPO_CreateFile(ctx_, "new"), 0); });
  ASSERT_EQ(ctx_->ents, before);
  EXPECT_EQ(CommitCounted(), 2u * 64);

  // Touched but unchanged entries are not written.
  KELPO_STAT st;
  kfix::Capture([&] {
    for (int i = 0; i < 100; i++) KELPO_StatFile(ctx_, ("f" + Str(i)).c_str(), &st);
  });
  EXPECT_EQ(CommitCounted(), 0u);
}

// A table that grows where it is writes its new entries and the header
// with the new count, then the entries that changed.
TEST_F(CommitWrites, GrownTableWritesItsNewEntriesThenIsKnownOnDisk) {
  int before = ctx_->ents;
  std::string out = kfix::Capture([&] {
    for (int i = 0; ctx_->ents == before; i++) KELPO_CreateFile(ctx_, ("g" + Str(i)).c_str());
  });
  EXPECT_NE(out.find("Expand Root"), std::string::npos);
  size_t at = counted_->written;
  EXPECT_EQ(Commit(), 0);
  EXPECT_GE(counted_->written - at, (size_t)(ctx_->ents - before) * 64 + 16);
  kfix::Header h = kfix::ReadHeader(path_);
  EXPECT_EQ(h.ents, (u32)ctx_->ents);
  EXPECT_EQ(h.offs, (u64)ctx_->offs);
  EXPECT_EQ(CommitCounted(), 0u) << "and is then known to be on disk";
}

}  // namespace
