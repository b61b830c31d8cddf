// Damaged images: each is refused by KELPO_OpenImage with one line naming
// the image and the reason (nothing for a file that is no image at all),
// with no file left open and, under the sanitizers, no stray access or leak.
#include <dirent.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "image_fixture.h"
#include "kelpo.h"
#include "kelpo_internal.h"

namespace {

int OpenFds() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

// Nine nested directories of 31-byte names: full paths pass 255 bytes.
kfix::Image DeepImage() {
  kfix::Image img;
  for (int i = 1; i <= 9; i++) {
    img.entries[i] = {.name = std::string(31, (char)('a' + i)),
                      .flags = KELPO_FL_DIR, .crc32 = (u32)(i < 9 ? i + 1 : 0)};
  }
  img.entries[9].flags = 0;
  img.entries[0].chain = 1;
  return img;
}

struct Case {
  const char *what;
  kfix::Image img;
  const char *reason;  // null: refused without a word
};

std::vector<Case> Cases() {
  std::vector<Case> cs;
  auto add = [&cs](const char *what, const char *reason, auto edit) {
    Case c{what, kfix::Image(), reason};
    edit(c.img);
    cs.push_back(c);
  };
  add("bad magic", nullptr, [](kfix::Image &i) { i.magic = "KELQ"; });
  add("not an image, short", nullptr, [](kfix::Image &i) {
    i.magic = "ZIP!";
    i.length = 3;
  });
  add("truncated header", "the header is truncated",
      [](kfix::Image &i) { i.length = 10; });
  add("empty file", "the header is truncated", [](kfix::Image &i) { i.length = 0; });
  add("root table beyond the end", "the root table lies beyond the end",
      [](kfix::Image &i) {
        i.offs = 8192;
        i.table_entries = 0;
        i.length = 4096;
      });
  add("truncated root table", "the root table is truncated",
      [](kfix::Image &i) { i.length = 2000; });
  add("ents 0", "the root table has no entries", [](kfix::Image &i) { i.ents = 0; });
  add("ents x 64 overflows", "the root table is too large", [](kfix::Image &i) {
    i.ents = 0x04000000;
    i.table_entries = 63;
  });
  add("root table over the header", "the root table overlaps the header",
      [](kfix::Image &i) { i.offs = 16; });
  add("looping chain", "a directory chain loops", [](kfix::Image &i) {
    i.entries[0].chain = 1;
    i.entries[1] = {.name = "a", .chain = 2};
    i.entries[2] = {.name = "b", .chain = 1};
  });
  add("directory is its own child", "a directory chain loops", [](kfix::Image &i) {
    i.entries[0].chain = 1;
    i.entries[1] = {.name = "d", .flags = KELPO_FL_DIR, .crc32 = 1};
  });
  add("chains join", "a directory chain loops", [](kfix::Image &i) {
    i.entries[0].chain = 1;
    i.entries[1] = {.name = "d", .chain = 2, .flags = KELPO_FL_DIR, .crc32 = 2};
    i.entries[2] = {.name = "x"};
  });
  add("chain past the table", "a link leads past the root table", [](kfix::Image &i) {
    i.entries[0].chain = 1;
    i.entries[1] = {.name = "a", .chain = 500};
  });
  add("first child past the table", "a link leads past the root table",
      [](kfix::Image &i) {
        i.entries[0].chain = 1;
        i.entries[1] = {.name = "d", .flags = KELPO_FL_DIR, .crc32 = 63};
      });
  add("block starts inside another", "blocks overlap", [](kfix::Image &i) {
    i.entries[0].chain = 1;
    i.entries[1] = {.name = "a", .chain = 2, .csize = 200, .offset = 4096};
    i.entries[2] = {.name = "b", .csize = 100, .offset = 4196};
    i.length = 4400;
  });
  add("block runs into a later one", "blocks overlap", [](kfix::Image &i) {
    i.entries[0].chain = 1;
    i.entries[1] = {.name = "a", .chain = 2, .csize = 100, .offset = 4196};
    i.entries[2] = {.name = "b", .csize = 200, .offset = 4096};
    i.length = 4400;
  });
  add("block inside the root table", "blocks overlap", [](kfix::Image &i) {
    i.entries[0].chain = 1;
    i.entries[1] = {.name = "a", .csize = 10, .offset = 100};
  });
  add("block over the header", "a block overlaps the header", [](kfix::Image &i) {
    i.entries[0].chain = 1;
    i.entries[1] = {.name = "a", .csize = 10, .offset = 0};
  });
  add("path over 255 bytes", "a path is longer than 255 bytes",
      [](kfix::Image &i) { i = DeepImage(); });
  return cs;
}

TEST(DamagedImage, EachIsRefusedWithItsReason) {
  KELPO_Init();
  kfix::TempDir dir;
  for (const Case &c : Cases()) {
    SCOPED_TRACE(c.what);
    std::string path = dir.Path("bad.img");
    ASSERT_TRUE(kfix::WriteImage(path, c.img));
    int fds = OpenFds();
    KELPO_Context *ctx = nullptr;
    std::string out = kfix::Capture([&] { ctx = KELPO_OpenImage(path.c_str()); });
    EXPECT_EQ(ctx, nullptr);
    if (ctx) KELPO_CloseImage(ctx);
    EXPECT_EQ(OpenFds(), fds);
    if (!c.reason) {
      EXPECT_EQ(out, "");
      continue;
    }
    // The span tree's own check line may come first; ours is the last.
    std::string line = path + ": damaged image: " + c.reason + "\n";
    ASSERT_GE(out.size(), line.size()) << out;
    EXPECT_EQ(out.substr(out.size() - line.size()), line) << out;
  }
}

TEST(DamagedImage, MissingFileIsRefusedSilently) {
  kfix::TempDir dir;
  std::string out = kfix::Capture([&] {
    EXPECT_EQ(KELPO_OpenImage(dir.Path("absent.img").c_str()), nullptr);
  });
  EXPECT_EQ(out, "");
}

TEST(DamagedImage, TheDeepestPathThatFitsIsAccepted) {
  KELPO_Init();
  kfix::TempDir dir;
  kfix::Image img = DeepImage();  // 8 levels: 8 x 31 + 7 = 255 bytes
  img.entries[8].crc32 = 0;
  img.entries[8].flags = 0;
  img.entries[9] = {};
  ASSERT_TRUE(kfix::WriteImage(dir.Path("ok.img"), img));
  KELPO_Context *ctx = KELPO_OpenImage(dir.Path("ok.img").c_str());
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(KELPO_CloseImage(ctx), 0);
}

// With the root table last, every cut of the file falls in the header or
// the table, and every one is refused.
TEST(DamagedImage, EveryTruncationIsRefused) {
  KELPO_Init();
  kfix::TempDir dir;
  kfix::Image img;
  img.offs = 164;
  img.entries[0].chain = 1;
  img.entries[1] = {.name = "a", .csize = 100, .offset = 64};
  img.blocks[64] = std::vector<byte>(100, 'x');
  std::string full = dir.Path("full.img"), cut = dir.Path("cut.img");
  ASSERT_TRUE(kfix::WriteImage(full, img));
  std::vector<byte> bytes = kfix::ReadFile(full);
  ASSERT_EQ(bytes.size(), 164u + 63 * 64);

  KELPO_Context *ctx = KELPO_OpenImage(full.c_str());
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(KELPO_CloseImage(ctx), 0);

  for (size_t n = 0; n < bytes.size(); n++) {
    ASSERT_TRUE(kfix::WriteFile(cut, std::vector<byte>(bytes.begin(), bytes.begin() + n)));
    std::string out = kfix::Capture([&] { ctx = KELPO_OpenImage(cut.c_str()); });
    EXPECT_EQ(ctx, nullptr) << n;
    if (ctx) KELPO_CloseImage(ctx);
    EXPECT_EQ(out.rfind(cut + ": damaged image: ", 0), 0u) << n << ": " << out;
  }
}

}  // namespace

