// Hostile images: damaged or crafted forms of a small tree (tree_fixture.h),
// one or more for each way an entry's kind or a block can be wrong. Each is
// refused with one line naming its reason, or opens into a context that
// every later operation handles: the image fuzzer's run (walk, read every
// file, writes, close, reopen; fuzz/image_harness.h) finds no fault, and
// the image opens again with every untouched file as it was. Also: walks
// that end on their own, the space map's 64-bit checks, and the fuzzer's
// corpus and regression inputs replayed under the sanitizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cache_fixture.h"
#include "e2e.h"
#include "frag_builder.h"
#include "image_fixture.h"
#include "image_harness.h"
#include "kelpo.h"
#include "kelpo_internal.h"
#include "tree_fixture.h"

namespace {

namespace fs = std::filesystem;

int Count(const std::string &s, const std::string &what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos;
       at = s.find(what, at + 1))
    n++;
  return n;
}

bool Make(const std::string &path,
          const std::function<void(fragfix::ImageBuilder &)> &make) {
  fragfix::ImageBuilder b(path);
  if (!b.ok()) return false;
  make(b);
  return b.Write();
}

KELPO_Context *Open(const std::string &path, std::string *out = nullptr) {
  KELPO_Context *ctx = nullptr;
  std::string said = kfix::Capture([&] { ctx = KELPO_OpenImage(path.c_str()); });
  if (out) *out = said;
  return ctx;
}

std::vector<std::string> List(KELPO_Context *ctx, const char *dir) {
  std::vector<std::string> names;
  KELPO_DIR *d = KELPO_OpenDir(ctx, dir);
  if (!d) return names;
  while (char *n = KELPO_ReadDir(d)) names.push_back(n);
  KELPO_CloseDir(d);
  return names;
}

// Every file of the tree whose contents the fixture knows reads back so.
void ExpectFiles(KELPO_Context *ctx, const treefix::Files &files,
                 const std::vector<std::string> &skip = {}) {
  for (const auto &[path, data] : files) {
    if (std::find(skip.begin(), skip.end(), path) != skip.end()) continue;
    std::vector<byte> got;
    std::string out =
        kfix::Capture([&] { EXPECT_TRUE(cfix::ReadAll(ctx, path.c_str(), &got)) << path; });
    EXPECT_EQ(got, data) << path << ": " << out;
  }
}

// ---------------------------------------------------------------------------
// Every damaged form: refused with its reason, or it survives the writes
// ---------------------------------------------------------------------------

TEST(HostileImage, EachDamagedFormIsRefusedOrSurvivesTheWrites) {
  KELPO_Init();
  kfix::TempDir dir;
  for (const treefix::Damage &d : treefix::Damages()) {
    SCOPED_TRACE(std::string(d.name) + ": " + d.what);
    std::string path = dir.Path(std::string(d.name) + ".img");
    ASSERT_TRUE(Make(path, d.make));
    const std::vector<byte> bytes = kfix::ReadFile(path);
    std::string out;
    KELPO_Context *ctx = Open(path, &out);
    if (d.refusal) {
      EXPECT_EQ(ctx, nullptr);
      if (ctx) KELPO_CloseImage(ctx);
      // The span tree's own check line never comes first: the open checks
      // each block before it is registered.
      EXPECT_EQ(out.find("KELPO_"), std::string::npos) << out;
      size_t at = out.find(path + ": ");
      ASSERT_NE(at, std::string::npos) << out;
      EXPECT_EQ(out.substr(at), path + ": damaged image: " + d.refusal + "\n")
          << out;
      EXPECT_EQ(kfix::ReadFile(path), bytes);
      continue;
    }
    ASSERT_NE(ctx, nullptr) << out;
    EXPECT_EQ(Count(out, "Fail Process Frag"), d.fail_frag ? 1 : 0) << out;
    if (d.fail_frag) {
      EXPECT_NE(out.find(std::string("Fail Process Frag ") + d.fail_frag + "\n"),
                std::string::npos)
          << out;
    }
    EXPECT_TRUE(fragfix::NoOverlap(ctx));
    // Nothing is registered past the end of the file.
    for (const kfix::Span &s : kfix::Spans(ctx))
      EXPECT_LE(s.offs + s.size, ctx->eof) << s.name;
    KELPO_CloseImage(ctx);

    for (bool reference : {false, true}) {
      SCOPED_TRACE(reference ? "reference" : "indexed");
      ASSERT_TRUE(kfix::WriteFile(path, bytes));
      kelpo_fuzz::Outcome o;
      kfix::Capture([&] { o = kelpo_fuzz::RunImageFile(path, reference); });
      EXPECT_TRUE(o.opened);
      EXPECT_TRUE(o.reopened);
      EXPECT_EQ(o.fault, "");
      EXPECT_EQ(o.damaged, d.fail_frag ? 1 : 0);
    }
  }
}

