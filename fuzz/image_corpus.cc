// Writes the seed corpus of the image fuzzer into the directory named on the
// command line (fuzz/corpus/image): images from the test fixtures holding
// every kind of entry, forks, fragmented files of each storage, tables the
// library grew and moved, images after the library's own writes, and the
// damaged forms of the hostile-image tests. A seed whose name begins with
// "damaged_" may be refused by the open; every other one must open.
//   image_corpus DIR
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frag_builder.h"
#include "image_fixture.h"
#include "kelpo.h"
#include "tree_fixture.h"

namespace {

constexpr long kMaxSeed = 16384;  // the fuzzer's -max_len
std::string out_dir;
int failures = 0;

void Check(bool ok, const std::string &what) {
  if (!ok) {
    std::fprintf(stderr, "image_corpus: %s\n", what.c_str());
    failures++;
  }
}

std::string Path(const std::string &name) { return out_dir + "/" + name; }

// Keeps the seed when it is small enough for the fuzzer.
void Keep(const std::string &name) {
  long n = (long)kfix::ReadFile(Path(name)).size();
  if (n > kMaxSeed) std::remove(Path(name).c_str());
  Check(n <= kMaxSeed, name + " is larger than a seed may be");
}

void Put(KELPO_Context *ctx, const char *path, const std::vector<byte> &d) {
  KELPO_FILE *h = KELPO_OpenFile(ctx, path, "wb");
  Check(h != nullptr, std::string("cannot write ") + path);
  if (!h) return;
  KELPO_Write(h, d.data(), (int)d.size());
  KELPO_Close(h);
}

void Tree() {
  fragfix::ImageBuilder b(Path("tree"));
  treefix::AddTree(b);
  Check(b.Write(), "tree");
  Keep("tree");
  // Beside it a fragmented file whose table and fragments are all stored:
  // no checksum guards the table, so changed bytes reach its checks.
  fragfix::ImageBuilder r(Path("tree_raw_frag"));
  treefix::AddTree(r);
  fragfix::FragOpts o;
  o.frag_size = 256;
  o.methods = {0, 8, 0, 8, 0};
  o.table_method = 0;
  r.AddFragmented("raw.frag", fragfix::Text(1100, 61), o, treefix::kE);
  Check(r.Write(), "tree_raw_frag");
  Keep("tree_raw_frag");
}

// The tree after the writes of a session: a file replaced, one added,
// directories made, files deleted (the gaps they leave stay).
void Written() {
  fragfix::ImageBuilder b(Path("written"));
  treefix::AddTree(b);
  Check(b.Write(), "written");
  KELPO_Context *ctx = KELPO_OpenImage(Path("written").c_str());
  Check(ctx != nullptr, "written does not open");
  if (!ctx) return;
  Put(ctx, "d/big.frag", fragfix::Text(2500, 31));
  Put(ctx, "new.txt", fragfix::Noise(200, 32));
  KELPO_MkDir(ctx, "d/n/m");
  for (const char *p : {"d/many0", "d/many1", "d/many2", "e/b.txt"})
    KELPO_DeleteFile(ctx, p);
  Check(KELPO_CloseImage(ctx) == 0, "written: close");
  Keep("written");
}

// A table of four entries the library grows (4 -> 6 -> 9 -> 13) and moves.
void Grown() {
  kfix::Image img;
  img.ents = 4;
  Check(kfix::WriteImage(Path("grown"), img), "grown");
  KELPO_Context *ctx = KELPO_OpenImage(Path("grown").c_str());
  Check(ctx != nullptr, "grown does not open");
  if (!ctx) return;
  for (int i = 0; i < 8; i++) {
    std::string p = (i % 3 ? "f" : "g/f") + std::to_string(i);
    Put(ctx, p.c_str(), fragfix::Text(30 + 40 * i, 40 + i));
  }
  KELPO_DeleteFile(ctx, "f1");
  Check(KELPO_CloseImage(ctx) == 0, "grown: close");
  Keep("grown");
}

// Fragmented files of every storage: a stored table, stored and deflated
// fragments, one fragment alone, a fragment with nothing stored, one of an
// unknown method holding zeros.
void Frags() {
  fragfix::ImageBuilder b(Path("frags"));
  fragfix::FragOpts st;
  st.frag_size = 512;
  st.methods = {0, 8};
  st.table_method = 0;
  b.AddFragmented("stored_table", fragfix::Text(900, 51), st);
  fragfix::FragOpts one;
  one.frag_size = 1024;
  b.AddFragmented("one", fragfix::Text(1024, 52), one);
  fragfix::FragOpts hole;
  hole.frag_size = 512;
  hole.edit = [](std::vector<fragfix::Rec> &r) {
    r[1].method = 0;
    r[1].csize = 0;
    r[1].offset = 0;
    r[1].crc = fragfix::Crc(std::vector<byte>(r[1].usize, 0));
  };
  b.AddFragmented("hole", fragfix::Text(700, 53), hole, b.AddDir("dir"));
  fragfix::FragOpts seven;
  seven.frag_size = 256;
  seven.method = 7;
  b.AddFragmented("seven", std::vector<byte>(256, 0), seven);
  Check(b.Write(), "frags");
  Keep("frags");
}

// Unnamed entries inside chains, a named entry 0, and names at the edges:
// 31 and 32 bytes, names alike but for case, hidden ones, a ":" inside.
void Names() {
  kfix::Image img;
  img.ents = 16;
  img.entries[0] = {.name = "zero", .chain = 1};
  img.entries[1] = {.name = "a", .chain = 2};
  img.entries[2] = {.name = "", .chain = 3};
  img.entries[3] = {.name = "A", .chain = 4, .usize = 4, .csize = 4,
                    .offset = 1200};
  img.entries[4] = {.name = std::string(31, 'n'), .chain = 5};
  img.entries[5] = {.name = std::string(32, 'm'), .chain = 6};
  img.entries[6] = {.name = "$hidden", .chain = 7, .usize = 4, .csize = 4,
                    .offset = 1204};
  img.entries[7] = {.name = "x:y", .chain = 8};
  img.entries[8] = {.name = "dir", .flags = KELPO_FL_DIR, .crc32 = 9};
  img.entries[9] = {.name = "", .chain = 10};
  img.entries[10] = {.name = "in", .flags = KELPO_FL_INLINE, .method = 3};
  img.blocks[1200] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  for (auto &[i, e] : img.entries)
    if (e.usize) e.crc32 = fragfix::Crc(img.blocks[1200].data() +
                                        (e.offset - 1200), e.usize);
  Check(kfix::WriteImage(Path("names"), img), "names");
  Keep("names");
}

// The tree with its reserved header bytes set to the run's less common
// choices: whole files written through prepared contents, a directory
// moved into another under its own name, a directory removed.
void Moves() {
  fragfix::ImageBuilder b(Path("tree_moves"));
  treefix::AddTree(b);
  b.bytes()[19] = 16;
  b.bytes()[20] = 1 + 4 * 1;
  b.bytes()[21] = 1;
  b.bytes()[22] = 2;
  Check(b.Write(), "tree_moves");
  Keep("tree_moves");
}

// Stored forms the loader reads though they look odd, and ones it
// refuses though they hold nothing: a stored block longer than its file,
// a deflate stream going on past the file's length, an empty deflated
// entry with a checksum of 0, an empty one of an unknown method.
void Odd() {
  fragfix::ImageBuilder b(Path("odd_forms"));
  std::vector<byte> block = fragfix::Noise(300, 8);
  int roomy = b.AddStored("roomy", block);
  KELPO_SetU32(b.Entry(roomy).usize, 200);
  KELPO_SetU32(b.Entry(roomy).crc32, fragfix::Crc(block.data(), 200));
  std::vector<byte> text = fragfix::Text(1500, 9);
  int longer = b.AddDeflated("longer", text);
  KELPO_SetU32(b.Entry(longer).usize, 1000);
  KELPO_SetU32(b.Entry(longer).crc32, fragfix::Crc(text.data(), 1000));
  KELPO_SetU16(b.Entry(b.AddEntry("deflated0")).method, 8);
  KELPO_SetU16(b.Entry(b.AddEntry("odd_method")).method, 5120);
  Check(b.Write(), "odd_forms");
  Keep("odd_forms");
}

void DamagedForms() {
  for (const treefix::Damage &d : treefix::Damages()) {
    bool bad = d.refusal || d.fail_frag;
    std::string name = (bad ? "damaged_" : "tree_") + std::string(d.name);
    fragfix::ImageBuilder b(Path(name));
    d.make(b);
    Check(b.Write(), name);
    Keep(name);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: image_corpus DIR\n");
    return 2;
  }
  out_dir = argv[1];
  KELPO_Init();
  Check(KELPO_CreateImage(Path("blank").c_str()) == 0, "blank");
  Tree();
  Written();
  Grown();
  Frags();
  Names();
  Moves();
  Odd();
  DamagedForms();
  return failures ? 1 : 0;
}