namespace {

// Lists every directory below path (depth-limited) and stats each name.
void Walk(KELPO_Context *ctx, const std::string &path, int depth) {
  KELPO_DIR *d = KELPO_OpenDir(ctx, path.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (char *n = KELPO_ReadDir(d)) names.push_back(n);
  KELPO_CloseDir(d);
  for (const std::string &n : names) {
    std::string p = path.empty() ? n : path + "/" + n;
    KELPO_STAT st;
    if (KELPO_StatFile(ctx, p.c_str(), &st) == 0 && (st.flags & KELPO_FL_DIR) && depth < 8)
      Walk(ctx, p, depth + 1);
  }
}

}  // namespace

// Whatever a few damaged bytes in the header or the first entries do, the
// image is refused or opens into a context every operation can use, and
// what it writes opens again.
TEST(DamagedImage, RandomlyDamagedTablesNeverCrash) {
  KELPO_Init();
  kfix::TempDir dir;
  kfix::Image img;
  img.entries[0].chain = 1;
  img.entries[1] = {.name = "d", .chain = 5, .flags = KELPO_FL_DIR, .crc32 = 2};
  img.entries[2] = {.name = "x", .chain = 3, .usize = 16, .csize = 16, .offset = 4096};
  img.entries[3] = {.name = "sub", .flags = KELPO_FL_DIR, .crc32 = 4};
  img.entries[4] = {.name = "y", .flags = KELPO_FL_INLINE, .method = 3};
  img.entries[5] = {.name = "top", .chain = 6, .usize = 8, .csize = 8, .offset = 4112};
  img.entries[6] = {.name = "$:f", .chain = 7, .csize = 8, .offset = 4120};
  img.entries[7] = {.name = "last"};
  img.blocks[4096] = std::vector<byte>(32, 'k');
  std::string base = dir.Path("base.img"), path = dir.Path("t.img");
  ASSERT_TRUE(kfix::WriteImage(base, img));
  const std::vector<byte> good = kfix::ReadFile(base);

  unsigned seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
  int opened = 0;
  std::vector<int> worse;  // iterations whose image no longer opened
  for (int iter = 0; iter < 400; iter++) {
    std::vector<byte> bytes = good;
    for (int k = 0, n = 1 + next() % 4; k < n; k++) {
      unsigned at = next() % (64 + 8 * 64);
      // Small values make links and flags that point somewhere plausible.
      bytes[at] = next() % 2 ? (byte)(next() % 10) : (byte)next();
    }
    // Now and then a name is cleared: an unnamed entry left in its chain.
    if (next() % 4 == 0) bytes[64 + 64 * (1 + next() % 7)] = 0;
    ASSERT_TRUE(kfix::WriteFile(path, bytes));
    kfix::Capture([&] {
      KELPO_Context *ctx = KELPO_OpenImage(path.c_str());
      if (!ctx) return;
      opened++;
      Walk(ctx, "", 0);
      KELPO_CreateFile(ctx, "d/new");
      KELPO_DeleteFile(ctx, "top");
      KELPO_MkDir(ctx, "d/sub/z");
      KELPO_CreateFork(ctx, 1, "f");  // takes the free entry nearest to 1
      if (KELPO_CloseImage(ctx) != 0) return;
      // What opened must open again: the damage was not made worse.
      ctx = KELPO_OpenImage(path.c_str());
      if (!ctx) worse.push_back(iter);
      if (ctx) KELPO_CloseImage(ctx);
    });
  }
  EXPECT_GT(opened, 0);  // the damage did not all stop at the door
  EXPECT_EQ(worse, std::vector<int>{});
}

// ---------------------------------------------------------------------------
// Entries still linked into a chain without a name
// ---------------------------------------------------------------------------
//
// A crafted or damaged image may hold an unnamed entry inside a chain, and
// deleting the head of a chain outside a directory clears its name but keeps
// its link. Such an entry looks free; handing it out would link it into a
// second chain and cut off the rest of its own, so the next open would
// refuse the image or lose files. Each case runs with the indexes and in
// reference mode.

namespace {

struct LinkedCase {
  const char *what;
  std::function<void(kfix::Image &)> make;
  std::function<void(KELPO_Context *)> prepare;  // may be empty
  std::vector<std::string> files;  // found before and after
};

KELPO_Context *OpenIn(const std::string &path, bool reference) {
  KELPO_Context *ctx = KELPO_OpenImage(path.c_str());
  if (ctx) kelpo_Priv(ctx)->reference = reference;
  return ctx;
}

// Writes the case's image to path, opens it and runs its preparation.
KELPO_Context *OpenCase(const LinkedCase &c, const std::string &path,
                        bool reference) {
  kfix::Image img;
  c.make(img);
  if (!kfix::WriteImage(path, img)) return nullptr;
  KELPO_Context *ctx = OpenIn(path, reference);
  if (ctx && c.prepare) c.prepare(ctx);
  return ctx;
}

}  // namespace

// Tables in which every unnamed entry but 0 is linked: a free entry can only
// come from growing the table.
TEST(LinkedUnnamedEntries, AreNeverHandedOutAsFree) {
  KELPO_Init();
  const LinkedCase cases[] = {
      {"unnamed entry in the middle of the root chain",
       [](kfix::Image &i) {
         i.ents = 4;
         i.entries[0].chain = 1;
         i.entries[1] = {.name = "a", .chain = 2};
         i.entries[2] = {.name = "", .chain = 3};
         i.entries[3] = {.name = "b"};
       },
       nullptr, {"a", "b"}},
      {"unnamed entries heading and ending a directory chain",
       [](kfix::Image &i) {
         i.ents = 5;
         i.entries[0].chain = 1;
         i.entries[1] = {.name = "d", .flags = KELPO_FL_DIR, .crc32 = 2};
         i.entries[2] = {.name = "", .chain = 3};
         i.entries[3] = {.name = "f", .chain = 4};
         i.entries[4] = {.name = ""};
       },
       nullptr, {"d", "d/f"}},
      {"head of a chain deleted outside any directory",
       [](kfix::Image &i) {
         i.ents = 4;
         i.entries[0].chain = 1;
         i.entries[1] = {.name = "a", .chain = 2};
         i.entries[2] = {.name = "b", .chain = 3};
         i.entries[3] = {.name = "c"};
       },
       [](KELPO_Context *c) { EXPECT_EQ(KELPO_DeleteFile_R(c, 2, -1, "b"), 2); },
       {"a", "c"}},
  };
  kfix::TempDir dir;
  for (const LinkedCase &c : cases) {
    for (bool reference : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (reference ? ", reference" : ", indexed"));
      std::string path = dir.Path("t.img");
      KELPO_Context *ctx = OpenCase(c, path, reference);
      ASSERT_NE(ctx, nullptr);
      int old = ctx->ents;
      for (int last : {1, 2, old - 1}) {
        int got = -1;
        std::string out = kfix::Capture([&] { got = KELPO_FindFreeEntry(ctx, last); });
        // The first call grows the table; the later ones find its new entry.
        EXPECT_EQ(got, old) << "from " << last;
        if (last == 1) {
          EXPECT_EQ(out, "Expand Root " + std::to_string(old) + "->" +
                             std::to_string(old + old / 2) + "\n");
        }
      }
      for (const std::string &f : c.files)
        EXPECT_GE(KELPO_LocateFile(ctx, f.c_str()), 0) << f;
      EXPECT_EQ(KELPO_CloseImage(ctx), 0);
    }
  }
}

