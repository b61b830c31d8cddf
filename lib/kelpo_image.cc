// kelpo_image: an image's life (create, open, commit, close), the free
// entries of its root table, and the directory tree kept in that table.
//
//   offset 0    "KELP" | ents u32 | offs u64 | 48 reserved bytes
//   offs        ents x 64-byte entries: name[32] chain date_time flags
//               method crc32 usize csize offset
//
// The table is held whole in ctx->root and is the only copy that changes
// while the image is open; links between entries are indexes (growing the
// table moves it), 0 meaning none, entry 0 the unnamed head of the root
// chain. Every unit takes an entry's kind from kelpo_EntryKind (directory
// before fragmented before inline), so the links the open checks are the
// links any later walk follows. Opening refuses an image unless every chain
// and first-child link reachable from entry 0 stays inside the table, meets
// each entry once, and forms full paths of at most 255 bytes, and unless
// its blocks (fragments included), the table and the header area each take
// a span of their own: inside the file, without overlap or shared start;
// so every walk below ends, and no block the open accepted can be placed
// over another. An entry with nothing stored owns nothing: its offset is
// cleared. A fragmented file whose table is damaged in itself is reported,
// owns its table's span only, and is refused when read
// (KELPO_Private::refused). An entry linked into a chain without a name (a
// damaged image has them; deleting the root chain's named head leaves one)
// is pinned, never handed out as free: linking it again would cut its
// chain off or join two chains. A commit writes the table in one piece
// (moved by best fit when it no longer fits where it is) and the header
// last, so an interrupted commit leaves the old header naming a whole
// table. Nothing is written once ctx->broken is set.
//
// Speed-ups (kept in KELPO_Private::table, see kelpo_index.h), none of
// which changes a result or a byte written. A directory index answers "the
// first entry of this chain with this name" and "the last entry of this
// chain" without walking, and a bitmap of unnamed entries serves the
// free-entry scan; both follow every change made here to names and links,
// and a check that finds them out of step (or an operation they do not
// follow, such as cutting a directory's subtree loose) drops them, to be
// rebuilt from the table when next wanted. A copy of the table as the image
// holds it, and the list of entries handed out or written since, let a
// commit that leaves the table where it is at its size write only the
// entries that differ from the image's; the header, unchanged then, follows
// them as before. With KELPO_Private::reference set, the plain walks, the
// plain scan and whole-table commits are used.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "kelpo_internal.h"

