// kelpo_move: renaming and moving entries, and removing empty directories.
//
// A move changes links and one name in the root table; no contents are
// rewritten. What it changes lands in the image as one step:
//  - within one chain (a rename) only the entry's name changes, which is
//    one entry write at the next commit;
//  - between chains the run of the entry and its forks ("$:" entries right
//    after a file) is cut out of its chain (its predecessor, or its
//    directory's first-child link, skips it) and appended to the target
//    chain (its last entry, or the empty directory's first-child link,
//    leads to it). Those are several entry writes, no order of which keeps
//    every prefix valid, so the whole table goes to a new place and the
//    header switches to it (kelpo_CommitRootWhole): the image names the old
//    table or the new one.
// Before changing anything, the cached files below the moved path are
// written back and the table committed, so the step holds only the move
// and the cache's keys (paths) can follow it. A failed step puts the table in memory back to what the
// image holds.
#include <cstring>
#include <string>
#include <vector>

#include "kelpo_internal.h"

namespace {

kelpo_NameText NameOf(const KELPO_DirEntry_ds &e) { return kelpo_EntryName(e); }

u32 Chain(const KELPO_DirEntry_ds &e) { return KELPO_GetU32(e.chain); }
u32 FirstChild(const KELPO_DirEntry_ds &e) { return KELPO_GetU32(e.crc32); }
bool IsDir(const KELPO_DirEntry_ds &e) {
  return kelpo_EntryKind(e) == kelpo_KindDir;
}
bool IsFork(const KELPO_DirEntry_ds &e) {
  return e.name[0] == '$' && e.name[1] == ':';
}

// An entry found by path: where it stands in its chain, and the stored
// path of the directory holding it.
struct Place {
  int idx = -1;
  int prev = -1;             // the entry before it in its chain, -1 at the head
  int up = -1;               // the directory owning its chain, -1 for the root
  std::string dir;           // stored path of that directory ("" for the root)
  std::vector<int> parents;  // the directories on the way down
};

// The first entry named comp in the chain from pos, with its predecessor;
// -1 when none. Chains were checked at open, the walk is bounded anyway.
int FindIn(const KELPO_Context *ctx, u32 pos, const char *comp, int *prev) {
  *prev = -1;
  for (int steps = 0; pos < (u32)ctx->ents && steps < ctx->ents; steps++) {
    if (kelpo_stricmp(NameOf(ctx->root[pos]).s, comp) == 0) return (int)pos;
    *prev = (int)pos;
    pos = Chain(ctx->root[pos]);
    if (pos == 0) break;
  }
  return -1;
}

// Resolves a path from the root. False when a component is refused or
// not found, or the path is empty.
bool Resolve(const KELPO_Context *ctx, const char *path, Place *pl) {
  const char *s = path;
  while (*s == '/') s++;
  if (!*s) return false;
  u32 pos = 0;
  for (;;) {
    char comp[32];
    const char *e = KELPO_ParseName(s, comp);
    if (!e || !comp[0] || *e == ':') return false;
    int i = FindIn(ctx, pos, comp, &pl->prev);
    if (i < 0) return false;
    while (*e == '/') e++;
    if (!*e) {
      pl->idx = i;
      return true;
    }
    const KELPO_DirEntry_ds &d = ctx->root[i];
    if (!IsDir(d) || FirstChild(d) == 0) return false;
    pl->parents.push_back(i);
    pl->up = i;
    if (!pl->dir.empty()) pl->dir += '/';
    pl->dir += NameOf(d).s;
    pos = FirstChild(d);
    s = e;
  }
}

// The longest stored path below directory entry d, relative to it with
// its leading "/" (0 for an empty directory); -1 when the walk does not end.
int DeepestBelow(const KELPO_Context *ctx, int d, int depth, int *budget) {
  if (depth > 128) return -1;  // deeper than 255 bytes of path can reach
  int most = 0;
  for (u32 i = FirstChild(ctx->root[d]); i != 0; i = Chain(ctx->root[i])) {
    if (i >= (u32)ctx->ents || --*budget < 0) return -1;
    const KELPO_DirEntry_ds &e = ctx->root[i];
    if (!e.name[0]) continue;
    int len = 1 + (int)std::strlen(NameOf(e).s);
    if (IsDir(e) && FirstChild(e) != 0) {
      int below = DeepestBelow(ctx, (int)i, depth + 1, budget);
      if (below < 0) return -1;
      len += below;
    }
    if (len > most) most = len;
  }
  return most;
}

// Where the move puts the entry: the directory (-1 the root), its stored
// path, the name and, when the target is the entry itself (a change of
// letter case), that.
struct Target {
  int dir = -1;
  std::string path;
  char name[32] = {};
  bool self = false;
  std::vector<int> parents;  // the target directory and those above it
};

// Decides the target of moving `src` (found at from) to `to`. A
// KELPO_EDIT_ result.
int Aim(const KELPO_Context *ctx, const Place &src, const char *to,
        Target *t) {
  std::string want(to);
  bool slash = false;
  while (!want.empty() && want.back() == '/') {
    want.pop_back();
    slash = true;
  }
  size_t start = want.find_first_not_of('/');
  Place at;
  bool whole_root = start == std::string::npos;  // "/" itself
  if (whole_root || Resolve(ctx, want.c_str(), &at)) {
    const KELPO_DirEntry_ds *e = whole_root ? nullptr : &ctx->root[at.idx];
    if (e && at.idx == src.idx && !slash) {
      // The entry itself, perhaps under another spelling: a rename in
      // place when the letter case differs.
      size_t cut = want.rfind('/');
      const char *base = want.c_str() + (cut == std::string::npos ? 0 : cut + 1);
      KELPO_ParseName(base, t->name);
      if (std::strcmp(t->name, NameOf(*e).s) == 0)
        return IsDir(*e) ? KELPO_EDIT_INSIDE : KELPO_EDIT_EXISTS;
      t->dir = at.up;
      t->path = at.dir;
      t->self = true;
      t->parents = at.parents;
      return KELPO_EDIT_OK;
    }
    if (e && !IsDir(*e)) return slash ? KELPO_EDIT_NODIR : KELPO_EDIT_EXISTS;
    // Into the directory, under the entry's own name.
    t->dir = whole_root ? -1 : at.idx;
    t->parents = at.parents;
    if (!whole_root) {
      t->parents.push_back(at.idx);
      t->path = at.dir.empty() ? std::string(NameOf(*e).s)
                               : at.dir + "/" + NameOf(*e).s;
    }
    std::memcpy(t->name, NameOf(ctx->root[src.idx]).s, 32);
    t->name[31] = 0;
    return KELPO_EDIT_OK;
  }
  if (slash) return KELPO_EDIT_NODIR;
  size_t cut = want.rfind('/');
  const char *base = cut == std::string::npos ? want.c_str()
                                              : want.c_str() + cut + 1;
  const char *end = KELPO_ParseName(base, t->name);
  if (!end || *end || !t->name[0]) return KELPO_EDIT_BADNAME;
  std::string parent = cut == std::string::npos ? "" : want.substr(0, cut);
  if (parent.find_first_not_of('/') == std::string::npos) {
    t->dir = -1;  // the root
    return KELPO_EDIT_OK;
  }
  Place d;
  if (!Resolve(ctx, parent.c_str(), &d)) {
    // A component the name rules refuse is the name's fault, not a
    // missing directory's.
    for (const char *s = parent.c_str(); *s;) {
      char comp[32];
      while (*s == '/') s++;
      if (!*s) break;
      const char *e = KELPO_ParseName(s, comp);
      if (!e || *e == ':') return KELPO_EDIT_BADNAME;
      s = e;
    }
    return KELPO_EDIT_NODIR;
  }
  if (!IsDir(ctx->root[d.idx])) return KELPO_EDIT_NODIR;
  t->dir = d.idx;
  t->parents = d.parents;
  t->parents.push_back(d.idx);
  t->path = d.dir.empty() ? std::string(NameOf(ctx->root[d.idx]).s)
                          : d.dir + "/" + NameOf(ctx->root[d.idx]).s;
  return KELPO_EDIT_OK;
}

// The first entry of directory d's chain (-1: the root), 0 when empty.
u32 HeadOf(const KELPO_Context *ctx, int d) {
  return d < 0 ? 0 : FirstChild(ctx->root[d]);
}

// The checks a target must pass beyond naming a directory.
int Check(const KELPO_Context *ctx, const Place &src, const Target &t) {
  for (int p : t.parents)
    if (p == src.idx) return KELPO_EDIT_INSIDE;
  if (!t.self) {
    u32 head = HeadOf(ctx, t.dir);
    int prev;
    if ((t.dir < 0 || head != 0) && FindIn(ctx, head, t.name, &prev) >= 0)
      return KELPO_EDIT_EXISTS;
  }
  int len = (int)(t.path.size() + (t.path.empty() ? 0 : 1) +
                  std::strlen(t.name));
  const KELPO_DirEntry_ds &e = ctx->root[src.idx];
  if (IsDir(e) && FirstChild(e) != 0) {
    int budget = ctx->ents;
    int below = DeepestBelow(ctx, src.idx, 1, &budget);
    if (below < 0) return KELPO_EDIT_TOOLONG;
    len += below;
  }
  return len > 255 ? KELPO_EDIT_TOOLONG : KELPO_EDIT_OK;
}

// The cache key `path` is `key` or a path below it (keys are stored
// paths, compared without regard to letter case as names are).
bool Under(const char *path, const std::string &key) {
  size_t n = key.size();
  if (!path || std::strlen(path) < n || (path[n] != 0 && path[n] != '/'))
    return false;
  for (size_t i = 0; i < n; i++)
    if (!KELPO_CharEq((unsigned char)path[i], (unsigned char)key[i]))
      return false;
  return true;
}

// Writes back the cached records at or below key. 0, or -1 when one could
// not be written.
int CommitUnder(KELPO_Context *ctx, const std::string &key) {
  int rc = 0;
  for (KELPO_CacheFile *c = ctx->mru; c; c = c->next)
    if (Under(c->path, key) && KELPO_CommitCache(ctx, c) < 0) rc = -1;
  return rc;
}

// Renames the cached records of the moved path and of every path below
// it, so their contents are found and written back under the new place.
void Rekey(KELPO_Context *ctx, const std::string &from, const std::string &to) {
  std::vector<KELPO_CacheFile *> moved;
  for (KELPO_CacheFile *&head : ctx->hash) {
    for (KELPO_CacheFile **pp = &head; *pp;) {
      KELPO_CacheFile *c = *pp;
      if (!Under(c->path, from)) {
        pp = &c->hnext;
        continue;
      }
      *pp = c->hnext;
      moved.push_back(c);
    }
  }
  for (KELPO_CacheFile *c : moved) {
    std::string key = to + (c->path + from.size());
    if (char *p = strdup(key.c_str())) {
      std::free(c->path);
      c->path = p;
    }
    int h = KELPO_HashName(c->path);
    c->hnext = ctx->hash[h];
    ctx->hash[h] = c;
  }
}

// The change in memory; commits it. A KELPO_EDIT_ result.
int Relink(KELPO_Context *ctx, const Place &src, const Target &t) {
  KELPO_DirEntry_ds *root = ctx->root;
  int x = src.idx;
  if (t.dir == src.up) {  // same chain: the name alone
    std::memset(root[x].name, 0, 32);
    std::memcpy(root[x].name, t.name, std::strlen(t.name));
    kelpo_EntryChanged(ctx, x);
    return KELPO_CommitRoot(ctx) < 0 ? KELPO_EDIT_WRITE : KELPO_EDIT_OK;
  }
  // The run of the entry and its forks leaves its chain.
  u32 last = (u32)x;
  for (int steps = 0; steps < ctx->ents; steps++) {
    u32 next = Chain(root[last]);
    if (next == 0 || next >= (u32)ctx->ents || !IsFork(root[next])) break;
    last = next;
  }
  u32 after = Chain(root[last]);
  if (src.prev >= 0) {
    KELPO_SetU32(root[src.prev].chain, after);
    kelpo_EntryChanged(ctx, src.prev);
  } else {
    KELPO_SetU32(root[src.up].crc32, after);
    kelpo_EntryChanged(ctx, src.up);
  }
  KELPO_SetU32(root[last].chain, 0);
  kelpo_EntryChanged(ctx, (int)last);
  // ... and ends the target chain.
  u32 head = HeadOf(ctx, t.dir);
  if (t.dir >= 0 && head == 0) {
    KELPO_SetU32(root[t.dir].crc32, (u32)x);
    kelpo_EntryChanged(ctx, t.dir);
  } else {
    u32 tail = head;
    for (int steps = 0; steps < ctx->ents; steps++) {
      u32 next = Chain(root[tail]);
      if (next == 0 || next >= (u32)ctx->ents) break;
      tail = next;
    }
    KELPO_SetU32(root[tail].chain, (u32)x);
    kelpo_EntryChanged(ctx, (int)tail);
  }
  std::memset(root[x].name, 0, 32);
  std::memcpy(root[x].name, t.name, std::strlen(t.name));
  kelpo_EntryChanged(ctx, x);
  return kelpo_CommitRootWhole(ctx) < 0 ? KELPO_EDIT_WRITE : KELPO_EDIT_OK;
}

int MovePath(KELPO_Context *ctx, const char *from, const char *to) {
  Place src;
  if (!Resolve(ctx, from, &src)) return KELPO_EDIT_NOENT;
  Target t;
  int rc = Aim(ctx, src, to, &t);
  if (rc == KELPO_EDIT_OK) rc = Check(ctx, src, t);
  if (rc != KELPO_EDIT_OK) return rc;
  if (src.idx == 0 && t.dir != src.up) return KELPO_EDIT_FIXED;
  std::string old_key = src.dir.empty() ? "" : src.dir + "/";
  old_key += NameOf(ctx->root[src.idx]).s;
  std::string new_key = t.path.empty() ? "" : t.path + "/";
  new_key += t.name;
  // What is pending reaches the image first: no cached record below the
  // moved path is written under its old path, and the step below is the
  // move alone.
  if (CommitUnder(ctx, old_key) < 0 || KELPO_CommitRoot(ctx) < 0)
    return KELPO_EDIT_WRITE;
  std::vector<KELPO_DirEntry_ds> was(ctx->root, ctx->root + ctx->ents);
  rc = Relink(ctx, src, t);
  KELPO_Private *p = ctx->priv;
  if (rc != KELPO_EDIT_OK) {
    // The image holds the old table or, when the write that failed had
    // landed all the same, the new one: memory follows it.
    bool landed = p && p->disk.size() == (size_t)ctx->ents &&
                  std::memcmp(p->disk.data(), ctx->root,
                              (size_t)ctx->ents * 64) == 0;
    if (!landed) {
      for (int i = 0; i < ctx->ents; i++)
        if (std::memcmp(&was[i], &ctx->root[i], 64) != 0) {
          ctx->root[i] = was[i];
          kelpo_EntryChanged(ctx, i);
        }
      return rc;
    }
  }
  Rekey(ctx, old_key, new_key);
  return rc;
}

}  // namespace