// ---------------------------------------------------------------------------
// An entry's kind
// ---------------------------------------------------------------------------

// However d's or big.frag's extra flag bits are set, the open, the lookups,
// the streams, the status and the loader all take it for what its flags
// say first: directory, then fragmented, then inline.
TEST(HostileImage, EveryUnitTakesAnEntryForTheSameKind) {
  KELPO_Init();
  kfix::TempDir dir;
  struct Case {
    const char *name;
    int entry;
    u16 flags;
  } cases[] = {
      {"plain", treefix::kD, KELPO_FL_DIR},
      {"dir+inline", treefix::kD, KELPO_FL_DIR | KELPO_FL_INLINE},
      {"dir+frag", treefix::kD, KELPO_FL_DIR | KELPO_FL_FRAG},
      {"every bit", treefix::kD, 0xFFFF},
      {"frag+inline", treefix::kBig, KELPO_FL_FRAG | KELPO_FL_INLINE},
      {"frag+unknown bits", treefix::kBig, KELPO_FL_FRAG | 0xFFF8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Path("t.img");
    treefix::Files files;
    ASSERT_TRUE(Make(path, [&](fragfix::ImageBuilder &b) {
      files = treefix::AddTree(b);
      KELPO_SetU16(b.Entry(c.entry).flags, c.flags);
    }));
    std::string out;
    KELPO_Context *ctx = Open(path, &out);
    ASSERT_NE(ctx, nullptr) << out;
    EXPECT_EQ(out, "Process Frag d/big.frag\n");
    // d's children and big.frag's fragments are registered: the table and
    // its three fragments under the file's path.
    std::vector<kfix::Span> spans = kfix::Spans(ctx);
    EXPECT_EQ(spans.size(), 25u);  // header, table, 19 blocks, 4 of big.frag
    EXPECT_EQ(std::count_if(spans.begin(), spans.end(),
                            [](const kfix::Span &s) { return s.name == "d/big.frag"; }),
              3);
    EXPECT_EQ(List(ctx, "d").size(), 18u);
    KELPO_STAT st;
    ASSERT_EQ(KELPO_StatFile(ctx, "d", &st), 0);
    EXPECT_EQ(st.crc32, 2u);  // the first child, not a checksum
    ASSERT_EQ(KELPO_StatFile(ctx, "d/big.frag", &st), 0);
    EXPECT_EQ(st.usize, 3000u);
    EXPECT_EQ(st.crc32, fragfix::Crc(files["d/big.frag"]));
    out = kfix::Capture([&] { EXPECT_EQ(KELPO_GetCache(ctx, "d"), nullptr); });
    EXPECT_EQ(out, "Cache: Is Directory: d\n");
    ExpectFiles(ctx, files);
    EXPECT_EQ(KELPO_CloseImage(ctx), 0);
  }
}

// ---------------------------------------------------------------------------
// Blocks
// ---------------------------------------------------------------------------

// An empty entry naming another file's offset owns nothing: deleting it,
// or writing it from scratch, leaves the other file's block alone.
TEST(HostileImage, AnEmptyEntryNamingAnOffsetOwnsNothing) {
  KELPO_Init();
  kfix::TempDir dir;
  for (bool rewrite : {false, true}) {
    SCOPED_TRACE(rewrite ? "written from scratch" : "deleted");
    std::string path = dir.Path("t.img");
    treefix::Files files;
    ASSERT_TRUE(Make(path, [&](fragfix::ImageBuilder &b) {
      files = treefix::AddTree(b);
      KELPO_DirEntry_ds &e = b.Entry(treefix::kTop);
      KELPO_SetU32(e.usize, 0);
      KELPO_SetU32(e.csize, 0);
      KELPO_SetU64(e.offset, 4096);  // a8.txt's block
    }));
    KELPO_Context *ctx = Open(path);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(kfix::EntryAt(ctx, treefix::kTop).offset, 0u);
    std::vector<byte> got;
    ASSERT_TRUE(cfix::ReadAll(ctx, "top.txt", &got));
    EXPECT_TRUE(got.empty());
    kfix::Capture([&] {
      if (rewrite) {
        KELPO_FILE *h = KELPO_OpenFile(ctx, "top.txt", "wb");
        ASSERT_NE(h, nullptr);
        KELPO_Write(h, "now", 3);
        KELPO_Close(h);
      } else {
        EXPECT_GE(KELPO_DeleteFile(ctx, "top.txt"), 0);
      }
      // New blocks go into what is free, never over a8.txt.
      for (int i = 0; i < 4; i++) {
        std::string p = "n" + std::to_string(i);
        KELPO_FILE *h = KELPO_OpenFile(ctx, p.c_str(), "wb");
        ASSERT_NE(h, nullptr);
        std::vector<byte> data = fragfix::Noise(700, i);
        KELPO_Write(h, data.data(), (int)data.size());
        KELPO_Close(h);
      }
    });
    EXPECT_TRUE(fragfix::NoOverlap(ctx));
    ASSERT_EQ(KELPO_CloseImage(ctx), 0);
    ctx = Open(path);
    ASSERT_NE(ctx, nullptr);
    ExpectFiles(ctx, files, {"top.txt"});
    KELPO_CloseImage(ctx);
  }
}

// Two fragmented entries of one name: the path names the first, but the
// second's fragments are registered too, so when the first goes and the
// second is found by its path, no block written since lies over them.
TEST(HostileImage, AShadowedFragmentedEntryKeepsItsFragments) {
  KELPO_Init();
  kfix::TempDir dir;
  std::string path = dir.Path("t.img");
  std::vector<byte> one = fragfix::Text(2500, 1), two = fragfix::Text(2600, 2);
  ASSERT_TRUE(Make(path, [&](fragfix::ImageBuilder &b) {
    fragfix::FragOpts o;
    o.frag_size = 1024;
    b.AddFragmented("f", one, o);
    b.AddFragmented("F", two, o);
  }));
  std::string out;
  KELPO_Context *ctx = Open(path, &out);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(out, "Process Frag f\nProcess Frag F\n");
  EXPECT_EQ(fragfix::Spans(ctx).size(), 2u + 2 * 4);
  std::vector<byte> got;
  ASSERT_TRUE(cfix::ReadAll(ctx, "F", &got));
  EXPECT_EQ(got, one);  // the first of the name
  kfix::Capture([&] {
    EXPECT_EQ(KELPO_DeleteFile(ctx, "f"), 1);
    for (int i = 0; i < 6; i++) {
      std::string p = "n" + std::to_string(i);
      KELPO_FILE *h = KELPO_OpenFile(ctx, p.c_str(), "wb");
      std::vector<byte> data = fragfix::Noise(600, i);
      KELPO_Write(h, data.data(), (int)data.size());
      KELPO_Close(h);
    }
  });
  ASSERT_TRUE(cfix::ReadAll(ctx, "f", &got));
  EXPECT_EQ(got, two);
  ASSERT_EQ(KELPO_CloseImage(ctx), 0);
  ctx = Open(path, &out);
  ASSERT_NE(ctx, nullptr) << out;
  ASSERT_TRUE(cfix::ReadAll(ctx, "f", &got));
  EXPECT_EQ(got, two);
  KELPO_CloseImage(ctx);
}

// Two fragments of 1 GiB each, their deflated blocks long enough to hold
// that much: a file of exactly 2^31 bytes, one more than the format allows.
// Refused from its table, before anything of that size is allocated.
TEST(HostileImage, AFragmentedFileOf2GiBIsRefused) {
  KELPO_Init();
  kfix::TempDir dir;
  std::string path = dir.Path("t.img");
  const u32 kGiB = 1u << 30, kBlock = kGiB / 1032 + 1;
  ASSERT_TRUE(Make(path, [&](fragfix::ImageBuilder &b) {
    std::vector<fragfix::Rec> recs(2);
    std::vector<byte> zeros(kBlock, 0);
    for (fragfix::Rec &r : recs) {
      r.method = 8;
      r.usize = kGiB;
      r.csize = kBlock;
      r.offset = b.Append(zeros.data(), zeros.size());
    }
    b.AddTable("huge", recs);
  }));
  std::string out;
  KELPO_Context *ctx = Open(path, &out);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(out,
            "Process Frag huge\n"
            "KELPO_GetCacheFragmented: Frag file too large (huge)\n"
            "Fail Process Frag huge\n");
  out = kfix::Capture(
      [&] { EXPECT_EQ(KELPO_OpenFile(ctx, "huge", "rb"), nullptr); });
  EXPECT_EQ(out, "KELPO_GetCacheFragmented: Frag file too large (huge)\n");
  KELPO_STAT st;
  kfix::Capture([&] { EXPECT_EQ(KELPO_StatFile(ctx, "huge", &st), 0); });
  EXPECT_EQ(st.usize, 0u);
  EXPECT_EQ(KELPO_CloseImage(ctx), 0);
}

// A table the open refused stays refused by every later load, also when
// its checks would pass by then (its bytes changed under the library).
TEST(HostileImage, AFileTheOpenRefusedIsNeverLoaded) {
  KELPO_Init();
  kfix::TempDir dir;
  std::string path = dir.Path("t.img");
  ASSERT_TRUE(Make(path, [&](fragfix::ImageBuilder &b) {
    fragfix::FragOpts o;
    o.frag_size = 1024;
    o.corrupt = -1;
    o.table_method = 0;  // stored: the open does not check its bytes
    o.edit = [](std::vector<fragfix::Rec> &r) { r[0].usize = 1000; };
    b.AddFragmented("f", fragfix::Text(2000, 3), o);
  }));
  std::string out;
  KELPO_Context *ctx = Open(path, &out);
  ASSERT_NE(ctx, nullptr);
  EXPECT_NE(out.find("Fail Process Frag f\n"), std::string::npos) << out;
  // Mend the table in the file: the record says 1024 again.
  int idx = KELPO_LocateFile(ctx, "f");
  u64 at = KELPO_GetU64(ctx->root[idx].offset);
  std::vector<byte> img = kfix::ReadFile(path);
  KELPO_SetU32(&img[at + 16], 1024);
  ASSERT_TRUE(kfix::WriteFile(path, img));
  out = kfix::Capture(
      [&] { EXPECT_EQ(KELPO_OpenFile(ctx, "f", "rb"), nullptr); });
  EXPECT_EQ(out, "KELPO_GetCacheFragmented: Damaged file: f\n");
  // Written from scratch it is a new file, no longer refused.
  kfix::Capture([&] {
    KELPO_FILE *h = KELPO_OpenFile(ctx, "f", "wb");
    ASSERT_NE(h, nullptr);
    KELPO_Write(h, "fresh", 5);
    KELPO_Close(h);
  });
  std::vector<byte> got;
  ASSERT_TRUE(cfix::ReadAll(ctx, "f", &got));
  EXPECT_EQ(std::string(got.begin(), got.end()), "fresh");
  EXPECT_EQ(KELPO_CloseImage(ctx), 0);
}

// ---------------------------------------------------------------------------
// Walks that end on their own
// ---------------------------------------------------------------------------

// A chain made to loop after the open (behind the library's back): the
// stream ends with one line, also when the loop holds several names, and
// so does every walk along the chain.
TEST(LoopingChain, EveryWalkEndsWithOneLine) {
  KELPO_Init();
  kfix::TempDir dir;
  std::string path = dir.Path("t.img");
  ASSERT_TRUE(Make(path, [](fragfix::ImageBuilder &b) {
    treefix::AddTree(b);
    KELPO_SetU16(b.Entry(treefix::kD).flags, 0xFFFF);
  }));
  KELPO_Context *ctx = Open(path);
  ASSERT_NE(ctx, nullptr);
  KELPO_SetU32(ctx->root[8].chain, 3);  // the loop of the issue
  KELPO_DIR *d = KELPO_OpenDir(ctx, "d");
  ASSERT_NE(d, nullptr);
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass ? "after rewinding" : "first pass");
    int names = 0;
    std::string out = kfix::Capture([&] {
      // As "ls" does it: a status for every name.
      while (char *n = KELPO_ReadDir(d)) {
        KELPO_STAT st;
        KELPO_StatFile(ctx, (std::string("d/") + n).c_str(), &st);
        if (++names > 1000) break;
      }
    });
    EXPECT_LE(names, ctx->ents);
    EXPECT_EQ(out, path + ": Chain loop\n");
    EXPECT_EQ(KELPO_ReadDir(d), nullptr);
    KELPO_RewindDir(d);
  }
  KELPO_CloseDir(d);
  // The plain lookups (no index to answer for them) end there too.
  kelpo_Priv(ctx)->reference = true;
  std::string out = kfix::Capture([&] {
    EXPECT_EQ(KELPO_LocateFile(ctx, "d/absent"), -1);
    EXPECT_EQ(KELPO_DeleteFile(ctx, "d/absent"), -1);
    EXPECT_EQ(KELPO_CreateFile(ctx, "d/absent"), -1);
  });
  EXPECT_EQ(out, path + ": Chain loop\n" + path + ": Chain loop\n" + path +
                     ": Chain loop\n");
  KELPO_SetU32(ctx->root[8].chain, 9);
  EXPECT_EQ(KELPO_CloseImage(ctx), 0);
}