// Files created until the table grows, then a reopen: the image opens,
// nothing loops, and every file is still found.
TEST(LinkedUnnamedEntries, CreatingUntilTheTableGrowsKeepsTheImageWhole) {
  KELPO_Init();
  const LinkedCase cases[] = {
      {"unnamed entries inside the root and a directory chain",
       [](kfix::Image &i) {
         i.entries[0].chain = 1;
         i.entries[1] = {.name = "a", .chain = 2};
         i.entries[2] = {.name = "", .chain = 3};
         i.entries[3] = {.name = "d", .chain = 6, .flags = KELPO_FL_DIR, .crc32 = 4};
         i.entries[4] = {.name = "", .chain = 5};
         i.entries[5] = {.name = "x"};
         i.entries[6] = {.name = "b"};
       },
       nullptr, {"a", "b", "d", "d/x"}},
      {"named entry 0 whose file is deleted",
       [](kfix::Image &i) {
         i.entries[0] = {.name = "h", .chain = 1};
         i.entries[1] = {.name = "a", .chain = 2};
         i.entries[2] = {.name = "d", .flags = KELPO_FL_DIR, .crc32 = 3};
         i.entries[3] = {.name = "x"};
       },
       [](KELPO_Context *c) {
         EXPECT_EQ(KELPO_DeleteFile(c, "h"), 0);
         EXPECT_EQ(KELPO_LocateFile(c, "a"), 1);  // still reached through 0
       },
       {"a", "d", "d/x"}},
      {"directory whose only child is an unnamed slot",
       [](kfix::Image &i) {
         i.entries[0].chain = 1;
         i.entries[1] = {.name = "d", .chain = 2, .flags = KELPO_FL_DIR, .crc32 = 3};
         i.entries[2] = {.name = "b"};
       },
       [](KELPO_Context *c) {
         // The slot ends its chain, so the new child takes it.
         EXPECT_EQ(KELPO_CreateFile(c, "d/x"), 3);
       },
       {"b", "d", "d/x"}},
  };
  kfix::TempDir dir;
  for (const LinkedCase &c : cases) {
    for (bool reference : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (reference ? ", reference" : ", indexed"));
      std::string path = dir.Path("t.img");
      KELPO_Context *ctx = OpenCase(c, path, reference);
      ASSERT_NE(ctx, nullptr);
      std::vector<std::string> files = c.files;
      for (int k = 0; k < 80; k++)
        files.push_back((k % 4 ? "n" : "d/s") + std::to_string(k));
      std::string out = kfix::Capture([&] {
        for (size_t k = c.files.size(); k < files.size(); k++)
          EXPECT_GE(KELPO_CreateFile(ctx, files[k].c_str()), 0) << files[k];
      });
      EXPECT_NE(out.find("Expand Root 63->94"), std::string::npos) << out;
      for (const std::string &f : files)
        EXPECT_GE(KELPO_LocateFile(ctx, f.c_str()), 0) << "before closing: " << f;
      ASSERT_EQ(KELPO_CloseImage(ctx), 0);

      out = kfix::Capture([&] { ctx = OpenIn(path, reference); });
      ASSERT_NE(ctx, nullptr) << out;
      EXPECT_EQ(out, "");
      for (const std::string &f : files)
        EXPECT_GE(KELPO_LocateFile(ctx, f.c_str()), 0) << "after reopening: " << f;
      EXPECT_EQ(KELPO_CloseImage(ctx), 0);
    }
  }
}