int KELPO_MovePath(KELPO_Context *ctx, const char *from, const char *to) {
  if (!ctx || !ctx->root || !ctx->fd || !from || !to) return KELPO_EDIT_NOENT;
  if (ctx->broken) {
    KELPO_CommitRoot(ctx);  // says why nothing is written
    return KELPO_EDIT_WRITE;
  }
  try {
    return MovePath(ctx, from, to);
  } catch (...) {
    std::printf("%s: out of memory\n", kelpo_ImageName(ctx));
    return KELPO_EDIT_WRITE;
  }
}

int KELPO_RemoveDir(KELPO_Context *ctx, const char *path) {
  if (!ctx || !ctx->root || !path) return KELPO_EDIT_NOENT;
  int i = KELPO_LocateFile(ctx, path);
  if (i < 0) return KELPO_EDIT_NOENT;
  const KELPO_DirEntry_ds &e = ctx->root[i];
  if (!IsDir(e)) return KELPO_EDIT_NOTDIR;
  // Hidden names ("$...") count: removing their directory would lose them.
  int steps = 0;
  for (u32 c = FirstChild(e); c != 0; c = Chain(ctx->root[c])) {
    if (c >= (u32)ctx->ents || ++steps > ctx->ents) return KELPO_EDIT_NOTEMPTY;
    if (ctx->root[c].name[0]) return KELPO_EDIT_NOTEMPTY;
  }
  if (KELPO_DeleteFile(ctx, path) < 0) return KELPO_EDIT_NOENT;
  return KELPO_CommitRoot(ctx) < 0 ? KELPO_EDIT_WRITE : KELPO_EDIT_OK;
}
