// Test support for images, shared by the library's tests.
//
// The builder writes image files byte by byte on its own (it never calls
// the library), so a test can hand the library exactly the bytes it wants,
// damaged ones included. Readers decode what the library wrote. Everything
// is in namespace kfix.
//
//   kfix::TempDir dir;                       // removed with its contents
//   kfix::Image img;                         // a blank image: ents 63 at 64
//   img.entries[0].chain = 1;                // links are written as given:
//   img.entries[1] = {.name = "a.txt", .csize = 5, .offset = 4096};
//                                            // the root chain starts at 0
//   img.blocks[4096] = {'h', 'e', 'l', 'l', 'o'};
//   kfix::WriteImage(dir.Path("t.img"), img);
//   KELPO_Context *ctx = KELPO_OpenImage(dir.Path("t.img").c_str());
//   kfix::Spans(ctx)   // {{0,64,"$head"}, {64,4032,"$root"}, {4096,5,"a.txt"}}
#ifndef KELPO_TESTS_IMAGE_FIXTURE_H
#define KELPO_TESTS_IMAGE_FIXTURE_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kelpo.h"

namespace kfix {

// A fresh directory under $TMPDIR (or /tmp); removed recursively when the
// object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string Path(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// One directory entry as plain fields (the 64-byte record decoded).
struct Entry {
  std::string name;  // at most 32 bytes are kept
  u32 chain = 0;
  u32 date_time = 0;
  u16 flags = 0;
  u16 method = 0;
  u32 crc32 = 0;
  u32 usize = 0;
  u32 csize = 0;
  u64 offset = 0;
};

void EncodeEntry(const Entry &e, KELPO_DirEntry_ds *out);
Entry DecodeEntry(const KELPO_DirEntry_ds &d);

// An image to write. The defaults give the blank image: magic "KELP", a
// table of 63 zero entries at 64, 4096 bytes in all.
struct Image {
  std::string magic = "KELP";  // the first 4 bytes are written
  u32 ents = 63;               // header field
  u64 offs = 64;               // header field, and where the table goes
  int table_entries = -1;      // entries actually written; -1: ents
  std::map<int, Entry> entries;                  // by index; others zero
  std::map<u64, std::vector<byte>> blocks;       // raw bytes at offsets
  long long length = -1;  // file length; -1: just past the last byte
                          // written. Shorter than that cuts the file.
};

// Writes img to path. Returns false when the file could not be written.
bool WriteImage(const std::string &path, const Image &img);

std::vector<byte> ReadFile(const std::string &path);
bool WriteFile(const std::string &path, const std::vector<byte> &bytes);

struct Header {
  std::string magic;
  u32 ents = 0;
  u64 offs = 0;
};
Header ReadHeader(const std::string &path);
// Entry i of the table the file's header points at (zero when past the end).
Entry ReadEntry(const std::string &path, int i);
// Entry i of an open context's root table.
Entry EntryAt(const KELPO_Context *ctx, int i);

// The leaves of a context's span tree in offset order.
struct Span {
  u64 offs;
  u32 size;
  std::string name;
  bool operator==(const Span &o) const {
    return offs == o.offs && size == o.size && name == o.name;
  }
};
std::vector<Span> Spans(const KELPO_Context *ctx);

// Every file below image directory dir ("" for the root), path -> bytes,
// read through the library's handles (so each is checked against its
// CRC-32); with dirs, every directory too, as "path/" -> "". False when a
// file does not read back.
bool ReadTree(KELPO_Context *ctx, const std::string &dir,
              std::map<std::string, std::string> *out, bool dirs = false);

// What fn printed on stdout (stdout is flushed first and after).
std::string Capture(const std::function<void()> &fn);

// Runs body in a child process whose files may not grow past max_bytes
// (SIGXFSZ ignored, so writes fail with EFBIG). Returns the child's exit
// code (body's result, 0..255), or -1 when it did not exit normally.
int RunWithFileLimit(long max_bytes, const std::function<int()> &body);

}  // namespace kfix

#endif
