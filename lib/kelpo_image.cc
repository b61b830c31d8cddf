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
// chain. Opening refuses an image unless every chain and first-child link
// reachable from entry 0 stays inside the table, meets each entry once, and
// forms full paths of at most 255 bytes, and unless its blocks, the table
// and the header area are registered in the span tree without overlap; so
// every walk below ends. A commit writes the table in one piece (moved by
// best fit when it no longer fits where it is) and the header last, so an
// interrupted commit leaves the old header naming a whole table. Nothing is
// written once ctx->broken is set.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "kelpo_internal.h"

namespace {

// ---------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------

// An entry's name as terminated text: a damaged entry may fill all 32 bytes.
struct EntryName {
  char s[33];
};

EntryName NameOf(const KELPO_DirEntry_ds &e) {
  EntryName n;
  std::memcpy(n.s, e.name, 32);
  n.s[32] = 0;
  return n;
}

bool NameEq(const KELPO_DirEntry_ds &e, const char *comp) {
  return kelpo_stricmp(NameOf(e).s, comp) == 0;
}

u16 Flags(const KELPO_DirEntry_ds &e) { return KELPO_GetU16(e.flags); }
bool IsDir(const KELPO_DirEntry_ds &e) { return Flags(e) & KELPO_FL_DIR; }
u32 Chain(const KELPO_DirEntry_ds &e) { return KELPO_GetU32(e.chain); }
u32 FirstChild(const KELPO_DirEntry_ds &e) { return KELPO_GetU32(e.crc32); }
u32 BlockOffs(const KELPO_DirEntry_ds &e) {
  return (u32)KELPO_GetU64(e.offset);
}

bool InTable(const KELPO_Context *ctx, u32 i) {
  return ctx->root && i < (u32)ctx->ents;
}

// Directories and inline entries own no block; others once offset is set.
bool HasBlock(const KELPO_DirEntry_ds &e) {
  return !(Flags(e) & (KELPO_FL_DIR | KELPO_FL_INLINE)) && BlockOffs(e) != 0;
}

void ReleaseBlock(KELPO_Context *ctx, int i) {
  if (HasBlock(ctx->root[i])) KELPO_DeleteSpan(ctx, BlockOffs(ctx->root[i]));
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
  std::printf("%s: cannot write image\n", kelpo_ImageName(ctx));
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

}  // namespace

// ---------------------------------------------------------------------------
// Creating and opening
// ---------------------------------------------------------------------------

int KELPO_CreateImage(const char *name) {
  if (!name) return -1;
  KELPO_Header_ds hdr;
  std::memcpy(hdr.magic, "KELP", 4);
  KELPO_SetU32(hdr.ents, 63);
  KELPO_SetU64(hdr.offs, 64);
  FILE *fd = std::fopen(name, "wb");
  if (!fd) {
    std::printf("%s: cannot create image\n", name);
    return -1;
  }
  bool ok = std::fwrite(&hdr, 1, sizeof hdr, fd) == sizeof hdr;
  ok = ok && KELPO_WritePad(fd, 4096 - (int)sizeof hdr) == 0;
  ok = std::fclose(fd) == 0 && ok;
  if (!ok) {
    std::printf("%s: cannot write image\n", name);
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
  ctx->eof = (u32)flen;
  ctx->root = (KELPO_DirEntry_ds *)std::malloc(len);
  if (!ctx->root) return "out of memory for the root table";
  if (std::fseek(fd, (long)offs, SEEK_SET) != 0 ||
      std::fread(ctx->root, 1, len, fd) != len)
    return "the root table is truncated";
  return nullptr;
}

KELPO_Context *OpenImage(const char *name) {
  FilePtr fd(std::fopen(name, "r+b"));
  if (!fd) return nullptr;
  ContextPtr ctx(new (std::nothrow) KELPO_Context());
  if (!ctx || !kelpo_Priv(ctx.get())) {
    std::printf("%s: out of memory\n", name);
    return nullptr;
  }
  kelpo_Priv(ctx.get())->image_name = name;
  if (const char *why = LoadTable(ctx.get(), fd.get())) {
    if (*why) Damaged(name, why);
    ctx->fd = nullptr;
    return nullptr;
  }
  KELPO_Context *c = ctx.get();
  KELPO_InsertSpan(c, 0, 64, "$head");
  KELPO_InsertSpan(c, (u64)c->offs, (u32)c->ents * 64, "$root");
  int rc = c->broken ? -1 : KELPO_ProcessDir_R(c, 0, "");
  // Best fit visits every span and checks each ends before the next one
  // starts; a leaf of its own is given without that check.
  if (rc == 0) KELPO_FindMinSpan(c, 1);
  if (rc < 0 || c->broken) {
    if (c->broken) Damaged(name, "blocks overlap");
    c->fd = nullptr;
    return nullptr;
  }
  fd.release();
  return ctx.release();
}

// One entry met by the walk: registers its block, or walks its children.
int ProcessEntry(KELPO_Context *ctx, KELPO_Private *p, u32 i,
                 const char *path) {
  EntryName nm = NameOf(ctx->root[i]);
  if (!nm.s[0]) return 0;
  char full[256];
  int n = path[0] ? std::snprintf(full, sizeof full, "%s/%s", path, nm.s)
                  : std::snprintf(full, sizeof full, "%s", nm.s);
  if (n < 0 || n >= (int)sizeof full) {
    Damaged(kelpo_ImageName(ctx), "a path is longer than 255 bytes");
    return -1;
  }
  const KELPO_DirEntry_ds &e = ctx->root[i];
  u16 flags = Flags(e);
  if (flags & KELPO_FL_INLINE) return 0;
  if (flags & KELPO_FL_DIR) {
    u32 k = FirstChild(e);
    return k ? KELPO_ProcessDir_R(ctx, (int)k, full) : 0;
  }
  u32 offs = BlockOffs(e), size = KELPO_GetU32(e.csize);
  if (offs == 0 && size != 0) {
    // At 0 it would take the header area's span over.
    Damaged(kelpo_ImageName(ctx), "a block overlaps the header");
    return -1;
  }
  KELPO_InsertSpan(ctx, offs, size, p->Label(nm.s));
  if (ctx->broken) return -1;
  if (flags & KELPO_FL_FRAG) {
    std::printf("Process Frag %s\n", full);
    if (!KELPO_GetCacheFragmented(ctx, full))
      std::printf("Fail Process Frag %s\n", full);
    if (ctx->broken) return -1;
  }
  return 0;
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
    std::printf("%s: out of memory\n", name);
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
    p->walk_depth++;
    int rc = WalkChain(ctx, p, pos, path);
    p->walk_depth--;
    if (outer) std::vector<unsigned char>().swap(p->walk_seen);
    return rc;
  } catch (...) {
    p->walk_depth = 0;
    std::vector<unsigned char>().swap(p->walk_seen);
    std::printf("%s: out of memory\n", kelpo_ImageName(ctx));
    return -1;
  }
}

// ---------------------------------------------------------------------------
// Committing and closing
// ---------------------------------------------------------------------------

// The old place is released before the new one is chosen, so the table may
// move into a lower gap that overlaps where it was.
static int PlaceRoot(KELPO_Context *ctx, u32 len) {
  if (KELPO_CheckSpan(ctx, (u64)ctx->offs, len)) return 0;
  u32 oldsz = 0;
  KELPO_LookupSpan(ctx, (u64)ctx->offs, &oldsz);
  KELPO_DeleteSpan(ctx, (u64)ctx->offs);
  u64 at = KELPO_FindMinSpan(ctx, len);
  if (ctx->broken) return Refused(ctx);
  if (at + len > (u64)INT_MAX) {
    KELPO_InsertSpan(ctx, (u64)ctx->offs, oldsz, "<root>");
    std::printf("%s: the image cannot grow past 2 GiB\n",
                kelpo_ImageName(ctx));
    return -1;
  }
  ctx->ients = ctx->ents;
  ctx->offs = (int)at;
  return 0;
}

int KELPO_CommitRoot(KELPO_Context *ctx) {
  if (!ctx || !ctx->root || !ctx->fd) return -1;
  if (ctx->broken) return Refused(ctx);
  u32 len = (u32)ctx->ents * 64;
  if (PlaceRoot(ctx, len) < 0) return -1;
  // Re-registered at its length also when it stayed: space a grown table
  // now covers is never handed to another block.
  KELPO_InsertSpan(ctx, (u64)ctx->offs, len, "<root>");
  if (ctx->broken) return Refused(ctx);
  if ((u64)ctx->offs + len > ctx->eof) ctx->eof = (u32)ctx->offs + len;

  FILE *fd = ctx->fd;
  if (std::fseek(fd, 0, SEEK_END) != 0) return WriteFailed(ctx);
  long end = std::ftell(fd);
  if (end < 0) return WriteFailed(ctx);
  if (end < ctx->offs && KELPO_WritePad(fd, ctx->offs - (int)end) < 0)
    return WriteFailed(ctx);
  // The part of the table past the file's end goes first, flushed, so a
  // full disk fails before the old table is overwritten with links to
  // entries it does not have.
  u32 inside = end > ctx->offs ? (u32)(end - ctx->offs) : 0;
  if (inside > len) inside = len;
  const byte *tab = (const byte *)ctx->root;
  if (inside < len &&
      (std::fseek(fd, ctx->offs + (long)inside, SEEK_SET) != 0 ||
       std::fwrite(tab + inside, 1, len - inside, fd) != len - inside ||
       std::fflush(fd) != 0))
    return WriteFailed(ctx);
  if (inside && (std::fseek(fd, ctx->offs, SEEK_SET) != 0 ||
                 std::fwrite(tab, 1, inside, fd) != inside))
    return WriteFailed(ctx);

  KELPO_Header_ds hdr;
  std::memcpy(hdr.magic, "KELP", 4);
  KELPO_SetU32(hdr.ents, (u32)ctx->ents);
  KELPO_SetU64(hdr.offs, (u64)(u32)ctx->offs);
  if (std::fseek(fd, 0, SEEK_SET) != 0 ||
      std::fwrite(&hdr, 1, sizeof hdr, fd) != sizeof hdr)
    return WriteFailed(ctx);
  return 0;
}

int KELPO_CommitImage(KELPO_Context *ctx) {
  if (!ctx || !ctx->fd) return -1;
  if (ctx->broken) return Refused(ctx);
  int rc = KELPO_CommitCacheAll(ctx) < 0 ? -1 : 0;
  if (KELPO_CommitRoot(ctx) < 0) return -1;
  if (std::fflush(ctx->fd) != 0) return WriteFailed(ctx);
  return rc;
}

int KELPO_CloseImage(KELPO_Context *ctx) {
  if (!ctx) return -1;
  int rc = 0;
  bool said = false;  // one line per close
  if (ctx->broken) {
    Refused(ctx);
    rc = -1;
    said = true;
  } else if (ctx->fd) {
    if (KELPO_CommitCacheAll(ctx) < 0) rc = -1;
    if (KELPO_CommitRoot(ctx) < 0) rc = -1, said = true;
  }
  if (ctx->fd) {
    bool ok = std::fflush(ctx->fd) == 0;
    ok = std::fclose(ctx->fd) == 0 && ok;
    ctx->fd = nullptr;
    if (!ok) {
      if (!said) WriteFailed(ctx);
      rc = -1;
    }
  }
  kelpo_FreeContext(ctx);
  return rc;
}

// ---------------------------------------------------------------------------
// Free entries
// ---------------------------------------------------------------------------

// Growth by half leaves a table of one entry as it is: it gains at least
// one. The new entries are zero, so they are free and carry no links.
int KELPO_FindFreeEntry(KELPO_Context *ctx, int last) {
  if (!ctx || !ctx->root) return -1;
  if (last < 1) last = 1;
  for (int i = last; i < ctx->ents; i++)
    if (!ctx->root[i].name[0]) return i;
  for (int i = 1; i < last && i < ctx->ents; i++)
    if (!ctx->root[i].name[0]) return i;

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
  std::printf("Expand Root %d->%d\n", old, ents);
  return old;
}

// ---------------------------------------------------------------------------
// Path operations
// ---------------------------------------------------------------------------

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
  for (u32 i = (u32)pos; InTable(ctx, i) && StepOk(ctx, &steps);) {
    if (NameEq(ctx->root[i], comp)) return (int)i;
    i = Chain(ctx->root[i]);
    if (i == 0) break;
  }
  return -1;
}