// ---------------------------------------------------------------------------
// The space map's checks, in 64 bits
// ---------------------------------------------------------------------------

TEST(SpanMap, BlocksAreCheckedIn64Bits) {
  KELPO_Init();
  kfix::TempDir dir;
  std::string path = dir.Path("t.img");
  ASSERT_EQ(KELPO_CreateImage(path.c_str()), 0);
  for (bool reference : {false, true}) {
    SCOPED_TRACE(reference ? "reference" : "indexed");
    KELPO_Context *ctx = Open(path);
    ASSERT_NE(ctx, nullptr);
    kelpo_Priv(ctx)->reference = reference;
    ctx->eof = 0x7FFFFFFF;  // as if the file were that long
    EXPECT_EQ(kelpo_RegisterSpan(ctx, 8192, 0x70000000, "big"), kelpo_BlockOk);
    struct {
      u64 offs, size;
      kelpo_BlockCheck want;
    } cases[] = {
        {8192, 10, kelpo_BlockShared},
        {4096, 4097, kelpo_BlockOverlap},          // into big
        {0x60000000, 16, kelpo_BlockOverlap},       // inside big
        {0x70002000, 16, kelpo_BlockOk},            // just past big
        {40, 10, kelpo_BlockHeader},
        {100, 10, kelpo_BlockOverlap},              // the root table
        {0x7FFFFFF0, 0x20, kelpo_BlockBeyond},
        {(1ull << 32) + 8192, 10, kelpo_BlockBeyond},  // 8192 in 32 bits
        {~0ull - 4, 10, kelpo_BlockBeyond},         // wraps in 64 bits
    };
    for (const auto &c : cases)
      EXPECT_EQ(kelpo_CheckBlock(ctx, c.offs, c.size), c.want)
          << std::hex << c.offs << "+" << c.size;
    ctx->eof = 4096 + 0x1000;
    EXPECT_EQ(kelpo_CheckBlock(ctx, 0x70002000, 16), kelpo_BlockPastEnd);

    // A span the tree cannot hold whole is refused, never cut to 32 bits.
    std::string out = kfix::Capture(
        [&] { KELPO_InsertSpan(ctx, (1ull << 32) + 8192, 10, "x"); });
    EXPECT_EQ(out, "KELPO_InsertSpan: Span beyond 4 GiB\n");
    EXPECT_TRUE(ctx->broken);
    ctx->broken = 0;
    std::fclose(ctx->fd);  // nothing of this is to be written
    ctx->fd = nullptr;
    KELPO_CloseImage(ctx);
  }
}

