// kelpo_compact: rewriting an image without gaps.
//
// The new image is written beside the old one (same directory, a name
// derived from the old one) and laid out in the order of the tree walk,
// depth first along every chain:
//
//   0      header: "KELP" | ents | offs, then the old image's 48 reserved
//          bytes
//   64     each file's block as stored (copied byte for byte); for a
//          fragmented file its fragments in order, then its fragment table,
//          rebuilt to name the fragments' new places
//   offs   the root table, every entry at its old index (entries no chain
//          reaches are cleared), last, so it can grow where it is
//
// The new file is written through kelpo_ImageWrite, synced, opened as an
// image (which checks every block and chain again), and only then renamed
// over the old file, after which the directory is synced too. Until the
// rename the old image is untouched and stays in use; a failure at any step
// before it removes the new file. The new file is locked from its creation,
// and the old one stays locked by its context until the new context has
// taken over, so no other process can open either meanwhile.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "deflate.h"
#include "kelpo_internal.h"

namespace {

constexpr u32 kLimit = 0x7FFFFFFFu;  // every block ends below 2 GiB
constexpr size_t kChunk = 1 << 16;   // bytes per write of the new file

// One block of the new image: copied from the old image at `from`, or
// (fragment tables) taken from `data`.
struct Block {
  u32 from = 0;
  u32 size = 0;
  std::vector<byte> data;
};

// What the walk gathers: the blocks in their new order and the new table.
struct Layout {
  std::vector<Block> blocks;
  std::vector<KELPO_DirEntry_ds> table;
  u64 end = 64;  // where the next block goes
  const char *why = nullptr;  // set when the image cannot be compacted
};

u32 Chain(const KELPO_DirEntry_ds &e) { return KELPO_GetU32(e.chain); }

// Places a block and gives its new offset.
u32 Place(Layout &l, Block b) {
  u32 at = (u32)l.end;
  l.end += b.size;
  l.blocks.push_back(std::move(b));
  return at;
}

// A fragmented file (or fork): its fragments, then its table naming their
// new places.
void PlaceFragmented(KELPO_Context *ctx, Layout &l, int idx,
                     const char *full) {
  // Read from the cache record its path loads, or (no path names it) from
  // its table on disk; empty when it cannot be read.
  std::vector<kelpo_FragPlace> frags;
  if (kelpo_Refused(ctx, idx)) {
    // damaged: refused below
  } else if (KELPO_LocateFile(ctx, full) == idx) {
    KELPO_CacheFile *c = KELPO_GetCacheFragmented(ctx, full);
    if (c && c->frag && c->n_frag >= 1 && c->frag_bits >= 0 &&
        c->frag_bits <= 30) {
      u32 F = 1u << c->frag_bits;
      for (int i = 0; i < c->n_frag; i++) {
        const KELPO_FragSpan &f = c->frag[i];
        u64 start = (u64)i * F;
        u32 logical = start >= c->lsize ? 0 : (u32)std::min<u64>(F, c->lsize - start);
        frags.push_back({f.method, f.crc, logical, f.size, (u32)f.offs});
      }
    }
  } else if (kelpo_FragPlaces(ctx, idx, full, &frags) < 0) {
    frags.clear();
  }
  if (frags.empty()) {
    l.why = "a fragmented file cannot be read";
    return;
  }
  size_t len = frags.size() * 32;
  std::vector<byte> raw(len, 0);
  auto *ds = reinterpret_cast<KELPO_FragSpan_ds *>(raw.data());
  for (size_t i = 0; i < frags.size(); i++) {
    const kelpo_FragPlace &f = frags[i];
    u32 at = f.csize ? Place(l, Block{f.offs, f.csize, {}}) : 0;
    KELPO_SetU16(ds[i].method, f.method);
    KELPO_SetU32(ds[i].crc32, f.crc);
    KELPO_SetU32(ds[i].usize, f.usize);
    KELPO_SetU32(ds[i].csize, f.csize);
    KELPO_SetU64(ds[i].offset, at);
  }
  std::vector<byte> enc(2 * len);
  int n = QXZ2_EncodeStream(raw.data(), enc.data(), (int)len, (int)(2 * len));
  u16 method = 8;
  if (n <= 0 || (size_t)n > 2 * len) {  // kept stored rather than broken
    method = 0;
    enc = raw;
  } else {
    enc.resize((size_t)n);
  }
  KELPO_DirEntry_ds &e = l.table[idx];
  KELPO_SetU16(e.method, method);
  KELPO_SetU32(e.crc32, KELPO_CRC32(raw.data(), (int)len, 0xFFFFFFFFu));
  KELPO_SetU32(e.usize, (u32)len);
  KELPO_SetU32(e.csize, (u32)enc.size());
  u32 size = (u32)enc.size();
  KELPO_SetU64(e.offset, Place(l, Block{0, size, std::move(enc)}));
}

// Walks the chain from pos (full paths below `path`), marking what it
// reaches and placing every block.
void Walk(KELPO_Context *ctx, Layout &l, std::vector<char> &reached, u32 pos,
          const std::string &path, int depth) {
  for (int steps = 0; !l.why; steps++) {
    if (pos >= (u32)ctx->ents || reached[pos] || steps > ctx->ents ||
        depth > 128) {
      l.why = "a directory chain is damaged";
      return;
    }
    reached[pos] = 1;
    const KELPO_DirEntry_ds &e = ctx->root[pos];
    kelpo_NameText name = kelpo_EntryName(e);
    std::string full = path.empty() ? name.s : path + "/" + name.s;
    KELPO_DirEntry_ds &n = l.table[pos];
    u64 offs;
    u32 size;
    switch (kelpo_EntryKind(e)) {
      case kelpo_KindDir:
        if (KELPO_GetU32(e.crc32))
          Walk(ctx, l, reached, KELPO_GetU32(e.crc32), full, depth + 1);
        break;
      case kelpo_KindFrag:
        PlaceFragmented(ctx, l, (int)pos, full.c_str());
        break;
      case kelpo_KindPlain:
        if (kelpo_EntryBlock(e, &offs, &size))
          KELPO_SetU64(n.offset, Place(l, Block{(u32)offs, size, {}}));
        else
          KELPO_SetU64(n.offset, 0);
        break;
      default:  // inline contents, unnamed entries: no block
        break;
    }
    pos = Chain(e);
    if (pos == 0) return;
  }
}

// The new image's layout, or l.why.
Layout Plan(KELPO_Context *ctx) {
  Layout l;
  l.table.assign(ctx->root, ctx->root + ctx->ents);
  std::vector<char> reached((size_t)ctx->ents, 0);
  Walk(ctx, l, reached, 0, "", 0);
  for (int i = 0; i < ctx->ents; i++)
    if (!reached[i]) std::memset(&l.table[i], 0, 64);
  if (!l.why && l.end + (u64)ctx->ents * 64 > kLimit)
    l.why = "it would pass 2 GiB";
  return l;
}

// --- the new file ------------------------------------------------------------

// The new file, written in order through a buffer.
struct Writer {
  KELPO_Context *out;  // a bare context on the new file, for the seam
  std::vector<byte> buf;
  u64 at = 0;  // file offset of buf[0]

