// Image test support: builder, readers, span listing, stdout capture and a
// file-size-limited child. The byte order is spelled out here rather than
// taken from the library, so a fault in its accessors cannot hide itself.
#include "image_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kfix {

namespace {

// Turns plain structs into little-endian image bytes and back, and gives tests ways to observe the
// library. Put and Get carry both directions, low byte first: 0x1234 in two bytes is 34 12.
// WriteImage lays out a whole image in memory and hands it to WriteFile, while ReadHeader and
// ReadEntry load the full file again on each call. EntryAt, Spans and ReadTree look at an open
// context instead, and Capture and RunWithFileLimit wrap a piece of test code to catch its output
// or limit its file sizes.
void Put(byte *p, u64 v, int n) {
  for (int i = 0; i < n; i++) p[i] = (byte)(v >> (8 * i));
}
u64 Get(const byte *p, int n) {
  u64 v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

}  // namespace

TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") +
                     "/kelpo-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  // mkdtemp fills in the X's in place, hence the writable, zero-terminated copy. On failure path_
  // stays empty, which the destructor checks before removing anything.
  if (mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, as a destructor must not throw.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void EncodeEntry(const Entry &e, KELPO_DirEntry_ds *d) {
  std::memset(d, 0, sizeof *d);
  // A name of 32 bytes fills the field with no terminator, so DecodeEntry measures it with
  // strnlen.
  std::memcpy(d->name, e.name.data(), std::min<size_t>(e.name.size(), 32));
  Put(d->chain, e.chain, 4);
  Put(d->date_time, e.date_time, 4);
  Put(d->flags, e.flags, 2);
  Put(d->method, e.method, 2);
  Put(d->crc32, e.crc32, 4);
  Put(d->usize, e.usize, 4);
  Put(d->csize, e.csize, 4);
  Put(d->offset, e.offset, 8);
}

Entry DecodeEntry(const KELPO_DirEntry_ds &d) {
  Entry e;
  e.name.assign(d.name, strnlen(d.name, 32));
  e.chain = (u32)Get(d.chain, 4);
  e.date_time = (u32)Get(d.date_time, 4);
  e.flags = (u16)Get(d.flags, 2);
  e.method = (u16)Get(d.method, 2);
  e.crc32 = (u32)Get(d.crc32, 4);
  e.usize = (u32)Get(d.usize, 4);
  e.csize = (u32)Get(d.csize, 4);
  e.offset = Get(d.offset, 8);
  return e;
}

bool WriteImage(const std::string &path, const Image &img) {
  std::vector<byte> out(64, 0);
  std::memcpy(out.data(), img.magic.data(), std::min<size_t>(4, img.magic.size()));
  Put(&out[4], img.ents, 4);
  Put(&out[8], img.offs, 8);
  auto place = [&out](u64 at, const byte *p, size_t n) {
    // Gaps between pieces are filled with zeros.
    if (out.size() < at + n) out.resize(at + n, 0);
    std::memcpy(&out[at], p, n);
  };
  // The header still says img.ents, so a test can claim more entries than the file really holds.
  size_t n = img.table_entries < 0 ? img.ents : (size_t)img.table_entries;
  std::vector<KELPO_DirEntry_ds> table(n);
  if (n) std::memset(table.data(), 0, n * sizeof(KELPO_DirEntry_ds));
  for (const auto &[i, e] : img.entries)
    if (i >= 0 && (size_t)i < n) EncodeEntry(e, &table[i]);
  // The table goes in before the blocks, so a block placed over it overwrites table bytes.
  if (n) place(img.offs, (const byte *)table.data(), n * 64);
  for (const auto &[at, bytes] : img.blocks) place(at, bytes.data(), bytes.size());
  // Applied last so it can cut or extend what was laid out. With the table at 64, length 100
  // leaves 36 bytes of entry 0.
  if (img.length >= 0) out.resize((size_t)img.length, 0);
  return WriteFile(path, out);
}

// A missing file and an empty one both give an empty vector.
std::vector<byte> ReadFile(const std::string &path) {
  std::vector<byte> v;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return v;
  byte buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
  std::fclose(f);
  return v;
}

bool WriteFile(const std::string &path, const std::vector<byte> &bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

Header ReadHeader(const std::string &path) {
  std::vector<byte> v = ReadFile(path);
  Header h;
  // The default header has ents 0, so ReadEntry gives a zero entry for a file this short.
  if (v.size() < 16) return h;
  h.magic.assign((const char *)v.data(), 4);
  h.ents = (u32)Get(&v[4], 4);
  h.offs = Get(&v[8], 8);
  return h;
}

Entry ReadEntry(const std::string &path, int i) {
  std::vector<byte> v = ReadFile(path);
  Header h = ReadHeader(path);
  u64 at = h.offs + (u64)i * 64;
  KELPO_DirEntry_ds d;
  std::memset(&d, 0, sizeof d);
  // The index must fit both the header's count and the real file size, since a damaged image may
  // disagree with itself. Otherwise d stays zero.
  if (i >= 0 && (u32)i < h.ents && at + 64 <= v.size()) std::memcpy(&d, &v[at], 64);
  return DecodeEntry(d);
}

Entry EntryAt(const KELPO_Context *ctx, int i) {
  if (!ctx || !ctx->root || i < 0 || i >= ctx->ents) return Entry();
  return DecodeEntry(ctx->root[i]);
}

namespace {

void Leaves(const KELPO_Context *ctx, int node, int depth, std::vector<Span> *out) {
  // Index 0 means no node. The range and depth checks keep a damaged tree from reading outside the
  // array or recursing without limit.
  if (node <= 0 || node >= ctx->n_spans || depth > 64) return;
  const KELPO_SpansNode &n = ctx->span[node];
  if (n.lnode == 0) {
    out->push_back({n.offs, n.size, n.name ? n.name : ""});
    return;
  }
  // Left before right is what puts the leaves in offset order.
  Leaves(ctx, n.lnode, depth + 1, out);
  Leaves(ctx, n.rnode, depth + 1, out);
}

}  // namespace

std::vector<Span> Spans(const KELPO_Context *ctx) {
  std::vector<Span> out;
  if (ctx && ctx->span) Leaves(ctx, ctx->spans_root, 0, &out);
  return out;
}

std::string Capture(const std::function<void()> &fn) {
  // Text buffered before the call goes to the real stdout, not into the capture.
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

int RunWithFileLimit(long max_bytes, const std::function<int()> &body) {
  // Unflushed text would be copied into the child by fork and printed twice.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl;
    rl.rlim_cur = rl.rlim_max = (rlim_t)max_bytes;
    // 255 is also what a body returning -1 or 255 gives, so the caller cannot tell these apart.
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(255);
    int rc = body();
    // _exit does not flush stdio, so the child's output must be pushed out here. It also skips the
    // exit handlers inherited from the test process.
    std::fflush(stdout);
    _exit(rc & 0xFF);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ReadTree(KELPO_Context *ctx, const std::string &dir,
              std::map<std::string, std::string> *out, bool dirs) {
  KELPO_DIR *d = KELPO_OpenDir(ctx, dir.empty() ? "/" : dir.c_str());
  if (!d) return false;
  std::vector<std::string> names;
  while (const char *n = KELPO_ReadDir(d)) names.push_back(n);
  // All names are gathered first, so no directory handle stays open during the recursion.
  KELPO_CloseDir(d);
  for (const std::string &n : names) {
    // Paths under the root have no leading slash, as in "sub/a.txt".
    std::string path = dir.empty() ? n : dir + "/" + n;
    KELPO_STAT st;
    if (KELPO_StatFile(ctx, path.c_str(), &st) != 0) return false;
    if (st.flags & KELPO_FL_DIR) {
      if (dirs) (*out)[path + "/"] = "";
      if (!ReadTree(ctx, path, out, dirs)) return false;
      continue;
    }
    KELPO_FILE *f = KELPO_OpenFile(ctx, path.c_str(), "rb");
    if (!f) return false;
    std::string data;
    char buf[65536];
    int got;
    while ((got = KELPO_Read(f, buf, sizeof buf)) > 0) data.append(buf, (size_t)got);
    KELPO_Close(f);
    // Tested after KELPO_Close so the handle is released on failure too. out keeps the files read
    // before that.
    if (got < 0) return false;
    (*out)[path] = data;
  }
  return true;
}

}  // namespace kfix