// A span reaching more than 2 GiB past the next one's start overlaps it:
// best fit reports it instead of taking the difference for a wide gap.
TEST(SpanMap, AnOverlapOfMoreThan2GiBIsSeen) {
  KELPO_Init();
  kfix::TempDir dir;
  std::string path = dir.Path("t.img");
  ASSERT_EQ(KELPO_CreateImage(path.c_str()), 0);
  for (bool reference : {false, true}) {
    SCOPED_TRACE(reference ? "reference" : "indexed");
    KELPO_Context *ctx = Open(path);
    ASSERT_NE(ctx, nullptr);
    kelpo_Priv(ctx)->reference = reference;
    // The later span first: the insert checks only where a span starts.
    KELPO_InsertSpan(ctx, 8192, 10, "inside");
    KELPO_InsertSpan(ctx, 4096, 0x90000000u, "huge");
    ASSERT_FALSE(ctx->broken);
    std::string out = kfix::Capture([&] { KELPO_FindMinSpan(ctx, 100); });
    EXPECT_EQ(out, "KELPO_FindMinSpan_R: Sequence sanity fail\n");
    EXPECT_TRUE(ctx->broken);
    ctx->broken = 0;
    std::fclose(ctx->fd);
    ctx->fd = nullptr;
    KELPO_CloseImage(ctx);
  }
}