  int Flush() {
    if (buf.empty()) return 0;
    int rc = kelpo_ImageWrite(out, at, buf.data(), buf.size(),
                              "the compacted image");
    at += buf.size();
    buf.clear();
    return rc;
  }
  int Put(const void *data, size_t n) {
    const byte *p = static_cast<const byte *>(data);
    while (n) {
      size_t k = std::min(n, kChunk - buf.size());
      buf.insert(buf.end(), p, p + k);
      p += k;
      n -= k;
      if (buf.size() == kChunk && Flush() < 0) return -1;
    }
    return 0;
  }
  // n bytes of the old image at offs.
  int Copy(KELPO_Context *from, u32 offs, u32 n) {
    while (n) {
      size_t have = buf.size();
      size_t k = std::min<size_t>(n, kChunk - have);
      buf.resize(have + k);
      if (kelpo_CacheReadAt(from, offs, buf.data() + have, (u32)k) < 0)
        return -2;
      offs += (u32)k;
      n -= (u32)k;
      if (buf.size() == kChunk && Flush() < 0) return -1;
    }
    return 0;
  }
};

// Writes the whole new image. 0, -1 when a write failed, -2 when the old
// image could not be read.
int WriteImage(KELPO_Context *ctx, KELPO_Context *out, const Layout &l) {
  Writer w{out, {}, 0};
  w.buf.reserve(kChunk);
  byte head[64] = {};
  if (kelpo_CacheReadAt(ctx, 0, head, 64) < 0) return -2;
  KELPO_SetU32(head + 4, (u32)ctx->ents);
  KELPO_SetU64(head + 8, l.end);
  int rc = w.Put(head, 64);
  for (size_t i = 0; rc == 0 && i < l.blocks.size(); i++) {
    const Block &b = l.blocks[i];
    rc = b.data.empty() ? w.Copy(ctx, b.from, b.size)
                        : w.Put(b.data.data(), b.data.size());
  }
  if (rc == 0) rc = w.Put(l.table.data(), l.table.size() * 64);
  if (rc == 0) rc = w.Flush();
  return rc;
}

// The name of the new file: beside the image, hidden, derived from its name.
std::string TempPath(const std::string &image) {
  size_t cut = image.rfind('/');
  std::string dir = cut == std::string::npos ? "." : image.substr(0, cut + 1);
  std::string base = cut == std::string::npos ? image : image.substr(cut + 1);
  return dir + "." + base + ".compact";
}

// The new file, created (or a stale one from an interrupted run taken
// over) and locked, with the old image's permissions. Null with errno.
FILE *CreateTemp(const std::string &path, int old_fd) {
  struct stat st;
  mode_t mode = fstat(old_fd, &st) == 0 ? (st.st_mode & 07777) : 0644;
  int fd = kelpo_AboveStandard(
      open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd < 0) return nullptr;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ftruncate(fd, 0) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return nullptr;
  }
  if (fchmod(fd, mode) != 0) {
    // The old image's mode is a courtesy; the umask's is no harm.
  }
  FILE *f = fdopen(fd, "r+b");
  if (!f) {
    int err = errno;
    close(fd);
    errno = err;
    return nullptr;
  }
  std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

struct ContextFreer {
  void operator()(KELPO_Context *c) const {
    if (!c) return;
    c->fd = nullptr;  // the stream is not the bare context's
    kelpo_FreeContext(c);
  }
};

// The new file until it has replaced the image: removed (and closed) when
// it goes out of scope unless kept, so no failure leaves it behind.
struct TempFile {
  std::string path;
  FILE *f = nullptr;
  ~TempFile() {
    if (!f) return;
    unlink(path.c_str());
    std::fclose(f);
  }
};

int Fail(KELPO_Context *ctx, const char *why, int rc) {
  std::printf("%s: not compacted: %s\n", kelpo_ImageName(ctx), why);
  return rc;
}

int Compact(KELPO_Context **pctx, long long *before, long long *after) {
  KELPO_Context *ctx = *pctx;
  KELPO_Private *p = ctx->priv;
  if (!p || p->host_path.empty()) return Fail(ctx, "its place is unknown", -1);
  // A handle would be left on the old context's records.
  for (int i = 0; ctx->cachebuf && i < 1024; i++)
    if (ctx->cachebuf[i].nopen > 0) return Fail(ctx, "a file is open", -1);
  // Everything pending goes to the old image first: the new one is made
  // from what the old one holds.
  KELPO_ClearWriteError(ctx);
  if (KELPO_CommitImage(ctx) < 0) {
    const char *why = KELPO_WriteError(ctx);
    return Fail(ctx, why ? why : "cannot write image", -2);
  }
  struct stat st;
  if (fstat(fileno(ctx->fd), &st) != 0)
    return Fail(ctx, std::strerror(errno), -1);
  // The new file takes one name only: the image's other names would keep
  // the old file, which a second session could then open beside this one.
  if (st.st_nlink > 1) return Fail(ctx, "the image has other names", -1);
  Layout l = Plan(ctx);
  if (l.why) return Fail(ctx, l.why, -1);

  TempFile tmp;
  tmp.path = TempPath(p->host_path);
  tmp.f = CreateTemp(tmp.path, fileno(ctx->fd));
  if (!tmp.f) return Fail(ctx, std::strerror(errno), -2);
  {
    std::unique_ptr<KELPO_Context, ContextFreer> out(new KELPO_Context());
    out->fd = tmp.f;
    int rc = WriteImage(ctx, out.get(), l);
    if (rc == -2) return Fail(ctx, "the image cannot be read", -1);
    if (rc < 0) {
      const char *why = KELPO_WriteError(out.get());
      return Fail(ctx, why ? why : std::strerror(EIO), -2);
    }
  }
  if (kelpo_Sync(fileno(tmp.f), false) != 0)
    return Fail(ctx, std::strerror(errno), -2);
  KELPO_Context *next = kelpo_OpenImageStream(tmp.f, kelpo_ImageName(ctx),
                                              p->host_path.c_str());
  if (!next) return Fail(ctx, "the new image does not open", -1);
  // The new file goes, and its context with it; removed while still locked.
  auto drop = [&](const char *why, int rc) {
    tmp.f = nullptr;  // closed with its context, after the unlink
    unlink(tmp.path.c_str());
    std::fclose(next->fd);
    next->fd = nullptr;
    kelpo_FreeContext(next);
    return Fail(ctx, why, rc);
  };
  // The rename replaces whatever the name leads to by now: an image moved
  // away since it was opened would put the new file over another one,
  // perhaps an image that another session has open.
  struct stat named;
  if (stat(p->host_path.c_str(), &named) != 0 || named.st_dev != st.st_dev ||
      named.st_ino != st.st_ino)
    return drop("the image was moved or replaced", -1);
  if (std::rename(tmp.path.c_str(), p->host_path.c_str()) != 0)
    return drop(std::strerror(errno), -2);
  tmp.f = nullptr;  // it is the image now
  // From here on nothing may fail, nor throw: the old context would go on
  // writing to a file that no name leads to any more.
  if (kelpo_SyncDirOf(p->host_path.c_str()) != 0)
    std::printf("%s: the directory cannot be synced: %s\n",
                kelpo_ImageName(ctx), std::strerror(errno));
  long long was = (long long)st.st_size;
  long long now = (long long)(l.end + (u64)ctx->ents * 64);
  std::printf("Compacted %s: %lld -> %lld bytes\n", kelpo_ImageName(ctx), was,
              now);
  if (before) *before = was;
  if (after) *after = now;
  // The old image is replaced and was committed: nothing is left to write.
  std::fclose(ctx->fd);
  ctx->fd = nullptr;
  kelpo_FreeContext(ctx);
  *pctx = next;
  return 0;
}

}  // namespace

int KELPO_CompactImage(KELPO_Context **pctx, long long *before,
                       long long *after) {
  if (!pctx || !*pctx || !(*pctx)->root || !(*pctx)->fd) return -1;
  KELPO_Context *ctx = *pctx;
  if (ctx->broken) {
    KELPO_CommitRoot(ctx);  // says why nothing is written
    return -1;
  }
  try {
    return Compact(pctx, before, after);
  } catch (...) {
    return Fail(ctx, "out of memory", -1);
  }
}
