// Builds images that hold fragmented files, which the library never creates
// itself. Starts from the blank image of KELPO_CreateImage (root table of 63
// entries at 64, ending at 4096), keeps the image bytes in memory, appends
// blocks at the end, links directory entries by hand and writes the file
// back. Fragments and tables are coded with the library's own encoder and
// checksum, fields set through its accessors.
#ifndef KELPO_TESTS_FRAG_BUILDER_H
#define KELPO_TESTS_FRAG_BUILDER_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cache_fixture.h"
#include "kelpo.h"

namespace fragfix {

// One record of a fragment table as it goes to disk.
struct Rec {
  u16 flags = 0;
  u16 method = 0;
  u32 crc = 0;
  u32 usize = 0;
  u32 csize = 0;
  u64 offset = 0;
};

struct FragOpts {
  u32 frag_size = 65536;
  int method = 8;             // every fragment: 0 stored (F bytes), 8 deflated
  std::vector<int> methods;   // per fragment, overriding `method`
  int table_method = 8;       // 8 deflated; any other number: raw bytes
  int corrupt = -1;           // flip a byte in the middle of this block
  std::function<void(std::vector<Rec> &)> edit;  // before the table is coded
};

// What AddFragmented laid out.
struct FragFile {
  int entry = -1;
  std::vector<Rec> recs;
};

class ImageBuilder {
 public:
  // Creates the blank image at host path `path` and reads it in.
  explicit ImageBuilder(std::string path);
  bool ok() const { return ok_; }

  // A new entry named `name`, linked at the end of the chain of directory
  // `parent` (-1: the root). Returns its index.
  int AddEntry(const std::string &name, int parent = -1);
  int AddDir(const std::string &name, int parent = -1);
  // A plain stored file.
  int AddStored(const std::string &name, const std::vector<byte> &data,
                int parent = -1);
  // A plain deflated file, its entry's method `method` (8, or 9, which
  // reads alike).
  int AddDeflated(const std::string &name, const std::vector<byte> &data,
                  int parent = -1, int method = 8);
  // An inline file: at most 20 bytes kept in the entry itself.
  int AddInline(const std::string &name, const std::string &data,
                int parent = -1);
  // A fragmented file holding `data`, split at o.frag_size.
  FragFile AddFragmented(const std::string &name,
                         const std::vector<byte> &data, const FragOpts &o = {},
                         int parent = -1);
  // A fragmented entry whose table holds exactly `recs` (no fragments are
  // laid out), coded with `table_method` as in FragOpts.
  int AddTable(const std::string &name, const std::vector<Rec> &recs,
               int table_method = 8, int parent = -1);

  // Appends a block at the end of the image; returns its offset.
  u64 Append(const byte *p, size_t n);
  KELPO_DirEntry_ds &Entry(int i);
  std::vector<byte> &bytes() { return img_; }

  // Writes the image file. True on success.
  bool Write();

 private:
  std::string path_;
  std::vector<byte> img_;
  bool ok_ = false;
};

// Deterministic contents: text-like (compresses well) and noise (does not).
std::vector<byte> Text(size_t n, u32 seed = 1);
std::vector<byte> Noise(size_t n, u32 seed = 1);
u32 Crc(const byte *p, size_t n);
inline u32 Crc(const std::vector<byte> &v) { return Crc(v.data(), v.size()); }

// The raw table the entry `idx` of an open context describes, read back
// from the image file (decoded when deflated). Empty on failure.
std::vector<Rec> ReadTable(KELPO_Context *ctx, int idx);

// The spans of the context's space map (offset, length), in offset order.
std::vector<std::pair<u32, u32>> Spans(KELPO_Context *ctx);
// True when no two spans overlap.
bool NoOverlap(KELPO_Context *ctx);

// The whole contents of an image file through a read handle.
using cfix::ReadAll;

}  // namespace fragfix

#endif