// ---------------------------------------------------------------------------
// The fuzzer's inputs
// ---------------------------------------------------------------------------

std::vector<fs::path> FilesIn(const fs::path &d) {
  std::vector<fs::path> v;
  if (fs::is_directory(d))
    for (auto &e : fs::directory_iterator(d))
      if (e.is_regular_file() && e.path().filename() != "README")
        v.push_back(e.path());
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<byte> Slurp(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<byte>((std::istreambuf_iterator<char>(f)),
                           std::istreambuf_iterator<char>());
}

// The seeds (fuzz/corpus/image) and every input the fuzzer found a fault
// with (fuzz/regress/image) run clean. A seed not named damaged_* opens.
TEST(ImageFuzzInputs, ReplayWithoutFault) {
  fs::path top = fs::path(KELPO_SOURCE_DIR) / "fuzz";
  std::vector<fs::path> seeds = FilesIn(top / "corpus" / "image");
  EXPECT_GE(seeds.size(), 20u);
  std::vector<fs::path> all = seeds;
  for (const fs::path &p : FilesIn(top / "regress" / "image")) all.push_back(p);
  for (const fs::path &p : all) {
    SCOPED_TRACE(p.parent_path().filename().string() + "/" +
                 p.filename().string());
    std::vector<byte> data = Slurp(p);
    kelpo_fuzz::Outcome o;
    kfix::Capture([&] { o = kelpo_fuzz::RunImage(data.data(), data.size()); });
    EXPECT_EQ(o.fault, "");
    bool seed = p.parent_path().filename() == "image" &&
                p.parent_path().parent_path().filename() == "corpus";
    if (seed && p.filename().string().rfind("damaged_", 0) != 0) {
      EXPECT_TRUE(o.opened);
    }
  }
}

// ---------------------------------------------------------------------------
// Through the shell
// ---------------------------------------------------------------------------

class HostileShell : public testing::Test {
 protected:
  void SetUp() override {
    KELPO_Init();
    work_ = dir_.File("work");
    image_ = dir_.File("t.img");
    ASSERT_TRUE(e2e::MakeDirs(work_));
  }

  e2e::RunResult Shell(const std::string &script) {
    return e2e::Run({image_}, {.dir = work_, .input = script, .timeout_ms = 20000});
  }

  e2e::TempDir dir_;
  std::string work_, image_;
};

// The looping image of the issue: the open refuses it, so "ls d" ends at
// once with the reason.
TEST_F(HostileShell, LsOfALoopingDirectoryEnds) {
  for (const treefix::Damage &d : treefix::Damages()) {
    if (std::string(d.name) != "issue_loop") continue;
    ASSERT_TRUE(Make(image_, d.make));
  }
  e2e::RunResult r = Shell("ls\nls d\ncd d\nls\nquit\n");
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find(image_ + ": damaged image: a directory chain loops\n"),
            std::string::npos)
      << r.out;
}

