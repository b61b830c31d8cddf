// kelpo_dir: directory streams over the root table of an open image, and
// making directories.
//
// A stream keeps no copy of its directory: it reads ctx->root at every
// step, following `chain` from the directory's first child (entry 0 for the
// root, whose unnamed head is passed over). pos is the next entry to look
// at and -1 once the stream has ended; nbuf holds the 32 name bytes of the
// last name returned and a NUL, so a name filling all 32 bytes is still
// terminated. Names beginning with "$" (fork entries and other special
// entries) are never returned; an unnamed entry other than entry 0 ends the
// stream. A stream must not outlive its context. The open refuses an image
// whose chains loop, but a stream does not rely on that: it visits at most
// ents entries between an open or rewind and its end, and a chain that
// would take more ends the stream with one line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "kelpo_internal.h"

KELPO_DIR *KELPO_OpenDir(KELPO_Context *ctx, const char *name) {
  if (!ctx || !ctx->root || !name) return nullptr;
  while (*name == '/') name++;
  int first = 0;
  if (*name) {
    int i = KELPO_LocateFile(ctx, name);
    if (i < 0) return nullptr;
    const KELPO_DirEntry_ds &e = ctx->root[i];
    if (kelpo_EntryKind(e) != kelpo_KindDir) return nullptr;
    u32 k = KELPO_GetU32(e.crc32);
    first = k == 0 || k >= (u32)ctx->ents ? -1 : (int)k;
  }
  KELPO_DIR *dir = new (std::nothrow) KELPO_DIR();
  if (!dir) {
    errno = ENOMEM;  // not "no such directory": the caller may say so
    return nullptr;
  }
  dir->ctx = ctx;
  dir->base = first;
  dir->pos = first;
  return dir;
}

// One call passes over any number of hidden entries. The count of entries
// visited runs across calls, so a looping chain (a table changed behind the
// library's back) ends the stream however its names are spread.
char *KELPO_ReadDir(KELPO_DIR *dir) {
  if (!dir || !dir->ctx || !dir->ctx->root) return nullptr;
  KELPO_Context *ctx = dir->ctx;
  while (dir->pos >= 0) {
    if (dir->pos >= ctx->ents) {
      dir->pos = -1;
      break;
    }
    if (++dir->visited > ctx->ents) {
      std::printf("%s: Chain loop\n", kelpo_ImageName(ctx));
      dir->pos = -1;
      break;
    }
    const KELPO_DirEntry_ds &e = ctx->root[dir->pos];
    std::memset(dir->nbuf, 0, sizeof dir->nbuf);
    std::memcpy(dir->nbuf, e.name, sizeof e.name);
    if (!dir->nbuf[0] && dir->pos != 0) {
      dir->pos = -1;
      break;
    }
    u32 next = KELPO_GetU32(e.chain);
    dir->pos = next ? (int)next : -1;
    if (dir->nbuf[0] && dir->nbuf[0] != '$') return dir->nbuf;
  }
  return nullptr;
}

void KELPO_RewindDir(KELPO_DIR *dir) {
  if (!dir) return;
  dir->pos = dir->base;
  dir->visited = 0;
}

void KELPO_CloseDir(KELPO_DIR *dir) { delete dir; }

// The path and its added "/" must fit 256 bytes; a longer one is refused
// rather than cut into the name of another directory.
int KELPO_MkDir(KELPO_Context *ctx, const char *name) {
  if (!ctx || !name) return -1;
  char path[256];
  int n = std::snprintf(path, sizeof path, "%s/", name);
  if (n < 0 || n >= (int)sizeof path) return -1;
  if (KELPO_LocateFile(ctx, path) >= 0) return -1;
  std::printf("Try Create %s\n", kelpo_Shown(path).c_str());
  return KELPO_CreateFile(ctx, path) < 0 ? -1 : 0;
}