namespace {

// ---------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------

using EntryName = kelpo_NameText;
EntryName NameOf(const KELPO_DirEntry_ds &e) { return kelpo_EntryName(e); }

bool NameEq(const KELPO_DirEntry_ds &e, const char *comp) {
  return kelpo_stricmp(NameOf(e).s, comp) == 0;
}

u16 Flags(const KELPO_DirEntry_ds &e) { return KELPO_GetU16(e.flags); }
bool IsDir(const KELPO_DirEntry_ds &e) {
  return kelpo_EntryKind(e) == kelpo_KindDir;
}
u32 Chain(const KELPO_DirEntry_ds &e) { return KELPO_GetU32(e.chain); }
u32 FirstChild(const KELPO_DirEntry_ds &e) { return KELPO_GetU32(e.crc32); }
u32 BlockOffs(const KELPO_DirEntry_ds &e) {
  return (u32)KELPO_GetU64(e.offset);
}

bool InTable(const KELPO_Context *ctx, u32 i) {
  return ctx->root && i < (u32)ctx->ents;
}

bool Pinned(const KELPO_Context *ctx, u32 i) {
  const KELPO_Private *p = ctx->priv;
  return p && i < p->pinned.size() && p->pinned[i];
}

bool NamedOnDisk(const KELPO_Context *ctx, u32 i);

// Free: unnamed and in no chain, in memory and in the image.
bool IsFree(const KELPO_Context *ctx, u32 i) {
  return !ctx->root[i].name[0] && !Pinned(ctx, i) && !NamedOnDisk(ctx, i);
}

// Entry i stays linked without a name. Should the record not grow, writes
// are refused: handing the entry out later would damage the image.
void Pin(KELPO_Context *ctx, u32 i) {
  KELPO_Private *p = kelpo_Priv(ctx);
  try {
    if (!p) throw std::bad_alloc();
    if (i >= p->pinned.size())
      p->pinned.resize(std::max<size_t>((size_t)i + 1, (size_t)ctx->ents), 0);
    p->pinned[i] = 1;
  } catch (...) {
    std::printf("%s: out of memory\n", kelpo_ImageName(ctx));
    ctx->broken = 1;
    if (p) p->no_memory = true;
  }
}

void Unpin(KELPO_Context *ctx, u32 i) {
  if (Pinned(ctx, i)) ctx->priv->pinned[i] = 0;
}

// Only the span registered for this block (same start and length) is let
// go, and only once the image no longer names it.
void ReleaseBlock(KELPO_Context *ctx, int i) {
  u64 offs;
  u32 size;
  // The block its kind owns, as every unit decides it (a fragmented entry
  // flagged inline too still owns its table); the open kept every accepted
  // offset below 2^31.
  if (kelpo_EntryBlock(ctx->root[i], &offs, &size))
    kelpo_Release(ctx, (u32)offs, size);
}

// An empty plain file: name, chain and date_time stay.
void ClearContents(KELPO_DirEntry_ds &e) {
  std::memset(e.flags, 0, 2);
  std::memset(e.method, 0, 2);
  std::memset(e.crc32, 0, 4);
  std::memset(e.usize, 0, 4);
  std::memset(e.csize, 0, 4);
  std::memset(e.offset, 0, 8);
}

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

void Damaged(const char *image, const char *reason) {
  std::printf("%s: damaged image: %s\n", image, reason);
}

int WriteFailed(KELPO_Context *ctx) {
  const char *why = KELPO_WriteError(ctx);
  std::printf("%s: cannot write image: %s\n", kelpo_ImageName(ctx),
              why ? why : std::strerror(EIO));
  return -1;
}

int Refused(KELPO_Context *ctx) {
  std::printf("%s: image is damaged; nothing written\n", kelpo_ImageName(ctx));
  return -1;
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

const char *SkipSlashes(const char *s) {
  while (*s == '/') s++;
  return s;
}

// Length of the path as it would be stored (components shortened, joined
// by one "/"), or -1 when a component is over 255 bytes or empty. A ":"
// ends a component without being skipped, so the component after it is
// empty: such a path names nothing and cannot be created.
int StoredPathLen(const char *s) {
  char comp[32];
  long len = 0;
  s = SkipSlashes(s);
  while (*s) {
    const char *e = KELPO_ParseName(s, comp);
    if (!e || !comp[0]) return -1;
    len += (len ? 1 : 0) + (long)std::strlen(comp);
    if (len > INT_MAX / 2) len = INT_MAX / 2;
    s = SkipSlashes(e);
  }
  return (int)len;
}

// Every walk of a chain takes at most ents steps; only a table changed
// behind the library's back could need more.
bool StepOk(const KELPO_Context *ctx, int *steps) {
  return ++*steps <= ctx->ents;
}

// The same for a walk that ends on it: a chain that would take more loops,
// said in one line.
bool Step(KELPO_Context *ctx, int *steps) {
  if (StepOk(ctx, steps)) return true;
  std::printf("%s: Chain loop\n", kelpo_ImageName(ctx));
  return false;
}

// ---------------------------------------------------------------------------
// The directory index and the free-entry bitmap
// ---------------------------------------------------------------------------

using Index = kelpo_TableIndex;
constexpr u32 kNone = kelpo_TableIndex::kNone;
constexpr int kUnknown = -2;  // the index cannot say: walk

// The indexes of ctx, or null when only the plain algorithms are to run
// (reference mode, which also drops what was kept).
Index *Tables(KELPO_Context *ctx) {
  KELPO_Private *p = kelpo_Priv(ctx);
  if (!p) return nullptr;
  if (p->reference) {
    p->table.ok = false;
    p->table.touched_ok = false;
    return nullptr;
  }
  return &p->table;
}

// The directory index when it is in step, else null; never builds.
Index *Live(KELPO_Context *ctx) {
  KELPO_Private *p = ctx->priv;
  return p && !p->reference && p->table.ok ? &p->table : nullptr;
}

void Stale(KELPO_Context *ctx) {
  if (ctx->priv) ctx->priv->table.ok = false;
}

// Names a path component can equal: a component holds no "/" or ":" and
// at most 31 bytes.
bool Indexable(const char *name) {
  if (!name[0] || std::strlen(name) > 31) return false;
  return !std::strpbrk(name, "/:");
}

// The chain id (4 bytes) and the name folded as kelpo_stricmp folds it, so
// equal keys are exactly the names it finds equal.
void MakeKey(std::string &k, u32 id, const char *name) {
  k.assign(reinterpret_cast<const char *>(&id), 4);
  for (const char *s = name; *s; s++)
    k += (*s >= 'A' && *s <= 'Z') ? (char)(*s + 32) : *s;
}

void SetFree(Index &ix, u32 i, bool free) {
  if (i / 64 >= ix.freebits.size()) return;
  unsigned long long bit = 1ull << (i % 64);
  if (free)
    ix.freebits[i / 64] |= bit;
  else
    ix.freebits[i / 64] &= ~bit;
}

bool BuildFail(Index &ix) {
  ix.ok = false;
  ix.names.clear();
  return false;
}

// The index has now seen entry i as it is.
void Sync(KELPO_Context *ctx, long i) {
  KELPO_Private *p = ctx->priv;
  if (!p || !p->table.ok || i < 0 || (size_t)i >= p->table.seen.size()) return;
  std::memcpy(p->table.seen[i].name, ctx->root[i].name, 32);
  std::memcpy(p->table.seen[i].chain, ctx->root[i].chain, 4);
}

// False when an entry handed out since the last check was renamed or
// relinked by its caller.
bool HandedUnchanged(KELPO_Context *ctx, Index &ix) {
  bool same = true;
  for (u32 i : ix.handed) {
    if (i >= ix.seen.size() || i >= (u32)ctx->ents) continue;
    const KELPO_DirEntry_ds &e = ctx->root[i];
    if (std::memcmp(ix.seen[i].name, e.name, 32) != 0 ||
        std::memcmp(ix.seen[i].chain, e.chain, 4) != 0)
      same = false;
  }
  ix.handed.clear();
  return same;
}

// Walks every chain from entry 0 in chain order. False (no index) when a
// link leaves the table or an entry is met twice: the walks then decide.
bool Build(KELPO_Context *ctx, Index &ix) {
  ix.ok = false;
  ix.dups = false;
  try {
    u32 n = (u32)ctx->ents;
    ix.names.clear();
    ix.names.reserve(n);
    ix.head.assign(n, kNone);
    ix.tail.assign((size_t)n + 1, kNone);
    ix.linked.assign(n, 0);
    ix.freebits.assign((n + 63) / 64, 0);
    ix.seen.resize(n);
    ix.handed.clear();
    for (u32 i = 0; i < n; i++) {
      // Deleted entries the image still names get their bit too: the scan
      // passes over them until a commit has written them unnamed.
      if (i && !ctx->root[i].name[0] && !Pinned(ctx, i)) SetFree(ix, i, true);
      std::memcpy(ix.seen[i].name, ctx->root[i].name, 32);
      std::memcpy(ix.seen[i].chain, ctx->root[i].chain, 4);
    }
    std::vector<std::pair<u32, u32>> todo{{0, 0}};  // (chain id, first entry)
    while (!todo.empty()) {
      auto [id, i] = todo.back();
      todo.pop_back();
      for (;;) {
        if (i >= n || ix.linked[i]) return BuildFail(ix);
        ix.linked[i] = 1;
        const KELPO_DirEntry_ds &e = ctx->root[i];
        EntryName nm = NameOf(e);
        if (Indexable(nm.s)) {
          MakeKey(ix.key, id, nm.s);
          if (!ix.names.emplace(ix.key, i).second) ix.dups = true;  // first stays
        }
        if (IsDir(e)) {
          ix.head[i] = FirstChild(e);
          if (FirstChild(e)) todo.push_back({i + 1, FirstChild(e)});
        }
        u32 next = Chain(e);
        if (next == 0) {
          ix.tail[id] = i;
          break;
        }
        i = next;
      }
    }
  } catch (...) {
    return BuildFail(ix);
  }
  ix.ok = true;
  return true;
}

// The indexes, the directory index built when it is not in step; null for
// the plain algorithms.
Index *Ready(KELPO_Context *ctx) {
  Index *ix = Tables(ctx);
  if (!ix || !ctx->root) return nullptr;
  if (ix->ok && !HandedUnchanged(ctx, *ix)) ix->ok = false;
  return ix->ok || Build(ctx, *ix) ? ix : nullptr;
}

// The first entry of chain id named comp: >= 0, -1 for none, or kUnknown.
// A hit whose name no longer matches shows the index out of step.
int Lookup(KELPO_Context *ctx, Index *ix, u32 id, const char *comp) {
  if (!ix || !ix->ok || id == kNone) return kUnknown;
  try {
    MakeKey(ix->key, id, comp);
    auto it = ix->names.find(ix->key);
    if (it == ix->names.end()) return -1;
    u32 c = it->second;
    if (InTable(ctx, c) && NameEq(ctx->root[c], comp)) return (int)c;
  } catch (...) {
  }
  ix->ok = false;
  return kUnknown;
}

// The chain id below directory entry d with first child fc, kNone when the
// index does not know it as that.
u32 ChildId(Index *ix, u32 d, u32 fc) {
  if (!ix || !ix->ok) return kNone;
  if (d < ix->head.size() && ix->head[d] == fc) return d + 1;
  ix->ok = false;
  return kNone;
}

// The last entry of chain id (first entry pos), or kUnknown. The kept tail
// may lag behind forks inserted after it; it is followed to the end.
int TailOf(KELPO_Context *ctx, Index *ix, u32 id, u32 pos) {
  if (!ix || !ix->ok || id == kNone || id >= ix->tail.size()) return kUnknown;
  u32 t = ix->tail[id] == kNone ? pos : ix->tail[id];
  for (int steps = 0;;) {
    if (!InTable(ctx, t) || !StepOk(ctx, &steps)) {
      ix->ok = false;
      return kUnknown;
    }
    u32 next = Chain(ctx->root[t]);
    if (next == 0) break;
    t = next;
  }
  ix->tail[id] = t;
  return (int)t;
}

// Entry x, handed out as free, is about to be linked into a chain; if the
// index has it in one already (a crafted chain through an unnamed entry),
// linking it changes more than the index follows.
void NoteLinking(KELPO_Context *ctx, int x) {
  Index *ix = Live(ctx);
  if (ix && (size_t)x < ix->linked.size() && ix->linked[x]) ix->ok = false;
}

// Entry j, named comp, now ends chain id after entry i (or took its
// reserved first slot, i).
void NoteCreated(KELPO_Context *ctx, u32 id, int i, int j, const char *comp,
                 bool dir) {
  Index *ix = Live(ctx);
  if (!ix) return;
  Sync(ctx, i);
  Sync(ctx, j);
  if (id == kNone || id >= ix->tail.size() || (size_t)j >= ix->linked.size()) {
    ix->ok = false;
    return;
  }
  try {
    MakeKey(ix->key, id, comp);
    if (!ix->names.emplace(ix->key, (u32)j).second) ix->ok = false;
  } catch (...) {
    ix->ok = false;
  }
  ix->linked[j] = 1;
  ix->tail[id] = (u32)j;
  SetFree(*ix, (u32)j, false);
  if (dir) {
    ix->head[j] = 0;
    ix->tail[(size_t)j + 1] = kNone;
  }
}

// Entry k is now the only entry below directory j.
void NoteReserved(KELPO_Context *ctx, int j, int k) {
  Index *ix = Live(ctx);
  if (!ix) return;
  if ((size_t)j >= ix->head.size() || (size_t)k >= ix->linked.size()) {
    ix->ok = false;
    return;
  }
  ix->head[j] = (u32)k;
  ix->tail[(size_t)j + 1] = (u32)k;
  ix->linked[k] = 1;
  Sync(ctx, k);
}

// Entry i of the chain at pos (below up, -1 for the root), preceded by
// prev (-1 at the head), is about to be unlinked.
void NoteUnlink(KELPO_Context *ctx, int pos, int up, int i, int prev) {
  Index *ix = Live(ctx);
  if (!ix) return;
  const KELPO_DirEntry_ds &e = ctx->root[i];
  u32 id = kNone;
  if (up < 0 && pos == 0) id = 0;
  if (up >= 0 && (size_t)up < ix->head.size() && ix->head[up] == (u32)pos)
    id = (u32)up + 1;
  // A directory with entries below it leaves them behind, unreachable.
  if (id == kNone || ix->dups || (IsDir(e) && FirstChild(e) != 0) ||
      (size_t)i >= ix->linked.size()) {
    ix->ok = false;
    return;
  }
  EntryName nm = NameOf(e);
  if (Indexable(nm.s)) {
    try {
      MakeKey(ix->key, id, nm.s);
      auto it = ix->names.find(ix->key);
      if (it != ix->names.end() && it->second == (u32)i) ix->names.erase(it);
    } catch (...) {
      ix->ok = false;
      return;
    }
  }
  if (IsDir(e)) {
    ix->head[i] = kNone;
    ix->tail[(size_t)i + 1] = kNone;
  }
  if (prev < 0 && up < 0) return;  // the root chain's head stays, pinned
  if (prev >= 0) {
    if (ix->tail[id] == (u32)i) ix->tail[id] = (u32)prev;
  } else {
    ix->head[up] = Chain(e);
    if (ix->tail[id] == (u32)i) ix->tail[id] = kNone;
  }
  ix->linked[i] = 0;
  SetFree(*ix, (u32)i, true);
}

// Entry a now follows its file in the file's chain.
void NoteFork(KELPO_Context *ctx, int a) {
  Index *ix = Live(ctx);
  if (!ix) return;
  if ((size_t)a >= ix->linked.size()) {
    ix->ok = false;
    return;
  }
  ix->linked[a] = 1;
  SetFree(*ix, (u32)a, false);
}

// The table grew from old entries to ctx->ents, all new ones free.
void NoteGrown(KELPO_Context *ctx, int old) {
  Index *ix = Live(ctx);
  if (!ix) return;
  try {
    size_t n = (size_t)ctx->ents;
    ix->head.resize(n, kNone);
    ix->tail.resize(n + 1, kNone);
    ix->linked.resize(n, 0);
    ix->seen.resize(n, kelpo_TableIndex::Seen{});
    ix->freebits.resize((n + 63) / 64, 0);
    for (size_t i = (size_t)old; i < n; i++) SetFree(*ix, (u32)i, true);
  } catch (...) {
    ix->ok = false;
  }
}

// The first unnamed entry of [from, to) by the bitmap, each hit checked
// against the table.
int ScanFree(KELPO_Context *ctx, Index &ix, int from, int to) {
  for (int i = from; i < to;) {
    unsigned long long w = ix.freebits[(size_t)i / 64] >> (i % 64);
    if (!w) {
      i = (i / 64 + 1) * 64;
      continue;
    }
    i += __builtin_ctzll(w);
    if (i >= to) break;
    if (IsFree(ctx, (u32)i)) return i;
    // Deleted but not yet committed: free again after the next commit.
    if (ctx->root[i].name[0] || Pinned(ctx, (u32)i)) SetFree(ix, (u32)i, false);
    i++;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// The table as the image holds it
// ---------------------------------------------------------------------------

// Entry i may now differ from the image's copy: handed out to a caller that
// may write it, or written here.
void Touch(KELPO_Context *ctx, long i) {
  KELPO_Private *p = ctx->priv;
  if (!p || i < 0) return;
  Index &ix = p->table;
  if (ix.ok) {
    try {
      ix.handed.push_back((u32)i);
    } catch (...) {
      ix.ok = false;
    }
  }
  if (!ix.touched_ok) return;
  try {
    // A grown table's entries count too, whether or not a commit has
    // written the growth yet.
    if ((size_t)i >= ix.touched_bit.size())
      ix.touched_bit.resize(std::max<size_t>((size_t)i + 1, (size_t)ctx->ents), 0);
    if (ix.touched_bit[i]) return;
    ix.touched.push_back((u32)i);
    ix.touched_bit[i] = 1;
  } catch (...) {
    ix.touched_ok = false;  // every entry is compared instead
  }
}

// The image now holds the whole table at ctx->offs and a header naming it.
// False when the copy cannot be kept (no memory): nothing may be written
// then, as the write order depends on it.
bool Remember(KELPO_Context *ctx) {
  KELPO_Private *p = kelpo_Priv(ctx);
  if (!p) return false;
  p->disk_known = false;
  try {
    p->disk.assign(ctx->root, ctx->root + ctx->ents);
  } catch (...) {
    return false;
  }
  p->disk_ents = (u32)ctx->ents;
  p->disk_offs = (u32)ctx->offs;
  p->disk_known = true;
  Index &ix = p->table;
  ix.touched_ok = false;
  ix.touched.clear();
  if (p->reference) return true;
  try {
    ix.touched_bit.assign((size_t)ctx->ents, 0);
    ix.touched_ok = true;
  } catch (...) {
  }
  return true;
}

// Named in the image's copy of the table: a deleted entry stays taken
// until a commit has written it unnamed, so no commit links an entry into
// a new place while the image still has it in its old one.
bool NamedOnDisk(const KELPO_Context *ctx, u32 i) {
  const KELPO_Private *p = ctx->priv;
  return p && i < p->disk.size() && p->disk[i].name[0];
}

}  // namespace

// ---------------------------------------------------------------------------
// Creating and opening
// ---------------------------------------------------------------------------

// The lock is the file's, not the name's: a compaction that renamed its new
// image over the name between this open and this lock, and then closed the
// old file, would leave the lock on a file that no name reaches, and all
// written there lost. The name is opened anew until the file locked is the
// one it names; a name that keeps changing counts as in use. The open never
// waits (a terminal or a serial line in the image's place would).
namespace {
int OpenLocked(const char *name, int flags) {
  for (int tries = 0; tries < 16; tries++) {
    int fd = kelpo_AboveStandard(
        open(name, flags | O_CLOEXEC | O_NONBLOCK, 0666));
    if (fd < 0) return -1;
    fcntl(fd, F_SETFL, 0);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      close(fd);
      errno = err;
      return -1;
    }
    struct stat held, named;
    if (fstat(fd, &held) != 0 ||
        (stat(name, &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino))
      return fd;
    close(fd);
  }
  errno = EWOULDBLOCK;
  return -1;
}
}  // namespace

// The blank image replaces what the file held, under the lock, so an image
// that another context has open is never cut short; it is synced, as it
// replaces a whole file, and so is its directory.
int KELPO_CreateImage(const char *name) {
  if (!name) return -1;
  KELPO_Header_ds hdr;
  std::memcpy(hdr.magic, "KELP", 4);
  KELPO_SetU32(hdr.ents, 63);
  KELPO_SetU64(hdr.offs, 64);
  struct stat was;
  bool made = lstat(name, &was) != 0;
  int fd = OpenLocked(name, O_RDWR | O_CREAT);
  if (fd < 0) {
    if (errno != EWOULDBLOCK)
      std::printf("%s: cannot create image\n", kelpo_Shown(name).c_str());
    return -1;
  }
  byte blank[4096] = {};
  std::memcpy(blank, &hdr, sizeof hdr);
  bool ok = ftruncate(fd, 0) == 0;
  for (size_t at = 0; ok && at < sizeof blank;) {
    ssize_t n = pwrite(fd, blank + at, sizeof blank - at, (off_t)at);
    if (n <= 0) ok = false;
    else at += (size_t)n;
  }
  ok = ok && kelpo_Sync(fd, false) == 0;
  ok = close(fd) == 0 && ok;
  // A file made here is reached through a new name in its directory:
  // without that on disk the whole image could vanish. A directory that
  // cannot be read cannot be synced, which is no failure of the image.
  if (ok && made && kelpo_SyncDirOf(name) != 0 && errno != EACCES) ok = false;
  if (!ok) {
    std::printf("%s: cannot write image\n", kelpo_Shown(name).c_str());
    return -1;
  }
  return 0;
}

namespace {

struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};
struct ContextFreer {
  void operator()(KELPO_Context *c) const { kelpo_FreeContext(c); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;
using ContextPtr = std::unique_ptr<KELPO_Context, ContextFreer>;

// Reads the header and the root table into ctx. Returns null with the
// reason, or "" when the file is not an image at all (nothing is said).
const char *LoadTable(KELPO_Context *ctx, FILE *fd) {
  KELPO_Header_ds hdr;
  std::memset(&hdr, 0, sizeof hdr);
  size_t n = std::fread(&hdr, 1, sizeof hdr, fd);
  if (std::memcmp(hdr.magic, "KELP", n < 4 ? n : 4) != 0) return "";
  if (n < sizeof hdr) return "the header is truncated";
  if (std::fseek(fd, 0, SEEK_END) != 0) return "its length cannot be read";
  long flen = std::ftell(fd);
  if (flen < 0) return "its length cannot be read";

  u32 ents = KELPO_GetU32(hdr.ents);
  u64 offs = KELPO_GetU64(hdr.offs);
  if (ents == 0) return "the root table has no entries";
  if (ents > INT_MAX / 64) return "the root table is too large";
  u64 len = (u64)ents * 64;
  if (offs < 64) return "the root table overlaps the header";
  if (offs >= (u64)flen) return "the root table lies beyond the end";
  if (offs + len > (u64)flen) return "the root table is truncated";
  if (offs + len > (u64)INT_MAX) return "the root table lies beyond 2 GiB";

  ctx->fd = fd;
  ctx->ents = (int)ents;
  ctx->ients = (int)ents;
  ctx->offs = (int)offs;
  // Every block ends below 2 GiB, so a longer file is as long as needed;
  // cut to 32 bits, a file of 4 GiB and more would seem short.
  ctx->eof = (u32)std::min<long>(flen, 0xFFFFFFFFL);
  ctx->root = (KELPO_DirEntry_ds *)std::malloc(len);
  if (!ctx->root) {  // no damage of the image: said as memory
    std::printf("%s: out of memory\n", kelpo_ImageName(ctx));
    errno = ENOMEM;
    return "";
  }
  if (std::fseek(fd, (long)offs, SEEK_SET) != 0 ||
      std::fread(ctx->root, 1, len, fd) != len)
    return "the root table is truncated";
  return nullptr;
}

// The context of the image on the locked stream fd, which it takes over;
// null (fd left open) when the image is refused. shown: the name as
// messages quote it.
KELPO_Context *OpenStream(FILE *fd, const std::string &shown,
                          const std::string &host_path) {
  const char *name = shown.c_str();
  // Every read and write of the image is a whole block, entry run or
  // header, and each write is flushed at once anyway: a stdio buffer only
  // adds a read of the surrounding block before each write after a seek.
  std::setvbuf(fd, nullptr, _IONBF, 0);
  std::rewind(fd);
  ContextPtr ctx(new (std::nothrow) KELPO_Context());
  if (!ctx || !kelpo_Priv(ctx.get())) {
    std::printf("%s: out of memory\n", name);
    errno = ENOMEM;
    return nullptr;
  }
  kelpo_Priv(ctx.get())->image_name = shown;
  kelpo_Priv(ctx.get())->host_path = host_path;
  if (const char *why = LoadTable(ctx.get(), fd)) {
    if (*why) Damaged(kelpo_ImageName(ctx.get()), why);
    ctx->fd = nullptr;
    return nullptr;
  }
  KELPO_Context *c = ctx.get();
  if (!Remember(c)) {
    std::printf("%s: out of memory\n", name);
    errno = ENOMEM;
    c->fd = nullptr;
    return nullptr;
  }
  KELPO_InsertSpan(c, 0, 64, "$head");
  KELPO_InsertSpan(c, (u64)c->offs, (u32)c->ents * 64, "$root");
  KELPO_Private *p = kelpo_Priv(c);
  p->opening = true;
  p->damage = nullptr;
  int rc = c->broken ? -1 : KELPO_ProcessDir_R(c, 0, "");
  p->opening = false;
  // Best fit visits every span and checks each ends before the next one
  // starts; a leaf of its own is given without that check.
  if (rc == 0) KELPO_FindMinSpan(c, 1);
  if (rc < 0 || c->broken) {
    if (p->no_memory)
      errno = ENOMEM;  // said already; the image is not damaged
    else if (c->broken)
      Damaged(kelpo_ImageName(c), "blocks overlap");
    c->fd = nullptr;
    return nullptr;
  }
  return ctx.release();
}

// Where the image lives, so it can be replaced whole later (after "lcd"
// too): its real path, or the name made absolute when that cannot be had.
std::string HostPath(const char *name) {
  // Held so that running out of memory for the copy does not leak it.
  std::unique_ptr<char, decltype(&std::free)> real(realpath(name, nullptr),
                                                   &std::free);
  if (real) return std::string(real.get());
  if (name[0] == '/') return name;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return name;
  return std::string(cwd) + "/" + name;
}

KELPO_Context *OpenImage(const char *name) {
  // One context per image: a second one, in this process or another,
  // would write over what the first has placed. Taken before anything is
  // read, held until the stream is closed.
  int locked = OpenLocked(name, O_RDWR);
  if (locked < 0) return nullptr;
  // Only a file or a disk can hold an image: reading a FIFO, a socket or a
  // terminal would wait for another process.
  struct stat st;
  if (fstat(locked, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    close(locked);
    errno = ENODEV;
    return nullptr;
  }
  FilePtr fd(fdopen(locked, "r+b"));
  if (!fd) {
    int err = errno;
    close(locked);
    errno = err;
    return nullptr;
  }
  // Messages show the name escaped, as every name they quote.
  KELPO_Context *ctx = OpenStream(fd.get(), kelpo_Shown(name), HostPath(name));
  if (ctx) fd.release();
  return ctx;
}

// The open leaves entry i owning nothing it did not register: the loaders
// refuse it while its fields stand.
void Refuse(KELPO_Context *ctx, KELPO_Private *p, u32 i) {
  p->refused[i] = ctx->root[i];
}

// One entry met by the walk, taken by its kind as every unit takes it:
// registers its block (and a fragmented file's fragments), or walks its
// children. A block that cannot take a span of its own refuses the image:
// one past the end of the file would be met by the image's own growth, one
// overlapping another by that file's rewriting, and one out of any image's
// reach names a start that a later block may take, which deleting or
// resetting the entry would then release.
int ProcessEntry(KELPO_Context *ctx, KELPO_Private *p, u32 i,
                 const char *path) {
  KELPO_DirEntry_ds &e = ctx->root[i];
  kelpo_Kind kind = kelpo_EntryKind(e);
  if (kind == kelpo_KindNone) {
    p->pinned[i] = 1;  // linked, so not free
    return 0;
  }
  EntryName nm = NameOf(e);
  char full[256];
  int n = path[0] ? std::snprintf(full, sizeof full, "%s/%s", path, nm.s)
                  : std::snprintf(full, sizeof full, "%s", nm.s);
  if (n < 0 || n >= (int)sizeof full) {
    Damaged(kelpo_ImageName(ctx), "a path is longer than 255 bytes");
    return -1;
  }
  if (kind == kelpo_KindInline) return 0;
  if (kind == kelpo_KindDir) {
    u32 k = FirstChild(e);
    return k ? KELPO_ProcessDir_R(ctx, (int)k, full) : 0;
  }
  bool frag = kind == kelpo_KindFrag;
  if (frag) std::printf("Process Frag %s\n", kelpo_Shown(full).c_str());
  u64 offs;
  u32 size;
  if (kelpo_EntryBlock(e, &offs, &size)) {
    kelpo_BlockCheck c = kelpo_RegisterSpan(ctx, offs, size, p->Label(nm.s));
    if (c != kelpo_BlockOk) {
      Damaged(kelpo_ImageName(ctx), kelpo_BlockReason(c));
      return -1;
    }
  } else if (KELPO_GetU64(e.offset) != 0) {
    // Nothing stored names no block, whatever the offset says; cleared, so
    // no later release frees the span another block holds there.
    std::memset(e.offset, 0, sizeof e.offset);
  }
  if (frag && kelpo_OpenFragmented(ctx, (int)i, full) < 0) {
    if (p->damage) {
      Damaged(kelpo_ImageName(ctx), p->damage);
      return -1;
    }
    if (p->no_memory) return -1;  // said; the open is refused
    std::printf("Fail Process Frag %s\n", kelpo_Shown(full).c_str());
    Refuse(ctx, p, i);
  }
  return ctx->broken ? -1 : 0;
}

int WalkChain(KELPO_Context *ctx, KELPO_Private *p, int pos,
              const char *path) {
  for (u32 i = (u32)pos;;) {
    if (!InTable(ctx, i)) {
      Damaged(kelpo_ImageName(ctx), "a link leads past the root table");
      return -1;
    }
    if (p->walk_seen[i]) {
      Damaged(kelpo_ImageName(ctx), "a directory chain loops");
      return -1;
    }
    p->walk_seen[i] = 1;
    if (ProcessEntry(ctx, p, i, path) < 0) return -1;
    i = Chain(ctx->root[i]);
    if (i == 0) return 0;
  }
}

}  // namespace

KELPO_Context *KELPO_OpenImage(const char *name) {
  if (!name) return nullptr;
  try {
    return OpenImage(name);
  } catch (...) {  // bad_alloc from a label or the walk bitmap
    std::printf("%s: out of memory\n", kelpo_Shown(name).c_str());
    errno = ENOMEM;
    return nullptr;
  }
}

KELPO_Context *kelpo_OpenImageStream(FILE *fd, const char *shown,
                                     const char *host_path) {
  if (!fd || !shown || !host_path) return nullptr;
  try {
    return OpenStream(fd, shown, host_path);
  } catch (...) {
    std::printf("%s: out of memory\n", shown);
    errno = ENOMEM;
    return nullptr;
  }
}

// The outermost call owns the bitmap of entries met, so a loop or a chain
// joining another is found whichever link closes it.
int KELPO_ProcessDir_R(KELPO_Context *ctx, int pos, const char *path) {
  if (!ctx || !ctx->root || !path) return -1;
  KELPO_Private *p = kelpo_Priv(ctx);
  if (!p) return -1;
  try {
    bool outer = p->walk_depth == 0;
    if (outer) p->walk_seen.assign((size_t)ctx->ents, 0);
    if (p->pinned.size() < (size_t)ctx->ents)
      p->pinned.resize((size_t)ctx->ents, 0);
    p->walk_depth++;
    int rc = WalkChain(ctx, p, pos, path);
    p->walk_depth--;
    if (outer) std::vector<unsigned char>().swap(p->walk_seen);
    return rc;
  } catch (...) {
    p->walk_depth = 0;
    std::vector<unsigned char>().swap(p->walk_seen);
    std::printf("%s: out of memory\n", kelpo_ImageName(ctx));
    p->no_memory = true;
    return -1;
  }
}

// ---------------------------------------------------------------------------
// Committing and closing
// ---------------------------------------------------------------------------

// A commit changes the image only in steps that each leave it valid, so a
// failure (or a write cut short) after any of them leaves the old state or
// the new one:
//  - a table that no longer fits is written whole to a new place first,
//    its entries as the image has them now plus the new ones, which
//    nothing links to yet; the header then names that place at the old
//    count, then the new count (each step changes one field of the
//    header); only then is the old place released;
//  - a table that grows where it is writes its new entries first, then
//    the header with the new count;
//  - then the entries that differ from the image's copy: first those the
//    image has unnamed (new entries: nothing on disk reaches them), then
//    named ones that stay named, one write each (links and contents flip
//    with one entry), last those that are now unnamed (deleted: nothing
//    reaches them any more);
//  - a change that no order of entry writes keeps valid (an entry moved
//    from one chain to another) is committed whole: the table as it is in
//    memory goes to a new place, and the header, its count unchanged,
//    switches to it (kelpo_CommitRootWhole);
//  - the header is written only when its count or place changes: a rewrite
//    of the same bytes could fail after the commit has landed and make it
//    look failed. Blocks held for this commit are released at its end.
// A commit that changes one entry of the image (the shell's commits do)
// has a single write at which it lands, its last one.
// The copy of what the image holds (KELPO_Private::disk, disk_ents,
// disk_offs) follows every byte that reached the file, also from a write
// cut short, so the next commit starts from the truth.

namespace {

// Writes entries [from, to) of src at the table place offs; with
// update_copy the copy of the image's table follows what landed.
int PutEntries(KELPO_Context *ctx, u32 offs, const KELPO_DirEntry_ds *src,
               u32 from, u32 to, bool update_copy) {
  KELPO_Private *p = ctx->priv;
  size_t wrote = 0;
  int rc = kelpo_ImageWrite(ctx, (u64)offs + (u64)from * 64, &src[from],
                            (size_t)(to - from) * 64, "the root table", &wrote);
  if (update_copy && p->disk.size() >= to)
    std::memcpy(&p->disk[from], &src[from], wrote);
  return rc;
}

// The header naming ents entries at offs. The image's copy follows the
// bytes that landed.
int PutHeader(KELPO_Context *ctx, u32 ents, u32 offs) {
  KELPO_Header_ds hdr, was;
  std::memcpy(hdr.magic, "KELP", 4);
  KELPO_SetU32(hdr.ents, ents);
  KELPO_SetU64(hdr.offs, offs);
  std::memcpy(was.magic, "KELP", 4);
  KELPO_SetU32(was.ents, ctx->priv->disk_ents);
  KELPO_SetU64(was.offs, ctx->priv->disk_offs);
  size_t wrote = 0;
  int rc = kelpo_ImageWrite(ctx, 0, &hdr, sizeof hdr, "the header", &wrote);
  std::memcpy(&was, &hdr, wrote);
  ctx->priv->disk_ents = KELPO_GetU32(was.ents);
  ctx->priv->disk_offs = (u32)KELPO_GetU64(was.offs);
  return rc;
}

// The changed entries below `below`, in index order.
void Changed(KELPO_Context *ctx, u32 below, std::vector<u32> &out) {
  KELPO_Private *p = ctx->priv;
  Index &ix = p->table;
  out.clear();
  auto differs = [&](u32 i) {
    return i < below && std::memcmp(&ctx->root[i], &p->disk[i], 64) != 0;
  };
  if (!p->reference && ix.touched_ok) {
    for (u32 i : ix.touched)
      if (differs(i)) out.push_back(i);
    std::sort(out.begin(), out.end());
    return;
  }
  for (u32 i = 0; i < below; i++)
    if (differs(i)) out.push_back(i);
}

// The changed entries of one kind, consecutive ones in one write unless
// each is to go alone.
int PutPhase(KELPO_Context *ctx, const std::vector<u32> &changed,
             const std::vector<int> &kinds, int kind, bool alone) {
  for (size_t k = 0; k < changed.size();) {
    u32 i = changed[k];
    if (kinds[k++] != kind) continue;
    u32 end = i + 1;
    while (!alone && k < changed.size() && changed[k] == end &&
           kinds[k] == kind)
      end++, k++;
    if (PutEntries(ctx, (u32)ctx->offs, ctx->root, i, end, true) < 0) return -1;
  }
  return 0;
}

// Moves the table to a new place big enough for ents entries; ctx->offs
// names it once the header does. The old place is released after that.
// With whole, the new place takes the table as it is in memory, so the
// header's switch is the one write at which every change lands (the count
// must then be the image's: the header changes its place alone).
int MoveTable(KELPO_Context *ctx, u32 len, bool whole = false) {
  KELPO_Private *p = ctx->priv;
  u64 at = KELPO_FindMinSpan(ctx, len);  // the old place stays registered
  if (ctx->broken) return Refused(ctx);
  if (at < 64 || at + len > (u64)INT_MAX) {
    std::printf("%s: the image cannot grow past 2 GiB\n", kelpo_ImageName(ctx));
    errno = EFBIG;
    kelpo_NoteWriteError(ctx, "the root table");
    return -1;
  }
  KELPO_InsertSpan(ctx, at, len, "<root>");
  if (ctx->broken) return Refused(ctx);
  u32 old_offs = (u32)ctx->offs, old_len = p->disk_ents * 64;
  // The image's entries where they are, the new ones beyond them.
  std::vector<KELPO_DirEntry_ds> staged;
  try {
    if (whole) {
      staged.assign(ctx->root, ctx->root + ctx->ents);
    } else {
      staged.assign(p->disk.begin(), p->disk.begin() + p->disk_ents);
      staged.insert(staged.end(), ctx->root + p->disk_ents,
                    ctx->root + ctx->ents);
    }
  } catch (...) {
    KELPO_DeleteSpan(ctx, at);
    std::printf("%s: out of memory\n", kelpo_ImageName(ctx));
    return -1;
  }
  if (kelpo_ImagePad(ctx, at, "the root table") < 0 ||
      PutEntries(ctx, (u32)at, staged.data(), 0, (u32)ctx->ents, false) < 0 ||
      kelpo_ImageSync(ctx, "the root table") < 0) {
    KELPO_DeleteSpan(ctx, at);
    return -1;
  }
  bool failed = PutHeader(ctx, p->disk_ents, (u32)at) < 0;
  if (p->disk_offs != (u32)at) {  // the header still names the old place
    KELPO_DeleteSpan(ctx, at);
    return -1;
  }
  // The header names the new place. The old one is held until a barrier
  // has put the header on disk: until then the disk may name it still.
  ctx->offs = (int)at;
  ctx->ients = ctx->ents;
  if ((u64)at + len > ctx->eof) ctx->eof = (u32)(at + len);
  p->disk = std::move(staged);
  u32 have = 0;
  if (KELPO_LookupSpan(ctx, old_offs, &have) && have == old_len) {
    try {
      p->held.emplace_back(old_offs, old_len);
    } catch (...) {  // kept registered: space is lost, never shared
    }
  }
  p->table_moved = true;
  if (failed) return -1;
  return p->disk_ents == (u32)ctx->ents ? 0 : PutHeader(ctx, ctx->ents, (u32)at);
}

// The table grows where it is: the new entries, then the count.
int GrowInPlace(KELPO_Context *ctx, u32 len) {
  KELPO_Private *p = ctx->priv;
  u32 offs = (u32)ctx->offs, old = p->disk_ents;
  KELPO_InsertSpan(ctx, offs, len, "<root>");
  if (ctx->broken) return Refused(ctx);
  try {
    p->disk.resize((size_t)ctx->ents);
  } catch (...) {
    std::printf("%s: out of memory\n", kelpo_ImageName(ctx));
    return -1;
  }
  if (kelpo_ImagePad(ctx, (u64)offs + (u64)old * 64, "the root table") < 0 ||
      PutEntries(ctx, offs, ctx->root, old, (u32)ctx->ents, true) < 0 ||
      kelpo_ImageSync(ctx, "the root table") < 0 ||
      PutHeader(ctx, ctx->ents, offs) < 0) {
    if (p->disk_ents == old) KELPO_InsertSpan(ctx, offs, old * 64, "<root>");
    return -1;
  }
  if ((u64)offs + len > ctx->eof) ctx->eof = offs + len;
  return 0;
}

int CommitRoot(KELPO_Context *ctx, bool whole) {
  KELPO_Private *p = ctx->priv;
  if (!p->disk_known) {
    std::printf("%s: out of memory\n", kelpo_ImageName(ctx));
    return -1;
  }
  const bool each = kelpo_SyncEachCommit();
  u32 len = (u32)ctx->ents * 64;
  if (whole) {
    if (p->disk_ents != (u32)ctx->ents) return -1;  // commit the growth first
    if (MoveTable(ctx, len, true) < 0) return -1;
  } else if (p->disk_ents != (u32)ctx->ents) {
    // Re-registered at its new length also when it stays: space a grown
    // table covers is never handed to another block.
    int r = KELPO_CheckSpan(ctx, (u64)ctx->offs, len) ? GrowInPlace(ctx, len)
                                                      : MoveTable(ctx, len);
    if (ctx->broken) return -1;
    if (r < 0) return -1;
  }
  std::vector<u32> changed;
  Changed(ctx, (u32)std::min<size_t>((size_t)ctx->ents, p->disk.size()),
          changed);
  if (!changed.empty()) {
    // 1: unnamed in the image (new), 2: named in both, 3: now unnamed.
    std::vector<int> kinds;
    for (u32 i : changed) {
      bool was = p->disk[i].name[0] != 0, now = ctx->root[i].name[0] != 0;
      kinds.push_back(!was ? 1 : now ? 2 : 3);
    }
    // A barrier before each phase that changes what the image reaches:
    // what the entries name (blocks, new entries, the table's growth) is
    // on disk first, and an entry is unnamed only once nothing on disk
    // links to it.
    // Two barriers per commit are two syncs per file stored, which makes a
    // large import many times slower; by default the image is synced at
    // the end of each command and at its close instead (KELPO_SyncImage),
    // and only when KELPO_SYNC=commit after every commit.
    bool unnames = std::count(kinds.begin(), kinds.end(), 3) > 0;
    if (PutPhase(ctx, changed, kinds, 1, false) < 0 ||
        (each && kelpo_ImageSync(ctx, "the root table") < 0) ||
        PutPhase(ctx, changed, kinds, 2, true) < 0 ||
        (each && unnames && kelpo_ImageSync(ctx, "the root table") < 0) ||
        PutPhase(ctx, changed, kinds, 3, false) < 0)
      return -1;
  }
  // Done only once on disk; held space may be written over after this. The
  // old place of a moved table is among it whatever the setting: a header
  // on disk may still name it, and the whole image hangs on that.
  if ((each || p->table_moved) && kelpo_ImageSync(ctx, "the root table") < 0)
    return -1;
  p->table_moved = false;
  Index &ix = p->table;
  for (u32 i : ix.touched)
    if (i < ix.touched_bit.size()) ix.touched_bit[i] = 0;
  ix.touched.clear();
  if (!p->reference && ix.touched_bit.size() != (size_t)ctx->ents) {
    try {
      ix.touched_bit.assign((size_t)ctx->ents, 0);
      ix.touched_ok = true;
    } catch (...) {
      ix.touched_ok = false;
    }
  }
  kelpo_Committed(ctx);
  return 0;
}

}  // namespace

static int CommitRootAs(KELPO_Context *ctx, bool whole) {
  if (!ctx || !ctx->root || !ctx->fd) return -1;
  if (ctx->broken) return Refused(ctx);
  int rc;
  try {
    rc = CommitRoot(ctx, whole);
  } catch (...) {
    std::printf("%s: out of memory\n", kelpo_ImageName(ctx));
    rc = -1;
  }
  // Entries may now name blocks placed since the last commit: none of them
  // is fresh any more.
  if (rc < 0 && ctx->priv) ctx->priv->fresh.clear();
  return rc;
}

int KELPO_CommitRoot(KELPO_Context *ctx) { return CommitRootAs(ctx, false); }

int kelpo_CommitRootWhole(KELPO_Context *ctx) {
  return CommitRootAs(ctx, true);
}

void kelpo_EntryChanged(KELPO_Context *ctx, int i) {
  if (!ctx || !ctx->root || i < 0 || i >= ctx->ents) return;
  Stale(ctx);
  Touch(ctx, i);
}

int KELPO_CommitImage(KELPO_Context *ctx) {
  if (!ctx || !ctx->fd) return -1;
  if (ctx->broken) return Refused(ctx);
  int rc = KELPO_CommitCacheAll(ctx) < 0 ? -1 : 0;
  if (KELPO_CommitRoot(ctx) < 0) return -1;
  return rc;
}

int KELPO_CloseImage(KELPO_Context *ctx) {
  if (!ctx) return -1;
  int rc = 0;
  if (ctx->broken) {
    Refused(ctx);
    rc = -1;
  } else if (ctx->fd) {
    if (ctx->priv) ctx->priv->closing = true;
    if (KELPO_CommitCacheAll(ctx) < 0) rc = -1;
    if (KELPO_CommitRoot(ctx) < 0) rc = -1;
    if (std::fflush(ctx->fd) != 0 ||
        kelpo_ImageSync(ctx, "the image") < 0) {
      kelpo_NoteWriteError(ctx, "the image");
      rc = -1;
    }
    if (rc < 0) WriteFailed(ctx);  // one line per close
  }
  if (ctx->fd) {
    // Closing the stream also lets go of the lock taken at open.
    std::fclose(ctx->fd);
    ctx->fd = nullptr;
  }
  kelpo_FreeContext(ctx);
  return rc;
}

// ---------------------------------------------------------------------------
// Free entries
// ---------------------------------------------------------------------------

// Growth by half leaves a table of one entry as it is: it gains at least
// one. The new entries are zero, so they are free and carry no links.
static int GrowTable(KELPO_Context *ctx) {
  int old = ctx->ents;
  int grow = old / 2 > 0 ? old / 2 : 1;
  if (old > INT_MAX / 64 - grow) {
    std::printf("%s: the root table cannot grow\n", kelpo_ImageName(ctx));
    return -1;
  }
  int ents = old + grow;
  void *nroot = std::realloc(ctx->root, (size_t)ents * 64);
  if (!nroot) {
    std::printf("%s: out of memory\n", kelpo_ImageName(ctx));
    return -1;
  }
  ctx->root = (KELPO_DirEntry_ds *)nroot;
  std::memset(&ctx->root[old], 0, (size_t)grow * 64);
  ctx->ents = ents;
  NoteGrown(ctx, old);
  std::printf("Expand Root %d->%d\n", old, ents);
  return old;
}

int KELPO_FindFreeEntry(KELPO_Context *ctx, int last) {
  if (!ctx || !ctx->root) return -1;
  if (last < 1) last = 1;
  int r = -1;
  Index *ix = Ready(ctx);
  if (ix && ix->freebits.size() * 64 >= (size_t)ctx->ents) {
    r = ScanFree(ctx, *ix, last, ctx->ents);
    if (r < 0) r = ScanFree(ctx, *ix, 1, std::min(last, ctx->ents));
  } else {
    for (int i = last; r < 0 && i < ctx->ents; i++)
      if (IsFree(ctx, (u32)i)) r = i;
    for (int i = 1; r < 0 && i < last && i < ctx->ents; i++)
      if (IsFree(ctx, (u32)i)) r = i;
  }
  if (r < 0) r = GrowTable(ctx);
  Touch(ctx, r);
  return r;
}

// ---------------------------------------------------------------------------
// Path operations
// ---------------------------------------------------------------------------
//
// Each walk below takes the chain's id with it (kNone where the index does
// not know the chain), asks the index first and walks the chain where the
// index cannot say. Without an index every lookup is the walk.

const char *KELPO_ParseName(const char *s, char *obuf) {
  if (!s || !obuf) return nullptr;
  int len = 0;
  while (s[len] && s[len] != '/' && s[len] != ':') {
    if (len == 255) {
      obuf[0] = 0;
      return nullptr;
    }
    len++;
  }
  if (len <= 31) {
    std::memcpy(obuf, s, (size_t)len);
    obuf[len] = 0;
  } else {
    kelpo_ShortenName(s, len, obuf);
  }
  return s + len;
}

int KELPO_LocateFile(KELPO_Context *ctx, const char *name) {
  if (!ctx || !ctx->root || !name) return -1;
  name = SkipSlashes(name);
  if (!*name) return -1;
  return KELPO_LocateFile_R(ctx, 0, name);
}

// The first entry of the chain at pos named comp, or -1.
static int FindInChain(KELPO_Context *ctx, int pos, const char *comp) {
  int steps = 0;
  for (u32 i = (u32)pos; InTable(ctx, i) && Step(ctx, &steps);) {
    if (NameEq(ctx->root[i], comp)) return (int)i;
    i = Chain(ctx->root[i]);
    if (i == 0) break;
  }
  return -1;
}

static int Locate(KELPO_Context *ctx, Index *ix, u32 id, int pos,
                  const char *name) {
  char comp[32];
  const char *s = KELPO_ParseName(name, comp);
  if (!s || !comp[0]) return -1;
  s = SkipSlashes(s);
  int i = Lookup(ctx, ix, id, comp);
  if (i == kUnknown) i = FindInChain(ctx, pos, comp);
  if (i < 0 || !*s) return i;
  const KELPO_DirEntry_ds &e = ctx->root[i];
  if (!IsDir(e) || FirstChild(e) == 0) return -1;
  u32 fc = FirstChild(e);
  return Locate(ctx, ix, ChildId(ix, (u32)i, fc), (int)fc, s);
}

int KELPO_LocateFile_R(KELPO_Context *ctx, int pos, const char *name) {
  if (!ctx || !ctx->root || !name) return -1;
  int r = Locate(ctx, Ready(ctx), pos == 0 ? 0 : kNone, pos, name);
  Touch(ctx, r);
  return r;
}

int KELPO_CreateFile(KELPO_Context *ctx, const char *name) {
  if (!ctx || !ctx->root || !name) return -1;
  name = SkipSlashes(name);
  // Refused whole before anything is made: a path that names nothing, or
  // one whose stored form would not fit the 255 bytes a walk can form.
  int len = StoredPathLen(name);
  if (len <= 0 || len > 255) return -1;
  return KELPO_CreateFile_R(ctx, 0, name);
}

static int Create(KELPO_Context *ctx, Index *ix, u32 id, int pos,
                  const char *name);

// A fresh first child of directory j: cleared, since only a zero chain
// lets the walk below end at it.
static int ReserveChild(KELPO_Context *ctx, int j) {
  int k = KELPO_FindFreeEntry(ctx, j);
  if (k < 0) return -1;
  NoteLinking(ctx, k);
  std::memset(&ctx->root[k], 0, sizeof ctx->root[k]);
  KELPO_SetU32(ctx->root[j].crc32, (u32)k);
  Touch(ctx, j);
  NoteReserved(ctx, j, k);
  return k;
}

// No entry of chain id is named comp; i is the chain's last entry. An
// unnamed last entry is taken by the new one, as a reserved slot is: it is
// in this chain alone, so naming it links nothing twice.
static int CreateMissing(KELPO_Context *ctx, Index *ix, u32 id, int i,
                         const char *comp, bool slash, const char *rest) {
  int j = -1;
  if (i != 0 && !ctx->root[i].name[0] && Pinned(ctx, (u32)i)) {
    j = i;
    Unpin(ctx, (u32)i);
  } else {
    j = KELPO_FindFreeEntry(ctx, i ? i : 1);
  }
  if (j < 0) return -1;
  // j is i only when i is an unnamed slot ending the chain: the entry
  // takes it.
  if (j != i) NoteLinking(ctx, j);
  KELPO_DirEntry_ds &e = ctx->root[j];
  std::memset(&e, 0, sizeof e);
  std::memcpy(e.name, comp, std::strlen(comp));
  if (j != i) KELPO_SetU32(ctx->root[i].chain, (u32)j);
  Touch(ctx, i);
  bool dir = *rest || slash;
  if (dir) KELPO_SetU16(ctx->root[j].flags, KELPO_FL_DIR);
  NoteCreated(ctx, id, i, j, comp, dir);
  if (!*rest) return j;
  int k = ReserveChild(ctx, j);
  if (k < 0) return -1;
  return Create(ctx, ix, ChildId(ix, (u32)j, (u32)k), k, rest);
}

// Where the index knows chain id it names the match or the chain's end;
// otherwise the chain is walked for either.
static int Create(KELPO_Context *ctx, Index *ix, u32 id, int pos,
                  const char *name) {
  if (!InTable(ctx, (u32)pos)) return -1;
  if (StoredPathLen(name) <= 0) return -1;
  char comp[32];
  const char *s = KELPO_ParseName(name, comp);
  bool slash = *s == '/';
  s = SkipSlashes(s);

  int i = Lookup(ctx, ix, id, comp);
  if (i == -1) {
    int t = TailOf(ctx, ix, id, (u32)pos);
    if (t >= 0) return CreateMissing(ctx, ix, id, t, comp, slash, s);
    i = kUnknown;
  }
  if (i == kUnknown) {
    int steps = 0;
    i = pos;
    while (!NameEq(ctx->root[i], comp)) {
      u32 next = Chain(ctx->root[i]);
      if (next == 0) return CreateMissing(ctx, ix, id, i, comp, slash, s);
      if (!InTable(ctx, next) || !Step(ctx, &steps)) return -1;
      i = (int)next;
    }
  }
  if (*s) {
    if (!IsDir(ctx->root[i])) return -1;
    if (FirstChild(ctx->root[i]) == 0 && ReserveChild(ctx, i) < 0) return -1;
    u32 fc = FirstChild(ctx->root[i]);
    return Create(ctx, ix, ChildId(ix, (u32)i, fc), (int)fc, s);
  }
  // Emptying a directory's entry cuts its subtree loose.
  if (IsDir(ctx->root[i])) Stale(ctx);
  ReleaseBlock(ctx, i);
  ClearContents(ctx->root[i]);
  return i;
}

int KELPO_CreateFile_R(KELPO_Context *ctx, int pos, const char *name) {
  if (!ctx || !ctx->root || !name || !InTable(ctx, (u32)pos)) return -1;
  int r = Create(ctx, Ready(ctx), pos == 0 ? 0 : kNone, pos, name);
  Touch(ctx, r);
  return r;
}

static int DeleteIn(KELPO_Context *ctx, int pos, int up, const char *name,
                    bool *dir);

int KELPO_DeleteFile(KELPO_Context *ctx, const char *name) {
  if (!ctx || !ctx->root || !name) return -1;
  name = SkipSlashes(name);
  if (StoredPathLen(name) <= 0) return -1;
  KELPO_DropCache(ctx, name);
  bool dir = false;
  int r = DeleteIn(ctx, 0, -1, name, &dir);
  // A directory's files leave with it: records of theirs left in the cache
  // would be found again by a new file of the same path.
  if (r >= 0 && dir) kelpo_DropCacheBelow(ctx, name);
  return r;
}

// A rewrite that failed (its host file could not be read, or the image
// could not take it) must not cost the file it replaced. Emptying an entry
// only holds its old block until a root commit has written what replaced
// it, so until then the entry can take back what it held.

// An entry's own fields, after its name and chain link: what a rewrite
// changes and a revert gives back.
constexpr size_t kOwnFrom = offsetof(KELPO_DirEntry_ds, date_time);

void KELPO_KeepFile(KELPO_Context *ctx, const char *name, KELPO_Kept *k) {
  if (!k) return;
  k->idx = -1;
  if (!ctx || !ctx->root || !name) return;
  int i = KELPO_LocateFile(ctx, SkipSlashes(name));
  KELPO_Private *p = ctx->priv;
  if (i < 0 || i >= ctx->ents || !p || !p->disk_known ||
      (size_t)i >= p->disk.size())
    return;
  kelpo_Kind kind = kelpo_EntryKind(ctx->root[i]);
  // Only an entry whose own fields are as the image holds them: its block
  // is then committed, not one placed since, which emptying would release
  // at once. Its link may differ (a failed commit of a directory made or a
  // file removed after it leaves it so); the revert keeps the link.
  const byte *mem = reinterpret_cast<const byte *>(&ctx->root[i]);
  const byte *img = reinterpret_cast<const byte *>(&p->disk[i]);
  if (kind == kelpo_KindNone || kind == kelpo_KindDir || !p->disk[i].name[0] ||
      std::memcmp(mem + kOwnFrom, img + kOwnFrom,
                  sizeof ctx->root[i] - kOwnFrom) != 0)
    return;
  k->idx = i;
  k->entry = ctx->root[i];
}

int KELPO_RevertFile(KELPO_Context *ctx, const char *name,
                     const KELPO_Kept *k) {
  if (!ctx || !ctx->root || !name) return -1;
  name = SkipSlashes(name);
  int i = KELPO_LocateFile(ctx, name);
  if (i < 0 || i >= ctx->ents) return -1;
  KELPO_Private *p = ctx->priv;
  KELPO_DirEntry_ds &e = ctx->root[i];
  bool back = p && k && k->idx == i &&
              std::memcmp(k->entry.name, e.name, sizeof e.name) == 0 &&
              kelpo_EntryKind(e) != kelpo_KindDir;
  u64 offs = 0;
  u32 size = 0;
  bool owns = back && kelpo_EntryBlock(k->entry, &offs, &size);
  u32 have = 0;
  // Its block must still be registered at its length: held, not reused.
  if (owns && (!KELPO_LookupSpan(ctx, offs, &have) || have != size))
    back = false;
  if (!back) return KELPO_DeleteFile(ctx, name) < 0 ? -1 : 0;
  KELPO_DropCache(ctx, name);
  // Name and chain stay as they are; everything else is the file's.
  const byte *w = reinterpret_cast<const byte *>(&k->entry) + kOwnFrom;
  byte *n = reinterpret_cast<byte *>(&e) + kOwnFrom;
  if (std::memcmp(n, w, sizeof e - kOwnFrom) != 0) {
    ReleaseBlock(ctx, i);  // the failed copy's, if it got one
    if (owns)
      std::erase_if(p->held, [&](const std::pair<u32, u32> &h) {
        return h.first == (u32)offs && h.second == size;
      });
    std::memcpy(n, w, sizeof e - kOwnFrom);
  }
  Touch(ctx, i);
  return 1;
}

// Takes entry i (preceded by prev in its chain, -1 at the head; up the
// directory owning the chain, -1 for the root) out of its chain.
static void Unlink(KELPO_Context *ctx, int i, int prev, int up) {
  KELPO_DirEntry_ds &e = ctx->root[i];
  if (prev >= 0) {
    std::memcpy(ctx->root[prev].chain, e.chain, 4);
    std::memset(&e, 0, sizeof e);
    Unpin(ctx, (u32)i);
  } else if (up >= 0) {
    std::memcpy(ctx->root[up].crc32, e.chain, 4);
    std::memset(&e, 0, sizeof e);
    Unpin(ctx, (u32)i);
  } else {
    // The root chain's head: its chain keeps the rest of the root reachable,
    // so it stays linked, unnamed, and is never handed out.
    std::memset(e.name, 0, 32);
    ClearContents(e);
    Pin(ctx, (u32)i);
  }
  Sync(ctx, prev);
  Sync(ctx, i);
  Touch(ctx, prev);
  Touch(ctx, up);
}

// The walk is kept here: it finds the entry before the match, which the
// unlink needs, and deleting is not where time goes. *dir (when given) is
// set when the entry deleted was a directory.
static int DeleteIn(KELPO_Context *ctx, int pos, int up, const char *name,
                    bool *dir) {
  Ready(ctx);  // notices entries changed behind the library's back
  char comp[32];
  const char *s = KELPO_ParseName(name, comp);
  if (!s || !comp[0]) return -1;
  s = SkipSlashes(s);

  int prev = -1, steps = 0;
  u32 i = (u32)pos;
  for (;;) {
    if (!InTable(ctx, i) || !Step(ctx, &steps)) return -1;
    if (NameEq(ctx->root[i], comp)) break;
    prev = (int)i;
    i = Chain(ctx->root[i]);
    if (i == 0) return -1;
  }
  const KELPO_DirEntry_ds &e = ctx->root[i];
  if (*s) {
    if (!IsDir(e) || FirstChild(e) == 0) return -1;
    return DeleteIn(ctx, (int)FirstChild(e), (int)i, s, dir);
  }
  if (dir) *dir = IsDir(e);
  ReleaseBlock(ctx, (int)i);
  NoteUnlink(ctx, pos, up, (int)i, prev);
  Unlink(ctx, (int)i, prev, up);
  Touch(ctx, (long)i);
  return (int)i;
}

int KELPO_DeleteFile_R(KELPO_Context *ctx, int pos, int up, const char *name) {
  if (!ctx || !ctx->root || !name) return -1;
  return DeleteIn(ctx, pos, up, name, nullptr);
}

// ---------------------------------------------------------------------------
// Forks: entries named "$:" + name, right after their file in its chain
// ---------------------------------------------------------------------------

int KELPO_LocateFork(KELPO_Context *ctx, int pos, const char *name) {
  if (!ctx || !ctx->root || !name || !InTable(ctx, (u32)pos)) return -1;
  int steps = 0;
  for (u32 i = Chain(ctx->root[pos]); i != 0; i = Chain(ctx->root[i])) {
    if (!InTable(ctx, i) || !Step(ctx, &steps)) return -1;
    EntryName nm = NameOf(ctx->root[i]);
    if (nm.s[0] != '$' || nm.s[1] != ':') return -1;
    if (kelpo_stricmp(nm.s + 2, name) == 0) {
      Touch(ctx, (long)i);
      return (int)i;
    }
  }
  return -1;
}

// A fork name over 29 bytes would not fit the 31 name bytes with its "$:".
// Fork names hold a ":", so no path component equals one: the directory
// index need not know them.
int KELPO_CreateFork(KELPO_Context *ctx, int pos, const char *name) {
  if (!ctx || !ctx->root || !name || !InTable(ctx, (u32)pos)) return -1;
  size_t len = std::strlen(name);
  if (len > 29) return -1;
  int a = KELPO_LocateFork(ctx, pos, name);
  if (a >= 0) {
    ReleaseBlock(ctx, a);
  } else {
    a = KELPO_FindFreeEntry(ctx, pos);
    if (a < 0) return -1;
    NoteLinking(ctx, a);
    std::memset(&ctx->root[a], 0, sizeof ctx->root[a]);
    std::memcpy(ctx->root[a].chain, ctx->root[pos].chain, 4);
    KELPO_SetU32(ctx->root[pos].chain, (u32)a);
    Touch(ctx, pos);
    NoteFork(ctx, a);
  }
  KELPO_DirEntry_ds &e = ctx->root[a];
  std::memset(e.name, 0, 32);
  std::memcpy(e.name, "$:", 2);
  std::memcpy(e.name + 2, name, len);
  ClearContents(e);
  Sync(ctx, pos);
  Sync(ctx, a);
  return a;
}

// ---------------------------------------------------------------------------
// Status and time stamps
// ---------------------------------------------------------------------------

// A fragmented file's length, stored size and checksum, from its fragment
// records alone: each fragment's checksum is folded onto the run before it.
static void StatFragmented(KELPO_Context *ctx, const char *name,
                           KELPO_STAT *st) {
  st->usize = 0;
  st->csize = 0;
  KELPO_CacheFile *c = KELPO_GetCacheFragmented(ctx, name);
  if (!c) return;
  st->usize = c->lsize;
  if (!c->frag || c->n_frag <= 0 || c->frag_bits < 0 || c->frag_bits > 31)
    return;
  u32 f = (u32)1 << c->frag_bits;
  u32 crc = 0xFFFFFFFFu, csize = 0;
  for (int i = 0; i < c->n_frag; i++) {
    u32 len = f;
    if (i == c->n_frag - 1) {
      len = c->lsize % f;
      if (len == 0 && c->lsize != 0) len = f;
    }
    csize += c->frag[i].size;
    crc = ~KELPO_CombineCRC32(~crc, ~c->frag[i].crc, len);
  }
  st->csize = csize;
  st->crc32 = crc;
}

int KELPO_StatFile(KELPO_Context *ctx, const char *name, KELPO_STAT *stat) {
  if (!stat) return -1;
  int i = KELPO_LocateFile(ctx, name);
  if (i < 0) return -1;
  const KELPO_DirEntry_ds &e = ctx->root[i];
  stat->date_time = KELPO_GetU32(e.date_time);
  stat->flags = Flags(e);
  stat->method = KELPO_GetU16(e.method);
  stat->crc32 = KELPO_GetU32(e.crc32);
  stat->usize = KELPO_GetU32(e.usize);
  stat->csize = KELPO_GetU32(e.csize);
  stat->offset = BlockOffs(e);
  if (kelpo_EntryKind(e) == kelpo_KindFrag)
    StatFragmented(ctx, SkipSlashes(name), stat);
  return 0;
}

bool kelpo_Refused(KELPO_Context *ctx, int idx) {
  KELPO_Private *p = ctx ? ctx->priv : nullptr;
  if (!p || p->refused.empty() || idx < 0 || idx >= ctx->ents) return false;
  auto it = p->refused.find((u32)idx);
  if (it == p->refused.end()) return false;
  // flags .. offset: what a reset, a commit or a delete rewrites. The name,
  // chain and time stamp may change around a damaged file.
  const size_t from = offsetof(KELPO_DirEntry_ds, flags);
  if (std::memcmp((const byte *)&it->second + from,
                  (const byte *)&ctx->root[idx] + from,
                  sizeof(KELPO_DirEntry_ds) - from) == 0)
    return true;
  p->refused.erase(it);
  return false;
}

int KELPO_SetFileTime(KELPO_Context *ctx, const char *name, u32 t) {
  int i = KELPO_LocateFile(ctx, name);
  if (i < 0) return -1;
  KELPO_SetU32(ctx->root[i].date_time, t);
  return 0;
}