int KELPO_LocateFile_R(KELPO_Context *ctx, int pos, const char *name) {
  if (!ctx || !ctx->root || !name) return -1;
  char comp[32];
  const char *s = KELPO_ParseName(name, comp);
  if (!s || !comp[0]) return -1;
  s = SkipSlashes(s);
  int i = FindInChain(ctx, pos, comp);
  if (i < 0 || !*s) return i;
  const KELPO_DirEntry_ds &e = ctx->root[i];
  if (!IsDir(e) || FirstChild(e) == 0) return -1;
  return KELPO_LocateFile_R(ctx, (int)FirstChild(e), s);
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

// A fresh first child of directory j: cleared, since only a zero chain
// lets the walk below end at it.
static int ReserveChild(KELPO_Context *ctx, int j) {
  int k = KELPO_FindFreeEntry(ctx, j);
  if (k < 0) return -1;
  std::memset(&ctx->root[k], 0, sizeof ctx->root[k]);
  KELPO_SetU32(ctx->root[j].crc32, (u32)k);
  return k;
}

// No entry of the chain is named comp; i is the chain's last entry.
static int CreateMissing(KELPO_Context *ctx, int i, const char *comp,
                         bool slash, const char *rest) {
  int j = KELPO_FindFreeEntry(ctx, i ? i : 1);
  if (j < 0) return -1;
  KELPO_DirEntry_ds &e = ctx->root[j];
  std::memset(&e, 0, sizeof e);
  std::memcpy(e.name, comp, std::strlen(comp));
  // j is i only when i is a reserved first-child slot: the entry takes it.
  if (j != i) KELPO_SetU32(ctx->root[i].chain, (u32)j);
  if (*rest || slash) KELPO_SetU16(ctx->root[j].flags, KELPO_FL_DIR);
  if (!*rest) return j;
  int k = ReserveChild(ctx, j);
  if (k < 0) return -1;
  return KELPO_CreateFile_R(ctx, k, rest);
}

int KELPO_CreateFile_R(KELPO_Context *ctx, int pos, const char *name) {
  if (!ctx || !ctx->root || !name || !InTable(ctx, (u32)pos)) return -1;
  if (StoredPathLen(name) <= 0) return -1;
  char comp[32];
  const char *s = KELPO_ParseName(name, comp);
  bool slash = *s == '/';
  s = SkipSlashes(s);

  int i = pos, steps = 0;
  while (!NameEq(ctx->root[i], comp)) {
    u32 next = Chain(ctx->root[i]);
    if (next == 0) return CreateMissing(ctx, i, comp, slash, s);
    if (!InTable(ctx, next) || !StepOk(ctx, &steps)) return -1;
    i = (int)next;
  }
  if (*s) {
    if (!IsDir(ctx->root[i])) return -1;
    if (FirstChild(ctx->root[i]) == 0 && ReserveChild(ctx, i) < 0) return -1;
    return KELPO_CreateFile_R(ctx, (int)FirstChild(ctx->root[i]), s);
  }
  ReleaseBlock(ctx, i);
  ClearContents(ctx->root[i]);
  return i;
}

int KELPO_DeleteFile(KELPO_Context *ctx, const char *name) {
  if (!ctx || !ctx->root || !name) return -1;
  name = SkipSlashes(name);
  if (StoredPathLen(name) <= 0) return -1;
  KELPO_DropCache(ctx, name);
  return KELPO_DeleteFile_R(ctx, 0, -1, name);
}

// Takes entry i (preceded by prev in its chain, -1 at the head; up the
// directory owning the chain, -1 for the root) out of its chain.
static void Unlink(KELPO_Context *ctx, int i, int prev, int up) {
  KELPO_DirEntry_ds &e = ctx->root[i];
  if (prev >= 0) {
    std::memcpy(ctx->root[prev].chain, e.chain, 4);
    std::memset(&e, 0, sizeof e);
  } else if (up >= 0) {
    std::memcpy(ctx->root[up].crc32, e.chain, 4);
    std::memset(&e, 0, sizeof e);
  } else {
    // The root chain's head: its chain keeps the rest of the root reachable.
    std::memset(e.name, 0, 32);
    ClearContents(e);
  }
}

int KELPO_DeleteFile_R(KELPO_Context *ctx, int pos, int up, const char *name) {
  if (!ctx || !ctx->root || !name) return -1;
  char comp[32];
  const char *s = KELPO_ParseName(name, comp);
  if (!s || !comp[0]) return -1;
  s = SkipSlashes(s);

  int prev = -1, steps = 0;
  u32 i = (u32)pos;
  for (;;) {
    if (!InTable(ctx, i) || !StepOk(ctx, &steps)) return -1;
    if (NameEq(ctx->root[i], comp)) break;
    prev = (int)i;
    i = Chain(ctx->root[i]);
    if (i == 0) return -1;
  }
  const KELPO_DirEntry_ds &e = ctx->root[i];
  if (*s) {
    if (!IsDir(e) || FirstChild(e) == 0) return -1;
    return KELPO_DeleteFile_R(ctx, (int)FirstChild(e), (int)i, s);
  }
  ReleaseBlock(ctx, (int)i);
  Unlink(ctx, (int)i, prev, up);
  return (int)i;
}

// ---------------------------------------------------------------------------
// Forks: entries named "$:" + name, right after their file in its chain
// ---------------------------------------------------------------------------

int KELPO_LocateFork(KELPO_Context *ctx, int pos, const char *name) {
  if (!ctx || !ctx->root || !name || !InTable(ctx, (u32)pos)) return -1;
  int steps = 0;
  for (u32 i = Chain(ctx->root[pos]); i != 0; i = Chain(ctx->root[i])) {
    if (!InTable(ctx, i) || !StepOk(ctx, &steps)) return -1;
    EntryName nm = NameOf(ctx->root[i]);
    if (nm.s[0] != '$' || nm.s[1] != ':') return -1;
    if (kelpo_stricmp(nm.s + 2, name) == 0) return (int)i;
  }
  return -1;
}

// A fork name over 29 bytes would not fit the 31 name bytes with its "$:".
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
    std::memset(&ctx->root[a], 0, sizeof ctx->root[a]);
    std::memcpy(ctx->root[a].chain, ctx->root[pos].chain, 4);
    KELPO_SetU32(ctx->root[pos].chain, (u32)a);
  }
  KELPO_DirEntry_ds &e = ctx->root[a];
  std::memset(e.name, 0, 32);
  std::memcpy(e.name, "$:", 2);
  std::memcpy(e.name + 2, name, len);
  ClearContents(e);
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
  if (stat->flags & KELPO_FL_FRAG) StatFragmented(ctx, SkipSlashes(name), stat);
  return 0;
}

int KELPO_SetFileTime(KELPO_Context *ctx, const char *name, u32 t) {
  int i = KELPO_LocateFile(ctx, name);
  if (i < 0) return -1;
  KELPO_SetU32(ctx->root[i].date_time, t);
  return 0;
}