// The session of the issue on the tree and on the forms of it that open:
// afterwards the image opens, and every file no command touched reads as
// before. The 4 GiB block is refused at the door and nothing is written.
TEST_F(HostileShell, TheIssuesSessionLeavesAnImageThatOpens) {
  const char *forms[] = {"", "flags_ffff", "dir_inline", "frag_inline",
                         "empty_names_offset", "issue_4gib"};
  std::vector<byte> big = fragfix::Noise(5000, 9), fresh = fragfix::Text(900, 10);
  for (const char *form : forms) {
    SCOPED_TRACE(*form ? form : "undamaged");
    std::function<void(fragfix::ImageBuilder &)> make =
        [](fragfix::ImageBuilder &b) { treefix::AddTree(b); };
    const char *refusal = nullptr;
    for (const treefix::Damage &d : treefix::Damages())
      if (std::string(d.name) == form) make = d.make, refusal = d.refusal;
    treefix::Files files;
    ASSERT_TRUE(Make(image_, [&](fragfix::ImageBuilder &b) {
      fragfix::ImageBuilder probe(dir_.File("probe.img"));
      files = treefix::AddTree(probe);
      make(b);
    }));
    const std::vector<byte> bytes = kfix::ReadFile(image_);
    fs::remove_all(work_);
    ASSERT_TRUE(e2e::MakeDirs(work_ + "/out"));
    ASSERT_TRUE(kfix::WriteFile(work_ + "/big.frag", big));
    ASSERT_TRUE(kfix::WriteFile(work_ + "/new.txt", fresh));

    e2e::RunResult r = Shell(
        "ls\nls d\ncd d\nlcd out\nexport **\nlcd ..\n"
        "import big.frag\nimport new.txt\ncd /\nmkdir d/n/m\n"
        "rm d/many0*\nrm e/b.txt\nls **\nquit\n");
    EXPECT_FALSE(r.timed_out);
    if (refusal) {
      EXPECT_NE(r.out.find(image_ + ": damaged image: " + refusal + "\n"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(kfix::ReadFile(image_), bytes);
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Count(r.out, "damaged"), 0) << r.out;
    // What "export **" wrote is what the image held.
    for (const auto &[path, data] : files) {
      // (sub-directories are not made on the host)
      if (path.rfind("d/", 0) != 0 || path.find('/', 2) != std::string::npos)
        continue;
      EXPECT_EQ(kfix::ReadFile(work_ + "/out/" + path.substr(2)), data) << path;
    }
    std::string out;
    KELPO_Context *ctx = Open(image_, &out);
    ASSERT_NE(ctx, nullptr) << out;
    for (int i = 0; i < 12; i++) {
      std::string p = (i < 10 ? "d/many0" : "d/many") + std::to_string(i);
      EXPECT_EQ(KELPO_LocateFile(ctx, p.c_str()) < 0, i < 10) << p;
    }
    EXPECT_LT(KELPO_LocateFile(ctx, "e/b.txt"), 0);
    EXPECT_GE(KELPO_LocateFile(ctx, "d/n/m"), 0);
    treefix::Files now = files;
    for (int i = 0; i < 10; i++) now.erase("d/many0" + std::to_string(i));
    now.erase("e/b.txt");
    now["d/big.frag"] = big;
    now["d/new.txt"] = fresh;
    if (std::string(form) == "empty_names_offset") now["top.txt"] = {};
    ExpectFiles(ctx, now);
    EXPECT_TRUE(fragfix::NoOverlap(ctx));
    KELPO_CloseImage(ctx);
  }
}

}  // namespace
