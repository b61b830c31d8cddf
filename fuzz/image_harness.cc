// The run of one image described in image_harness.h. Everything the run
// learns about a file is kept by its path as the walk formed it; the paths
// the writes touch are compared by their stored form (kelpo_CacheKey,
// ASCII case folded), so a second spelling of a touched file is not taken
// for an untouched one.
#include "image_harness.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "kelpo.h"
#include "kelpo_internal.h"

namespace kelpo_fuzz {
namespace {

constexpr int kMaxDepth = 64;
constexpr long kBudget = 20000;  // names and directories one walk visits

struct FileSeen {
  std::string path;
  bool read = false;
  bool good = false;  // read whole, and a plain file's checksum matches
  u32 crc = 0;
  u64 len = 0;
  KELPO_STAT st{};
};

struct Walk {
  std::vector<FileSeen> files;
  std::vector<std::string> dirs;
  long budget = kBudget;
  u64 bytes = 0;   // read in all
  u64 frag = 0;    // largest fragment size met
  std::string fault;
};

void Fail(std::string &fault, const std::string &what) {
  if (fault.empty()) fault = what;
}

std::vector<byte> Text(size_t n, unsigned seed) {
  static const char *words[] = {"kelp ", "image ", "block ", "span ",
                                "frag\n", "table ", "entry ", "zz "};
  std::vector<byte> v;
  while (v.size() < n) {
    seed = seed * 1103515245u + 12345u;
    for (const char *w = words[(seed >> 16) % 8]; *w && v.size() < n; w++)
      v.push_back((byte)*w);
  }
  return v;
}

// Reads the file whole through a read handle.
void ReadOne(KELPO_Context *ctx, const std::string &path, const KELPO_STAT &st,
             Walk &w) {
  FileSeen f;
  f.path = path;
  KELPO_FILE *h = KELPO_OpenFile(ctx, path.c_str(), "rb");
  if (h) {
    std::vector<byte> buf(65536);
    u32 crc = 0xFFFFFFFFu;
    for (int n; (n = KELPO_Read(h, buf.data(), (int)buf.size())) > 0;) {
      crc = KELPO_CRC32(buf.data(), n, crc);
      f.len += (u64)n;
    }
    // The load compares only a deflated fragment's or table's checksum;
    // the run compares every one.
    bool frag_crcs = true;
    if (KELPO_CacheFile *c = h->cache; c && c->frag) {
      int idx = KELPO_LocateFile(ctx, path.c_str());
      const KELPO_DirEntry_ds *e = idx >= 0 ? &ctx->root[idx] : nullptr;
      if (e && KELPO_GetU16(e->method) == 0) {
        std::vector<byte> table(KELPO_GetU32(e->usize));
        frag_crcs = kelpo_CacheReadAt(ctx, KELPO_GetU64(e->offset), table.data(),
                                      (u32)table.size()) == 0 &&
                    KELPO_CRC32(table.data(), (int)table.size(), 0xFFFFFFFFu) ==
                        KELPO_GetU32(e->crc32);
      }
      u64 F = 1ull << (c->frag_bits & 31);
      w.frag = std::max<u64>(w.frag, F);
      for (int i = 0; c->buffer && i < c->n_frag && (u64)i * F < c->lsize; i++) {
        u64 n = std::min<u64>(F, c->lsize - (u64)i * F);
        frag_crcs = frag_crcs && KELPO_CRC32(c->buffer + (u64)i * F, (int)n,
                                             0xFFFFFFFFu) == c->frag[i].crc;
      }
    }
    KELPO_Close(h);
    f.read = true;
    f.crc = crc;
    f.st = st;
    w.bytes += f.len;
    // Stored contents are not checked by the load, so the run does it. An
    // entry made but never written holds nothing, no block, and a
    // checksum of 0.
    bool plain = !(st.flags & (KELPO_FL_DIR | KELPO_FL_FRAG | KELPO_FL_INLINE));
    f.good = frag_crcs &&
             (!plain || crc == st.crc32 ||
              (f.len == 0 && st.csize == 0 && st.crc32 == 0));
    // Status and contents agree on the length (an inline entry's usize
    // field holds contents bytes instead).
    bool inl = (st.flags & (KELPO_FL_INLINE | KELPO_FL_FRAG)) == KELPO_FL_INLINE;
    if (!inl && f.len != st.usize)
      Fail(w.fault, "status and contents disagree on the length of " + path);
  }
  w.files.push_back(f);
}

void WalkDir(KELPO_Context *ctx, const std::string &dir, int depth, Walk &w) {
  if (--w.budget < 0) return;
  KELPO_DIR *d = KELPO_OpenDir(ctx, dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (char *n = KELPO_ReadDir(d)) {
    names.push_back(n);
    if (--w.budget < 0) break;
  }
  if (w.budget >= 0) {
    KELPO_RewindDir(d);
    size_t again = 0;
    while (again <= names.size() && KELPO_ReadDir(d)) again++;
    if (again != names.size())
      Fail(w.fault, "a rewound stream lists otherwise: " + dir);
  }
  KELPO_CloseDir(d);
  for (const std::string &n : names) {
    if (w.budget < 0 || ctx->broken) return;
    std::string path = dir.empty() ? n : dir + "/" + n;
    KELPO_STAT st;
    if (KELPO_StatFile(ctx, path.c_str(), &st) < 0) continue;
    if (st.flags & KELPO_FL_DIR) {
      w.dirs.push_back(path);
      if (depth < kMaxDepth) WalkDir(ctx, path, depth + 1, w);
      continue;
    }
    ReadOne(ctx, path, st, w);
  }
}

bool SameFile(const std::string &a, const std::string &b) {
  return kelpo_stricmp(kelpo_CacheKey(a.c_str()).c_str(),
                       kelpo_CacheKey(b.c_str()).c_str()) == 0;
}

bool Below(const std::string &p, const std::string &d) {
  std::string key = kelpo_CacheKey(p.c_str()), dk = kelpo_CacheKey(d.c_str());
  return key.size() >= dk.size() &&
         kelpo_stricmp(key.substr(0, dk.size()).c_str(), dk.c_str()) == 0;
}

// What the reserved header bytes 17 to 22 (zero in every image this
// system writes) choose among the writes, so the fuzzer varies them too.
struct Choice {
  unsigned shift = 0;   // which files the writes pick
  unsigned scale = 1;   // how long the rewrites are
  bool noise = false;   // rewrites that do not compress
  bool many = false;    // enough new files to grow the root table
  bool rmdir = false;   // a directory deleted as well
  bool evict = false;   // every record committed and released after the
                        // writes too, so the close loads nothing cached
  bool fork = false;    // a fork of a file made again (its block released)
  bool prepared = false;  // whole files written through prepared contents
  unsigned mv = 0;      // what is moved where (see Move)
  unsigned mv_pick = 0; // which entries the move picks
  unsigned rd_pick = 0; // which directory is removed
};

Choice Choose(const std::string &path) {
  Choice c;
  byte b[23] = {};
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    if (std::fread(b, 1, sizeof b, f) != sizeof b) std::memset(b, 0, sizeof b);
    std::fclose(f);
  }
  c.shift = b[17];
  c.scale = 1 + (b[18] & 63);
  c.noise = b[18] & 64;
  c.many = b[19] & 1;
  c.rmdir = b[19] & 2;
  c.evict = b[19] & 4;
  c.fork = b[19] & 8;
  c.prepared = b[19] & 16;
  c.mv = b[20];
  c.mv_pick = b[21];
  c.rd_pick = b[22];
  return c;
}

// The paths the writes touched, and the files they wrote whole and closed
// without a failure (their contents must read back after the reopen).
struct Writes {
  std::vector<std::string> touched, below;
  std::vector<FileSeen> wrote;
  void Touch(const std::string &p) {
    touched.push_back(p);
    std::erase_if(wrote, [&p](const FileSeen &f) { return SameFile(f.path, p); });
  }
  void TouchBelow(const std::string &d) {
    below.push_back(d);
    std::erase_if(wrote, [&d](const FileSeen &f) { return Below(f.path, d); });
  }
  // Everything whose path begins with a deleted directory's, in any
  // spelling, counts as touched: the same name may now lead elsewhere.
  bool Touched(const std::string &p) const {
    for (const std::string &t : touched)
      if (SameFile(t, p)) return true;
    for (const std::string &d : below)
      if (Below(p, d)) return true;
    return false;
  }
  // The move, the last write but the directory removal: from, where the
  // entry went (to, or to/name when to was a directory), and its result.
  std::string mv_from, mv_to;
  int mv_rc = KELPO_EDIT_NOENT;
  bool mv_dup = false;  // another entry is also reached by from's path
  std::string rd;       // the directory removed
  int rd_rc = KELPO_EDIT_NOENT;
  bool rd_dup = false;
};

// p itself or below it, by stored form, component-wise; the rest of the
// path (with its "/") in *rest.
bool AtOrBelow(const std::string &p, const std::string &d, std::string *rest) {
  std::string key = kelpo_CacheKey(p.c_str()), dk = kelpo_CacheKey(d.c_str());
  if (key.size() < dk.size() ||
      kelpo_stricmp(key.substr(0, dk.size()).c_str(), dk.c_str()) != 0 ||
      (key.size() > dk.size() && key[dk.size()] != '/'))
    return false;
  if (rest) *rest = p.substr(p.size() - (key.size() - dk.size()));
  return true;
}

// Entries of the walk that the path reaches (more than one only in a
// damaged directory with a name twice).
int Reached(const Walk &w, const std::string &p) {
  int n = 0;
  for (const FileSeen &f : w.files) n += SameFile(f.path, p);
  for (const std::string &d : w.dirs) n += SameFile(d, p);
  return n;
}

// Whether a later entry of p's directory bears p's name (letter case
// aside): one the path does not reach while the entry it reaches is there,
// and reaches once that entry has moved away.
bool Shadowed(KELPO_Context *ctx, const std::string &p) {
  int i = KELPO_LocateFile(ctx, p.c_str());
  if (i <= 0 || i >= ctx->ents) return false;
  const auto *name = reinterpret_cast<const byte *>(ctx->root[i].name);
  int steps = 0;
  for (u32 c = KELPO_GetU32(ctx->root[i].chain);
       c != 0 && c < (u32)ctx->ents && ++steps <= ctx->ents;
       c = KELPO_GetU32(ctx->root[c].chain)) {
    const auto *other = reinterpret_cast<const byte *>(ctx->root[c].name);
    int k = 0;
    while (k < 32 && name[k] && KELPO_CharEq(name[k], other[k])) k++;
    if (k == 32 || (!name[k] && !other[k])) return true;
  }
  return false;
}

bool Exists(KELPO_Context *ctx, const std::string &p) {
  KELPO_STAT st;
  return KELPO_StatFile(ctx, p.c_str(), &st) == 0;
}

bool IsDirAt(KELPO_Context *ctx, const std::string &p) {
  KELPO_STAT st;
  return KELPO_StatFile(ctx, p.c_str(), &st) == 0 && (st.flags & KELPO_FL_DIR);
}

std::string BaseName(const std::string &p) {
  size_t cut = p.rfind('/');
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

// A move picked by the input: a good file, a directory, a damaged file or
// nothing, to a new name at the root, into a directory under its own name,
// to a new name in a directory, onto a taken name, or below itself.
void Move(KELPO_Context *ctx, const Walk &w, const Choice &c,
          const std::vector<std::string> &good,
          const std::vector<std::string> &bad, Writes &wr) {
  unsigned k = c.mv_pick;
  auto at = [k](const std::vector<std::string> &v, unsigned j) {
    return v.empty() ? std::string("fz.none") : v[(k + j) % v.size()];
  };
  std::string from;
  switch (c.mv % 4) {
    case 0: from = at(good, 0); break;
    case 1: from = at(w.dirs, 0); break;
    case 2: from = at(bad, 0); break;
    default: from = "fz.none"; break;
  }
  std::string to;
  switch ((c.mv / 4) % 5) {
    case 0: to = "fz.mv"; break;
    case 1: to = w.dirs.empty() ? "fz.d" : at(w.dirs, 1); break;
    case 2: to = (w.dirs.empty() ? "fz.d" : at(w.dirs, 1)) + "/fz.mv"; break;
    case 3: to = at(good, 1); break;
    default: to = from + "/fz.mv"; break;
  }
  wr.mv_from = from;
  wr.mv_to = IsDirAt(ctx, to) ? to + "/" + BaseName(from) : to;
  wr.mv_dup = Reached(w, from) > 1 || Shadowed(ctx, from);
  wr.mv_rc = KELPO_MovePath(ctx, from.c_str(), to.c_str());
  if (wr.mv_rc != KELPO_EDIT_OK) return;
  // What the run wrote below the moved entry now lives below its new path.
  for (FileSeen &f : wr.wrote) {
    std::string rest;
    if (AtOrBelow(f.path, from, &rest)) f.path = wr.mv_to + rest;
  }
}

// An empty directory removed: one the walk found, one made for it, or a
// file (refused).
void RemoveDir(KELPO_Context *ctx, const Walk &w, const Choice &c,
               Writes &wr) {
  KELPO_MkDir(ctx, "fz.e");
  size_t n = w.dirs.size() + 2;
  size_t i = c.rd_pick % n;
  wr.rd = i < w.dirs.size() ? w.dirs[i] : i == n - 2 ? "fz.e" : "fz.new";
  wr.rd_dup = Reached(w, wr.rd) > 1;
  wr.rd_rc = KELPO_RemoveDir(ctx, wr.rd.c_str());
}

std::vector<byte> Noise(size_t n, unsigned seed) {
  std::vector<byte> v(n);
  for (byte &x : v) {
    seed = seed * 1103515245u + 12345u;
    x = (byte)(seed >> 16);
  }
  return v;
}

// Writes data through a handle opened in mode; a whole file written ("wb")
// without a failure is remembered in wr.
void Put(KELPO_Context *ctx, const std::string &path, const char *mode,
         const std::vector<byte> &data, Writes &wr, bool prepared = false) {
  KELPO_FILE *h = KELPO_OpenFile(ctx, path.c_str(), mode);
  if (!h) return;
  bool ok;
  if (prepared) {
    // As the shell's pipeline writes: contents encoded ahead, adopted by
    // the record when they make the whole file.
    KELPO_Prepared p;
    p.cap = (u32)data.size() + 1;
    p.contents.reset(static_cast<byte *>(std::malloc(p.cap)));
    if (!p.contents) std::abort();
    std::memcpy(p.contents.get(), data.data(), data.size());
    p.lsize = (u32)data.size();
    KELPO_PrepareContents(&p);
    ok = KELPO_WritePrepared(h, &p) == (int)data.size();
  } else {
    ok = KELPO_Write(h, data.data(), (int)data.size()) == (int)data.size();
  }
  ok = KELPO_Close(h) == 0 && ok;
  if (ok && mode[0] == 'w') {
    FileSeen f;
    f.path = path;
    f.read = true;
    f.len = data.size();
    f.crc = KELPO_CRC32(data.data(), (int)data.size(), 0xFFFFFFFFu);
    wr.wrote.push_back(f);
  }
}

// The writes of the run, picked from what the first walk found.
void Write(KELPO_Context *ctx, const Walk &w, const Choice &c, Writes &wr) {
  std::vector<std::string> good, bad;
  for (const FileSeen &f : w.files) {
    std::vector<std::string> &to = f.read ? good : bad;
    bool dup = false;
    for (const std::string &t : to) dup = dup || SameFile(t, f.path);
    if (!dup) to.push_back(f.path);
  }
  auto pick = [&c](std::vector<std::string> &v,
                   size_t i) -> const std::string * {
    return i < v.size() ? &v[(i + c.shift) % v.size()] : nullptr;
  };
  auto data = [&c](size_t n, unsigned seed) {
    return c.noise ? Noise(n * c.scale, seed) : Text(n * c.scale, seed);
  };
  wr.Touch("fz.new");
  Put(ctx, "fz.new", "wb", data(3000, 1), wr, c.prepared);
  if (const std::string *p = pick(good, 0)) {
    wr.Touch(*p);
    if (c.fork) {
      int idx = KELPO_LocateFile(ctx, p->c_str());
      if (idx >= 0) KELPO_CreateFork(ctx, idx, "info");
    }
    Put(ctx, *p, "wb", data(200, 2), wr, c.prepared);
    KELPO_SetFileTime(ctx, p->c_str(), 0x12345678u);
  }
  if (const std::string *p = pick(good, 1)) {
    wr.Touch(*p);
    if (KELPO_FILE *h = KELPO_OpenFile(ctx, p->c_str(), "rb")) {
      u32 len = KELPO_Seek(h, 0, 2);
      KELPO_Seek(h, len / 2, 0);
      KELPO_Write(h, "sixteen bytes!!!", 16);
      KELPO_Seek(h, 0, 2);
      std::vector<byte> tail = data(100, 3);
      KELPO_Write(h, tail.data(), (int)tail.size());
      KELPO_Close(h);
    }
  }
  if (const std::string *p = pick(good, 2)) {
    wr.Touch(*p);
    Put(ctx, *p, "a", data(50, 4), wr);
  }
  if (const std::string *p = pick(good, 3)) {
    wr.Touch(*p);
    KELPO_DeleteFile(ctx, p->c_str());
  }
  wr.Touch("fz.d/sub/f");
  KELPO_MkDir(ctx, "fz.d/sub");
  Put(ctx, "fz.d/sub/f", "wb", Text(500, 5), wr);
  if (!w.dirs.empty()) {
    wr.Touch(w.dirs[0] + "/fz.m/n");
    KELPO_MkDir(ctx, (w.dirs[0] + "/fz.m/n").c_str());
  }
  if (c.many) {
    for (int i = 0; i < 70; i++) {
      std::string p = "fz.many/" + std::to_string(i);
      wr.Touch(p);
      Put(ctx, p, "wb", Text(10 + i, 7 + i), wr);
    }
  }
  if (c.rmdir && !w.dirs.empty()) {
    // Its files stay in use, out of reach; none of them is compared.
    const std::string &d = w.dirs[c.shift % w.dirs.size()];
    wr.TouchBelow(d);
    KELPO_DeleteFile(ctx, d.c_str());
  }
  // Damaged files: one replaced, one deleted.
  if (const std::string *p = pick(bad, 0)) {
    wr.Touch(*p);
    Put(ctx, *p, "wb", Text(300, 6), wr, c.prepared);
  }
  if (const std::string *p = pick(bad, 1)) {
    wr.Touch(*p);
    KELPO_DeleteFile(ctx, p->c_str());
  }
  Move(ctx, w, c, good, bad, wr);
  RemoveDir(ctx, w, c, wr);
}

long FileLength(const std::string &path) {
  struct stat sb;
  return stat(path.c_str(), &sb) == 0 ? (long)sb.st_size : -1;
}

// Best fit visits every span and checks each ends before the next starts.
bool SpansSound(KELPO_Context *ctx) {
  if (!ctx->broken) KELPO_FindMinSpan(ctx, 1);
  return !ctx->broken;
}

// The check's verdicts against what the walk read: a file read whole (with
// a good checksum) is damaged only where the structure check names it, and
// a file called sound reads back whole. The figures add up.
void CheckAgrees(KELPO_Context *ctx, const Walk &w, std::string &fault) {
  std::vector<KELPO_Damage> found;
  int rc = KELPO_CheckImage(ctx, &found);
  if (rc != (found.empty() ? 0 : 1))
    Fail(fault, "the image check gives " + std::to_string(rc) + " with " +
                    std::to_string(found.size()) + " problems");
  for (const FileSeen &f : w.files) {
    std::string why;
    int r = KELPO_CheckFile(ctx, f.path.c_str(), &why);
    if (r == 0 && !f.read)
      Fail(fault, "the check calls sound a file that does not read: " + f.path);
    if (r != 0 && f.good) {
      int idx = KELPO_LocateFile(ctx, f.path.c_str());
      bool named = std::any_of(found.begin(), found.end(),
                               [idx](const KELPO_Damage &d) {
                                 return d.entry == idx;
                               });
      if (r < 0 || !named)
        Fail(fault, "the check calls damaged a file that reads whole: " +
                        f.path + " (" + why + ")");
    }
  }
  KELPO_ImageInfo in;
  if (KELPO_GetImageInfo(ctx, &in) < 0) {
    Fail(fault, "no figures for an open image");
    return;
  }
  long len = FileLength(kelpo_Priv(ctx)->host_path);
  if (in.ents != (u32)ctx->ents || (in.ents && in.used + in.free != in.ents - 1))
    Fail(fault, "the figures' table entries do not add up");
  if (len >= 0 && in.size != (u64)len)
    Fail(fault, "the figures give the image " + std::to_string(in.size) +
                    " bytes, the host " + std::to_string(len));
  if (in.free_total > in.size || in.free_largest > in.free_total ||
      in.free_gaps > in.free_total || (in.free_gaps == 0) != (in.free_total == 0))
    Fail(fault, "the figures' free space does not add up");
  // Entry 0 is in neither count of the table but heads the root's chain.
  if (in.files + in.dirs > in.used + (ctx->root[0].name[0] ? 1 : 0) ||
      in.fragmented > in.files)
    Fail(fault, "the figures count more files than entries");
  if (found.empty() && in.csize + in.free_total > in.size)
    Fail(fault, "the figures count more bytes than the image holds");
}

// The walk of an image opened again (after the writes, or compacted), with
// the checks every walk gets.
Walk WalkAgain(KELPO_Context *ctx, bool reference, const std::string &when,
               std::string &fault) {
  if (reference) kelpo_Priv(ctx)->reference = true;
  Walk w;
  WalkDir(ctx, "", 0, w);
  Fail(fault, w.fault);
  if (!SpansSound(ctx)) Fail(fault, "consistency check failed " + when);
  CheckAgrees(ctx, w, fault);
  return w;
}

// The file at path reads back whole as want did; what names it in a fault.
void ReadsAs(KELPO_Context *ctx, const std::string &path, const FileSeen &want,
             const std::string &what, std::string &fault) {
  Walk one;
  KELPO_STAT st;
  if (KELPO_StatFile(ctx, path.c_str(), &st) == 0) ReadOne(ctx, path, st, one);
  if (one.files.empty() || !one.files[0].read)
    Fail(fault, what + " is lost: " + path);
  else if (one.files[0].len != want.len || one.files[0].crc != want.crc)
    Fail(fault, what + " reads otherwise: " + path);
}

// Plain files decoded ahead from the host file, as the shell's pipeline
// does, agree with the load, and contents offered for a file are taken only
// while its entry still reads as offered.
void DecodeAgrees(KELPO_Context *ctx, const Walk &w, std::string &fault) {
  int fd = fileno(ctx->fd);
  int n = 0;
  for (const FileSeen &f : w.files) {
    if (!f.read || (f.st.flags & (KELPO_FL_DIR | KELPO_FL_FRAG | KELPO_FL_INLINE)))
      continue;
    if (++n > 64 || !fault.empty()) break;
    KELPO_Prepared p;
    int rc = KELPO_DecodeContents(fd, &f.st, &p);
    if (rc != 0) {
      if (f.good)
        Fail(fault, "a file that loads is not decoded ahead: " + f.path);
      continue;
    }
    if (p.lsize != f.len || p.crc != f.crc) {
      Fail(fault, "decoded ahead, a file reads otherwise: " + f.path);
      continue;
    }
    if (KELPO_IsCached(ctx, f.path.c_str())) continue;
    // Every other offer is of a status the entry no longer has, with
    // contents that must then not be taken.
    KELPO_STAT st = f.st;
    if (n & 1) {
      st.crc32 ^= 1;
      if (p.lsize) p.contents[0] ^= 0x55;
      else continue;
    }
    KELPO_OfferContents(ctx, f.path.c_str(), &st, &p);
    Walk one;
    ReadOne(ctx, f.path, f.st, one);
    if (!one.files[0].read || one.files[0].len != f.len ||
        one.files[0].crc != f.crc)
      Fail(fault, "with contents offered, a file reads otherwise: " + f.path);
  }
  if (KELPO_ClearCacheAll(ctx) < 0) Fail(fault, "clearing the cache failed");
}

// After the reopen: the moved entry is in exactly one place, the removed
// directory gone, and what was refused left where it was.
void EditsLanded(KELPO_Context *ctx, const Writes &wr, std::string &fault) {
  bool self = SameFile(wr.mv_from, wr.mv_to);
  bool rd_took = wr.rd_rc == KELPO_EDIT_OK && AtOrBelow(wr.mv_from, wr.rd, nullptr);
  if (wr.mv_rc == KELPO_EDIT_OK) {
    if (!Exists(ctx, wr.mv_to))
      Fail(fault, "a moved entry is not at " + wr.mv_to);
    if (!self && !wr.mv_dup && Exists(ctx, wr.mv_from))
      Fail(fault, "a moved entry is still at " + wr.mv_from);
  } else if (wr.mv_rc != KELPO_EDIT_NOENT && !rd_took &&
             !Exists(ctx, wr.mv_from)) {
    Fail(fault, "a refused move lost " + wr.mv_from);
  }
  if (wr.rd_rc == KELPO_EDIT_OK && !wr.rd_dup && Exists(ctx, wr.rd))
    Fail(fault, "a removed directory is still there: " + wr.rd);
  if (wr.rd_rc != KELPO_EDIT_OK && wr.rd_rc != KELPO_EDIT_NOENT &&
      !Exists(ctx, wr.rd))
    Fail(fault, "a refused directory removal lost " + wr.rd);
}

// Files of walk a, read whole, read the same in walk b (when neither ran
// out of budget); skip leaves some out.
template <typename Skip>
void SameFiles(const Walk &a, const Walk &b, Skip skip, const char *what,
               std::string &fault) {
  if (a.budget < 0 || b.budget < 0) return;
  std::map<std::string, const FileSeen *> now;
  for (const FileSeen &f : b.files) now.emplace(f.path, &f);
  for (const FileSeen &f : a.files) {
    if (!f.read || skip(f.path)) continue;
    auto it = now.find(f.path);
    if (it == now.end() || !it->second->read)
      Fail(fault, std::string(what) + " is lost: " + f.path);
    else if (it->second->len != f.len || it->second->crc != f.crc)
      Fail(fault, std::string(what) + " changed: " + f.path);
  }
}

std::vector<byte> Slurp(const std::string &path) {
  std::vector<byte> v;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    byte buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
      v.insert(v.end(), buf, buf + n);
    std::fclose(f);
  }
  return v;
}

// A copy of the image compacted in a directory of its own: the result
// opens, is as long as reported, has no gaps, and every file that read
// back whole reads back the same; a refusal leaves nothing behind.
void CompactCopy(const std::vector<byte> &data, const std::string &near,
                 bool reference, std::string &fault) {
  size_t cut = near.rfind('/');
  std::string tmpl =
      (cut == std::string::npos ? std::string(".") : near.substr(0, cut)) +
      "/kelpo-compact-XXXXXX";
  std::vector<char> dir(tmpl.begin(), tmpl.end());
  dir.push_back(0);
  if (!mkdtemp(dir.data())) return;
  std::string img = std::string(dir.data()) + "/c.img";
  FILE *f = std::fopen(img.c_str(), "wb");
  bool ok = f && (data.empty() || std::fwrite(data.data(), 1, data.size(), f) ==
                                      data.size());
  if (f) ok = std::fclose(f) == 0 && ok;
  KELPO_Context *ctx = ok ? KELPO_OpenImage(img.c_str()) : nullptr;
  if (ctx) {
    if (reference) kelpo_Priv(ctx)->reference = true;
    Walk before;
    WalkDir(ctx, "", 0, before);
    long long was = -1, now = -1;
    int rc = KELPO_CompactImage(&ctx, &was, &now);
    if (rc == 0 && (was != (long long)data.size() || now != FileLength(img)))
      Fail(fault, "the compaction reports lengths otherwise");
    if (!SpansSound(ctx)) Fail(fault, "consistency check failed in compacting");
    int closed = KELPO_CloseImage(ctx);
    if (rc == 0 && closed < 0) Fail(fault, "the compacted image does not close");
    if (rc == 0 && fault.empty()) {
      ctx = KELPO_OpenImage(img.c_str());
      if (!ctx) {
        Fail(fault, "the compacted image does not open");
      } else {
        Walk after = WalkAgain(ctx, reference, "after compacting", fault);
        KELPO_ImageInfo in;
        if (KELPO_GetImageInfo(ctx, &in) == 0 && in.free_total)
          Fail(fault, "the compacted image has " + std::to_string(in.free_total) +
                          " bytes free");
        KELPO_CloseImage(ctx);
        SameFiles(before, after, [](const std::string &) { return false; },
                  "a file compacted", fault);
      }
    }
  }
  int left = 0;
  if (DIR *d = opendir(dir.data())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      left += n != "c.img";
      std::remove((std::string(dir.data()) + "/" + n).c_str());
    }
    closedir(d);
  }
  rmdir(dir.data());
  if (left) Fail(fault, "the compaction left a file behind");
}

}  // namespace

Outcome RunImageFile(const std::string &path, bool reference) {
  KELPO_Init();
  Outcome out;
  long before = FileLength(path);
  Choice choice = Choose(path);
  std::vector<byte> original = Slurp(path);
  long checks = kelpo_spans_failures;
  KELPO_Context *ctx = KELPO_OpenImage(path.c_str());
  if (kelpo_spans_failures != checks)
    Fail(out.fault, "the open left a damaged block to the span tree's checks");
  if (!ctx) return out;
  out.opened = true;
  if (reference) kelpo_Priv(ctx)->reference = true;
  Walk first;
  WalkDir(ctx, "", 0, first);
  for (const FileSeen &f : first.files) (f.read ? out.files : out.damaged)++;
  std::string &fault = out.fault;
  Fail(fault, first.fault);
  if (!SpansSound(ctx)) Fail(fault, "consistency check failed in the walk");
  if (fault.empty()) CheckAgrees(ctx, first, fault);
  Writes wr;
  if (fault.empty()) {
    // Every record out of the cache: the writes load what they use again,
    // fragment tables included, from what the open registered.
    if (KELPO_ClearCacheAll(ctx) < 0) Fail(fault, "clearing the cache failed");
    DecodeAgrees(ctx, first, fault);
    Write(ctx, first, choice, wr);
    if (choice.evict && KELPO_ClearCacheAll(ctx) < 0)
      Fail(fault, "clearing the cache after the writes failed");
    if (!SpansSound(ctx)) Fail(fault, "consistency check failed in the writes");
  }
  bool broken = ctx->broken;
  int rc = KELPO_CloseImage(ctx);
  if (!fault.empty()) return out;
  if (rc < 0) Fail(fault, broken ? "the close found the image broken"
                                 : "the close could not write everything");

  // Growth stays within what the writes can need: the files rewritten
  // whole, a fragment or two, the root table moved (once more by the move).
  long after = FileLength(path);
  u64 room = (u64)before + 3 * first.bytes * choice.scale +
             4 * first.frag + (2u << 20) + 5000ull * choice.scale * 3;
  if (after < 0 || (u64)after > room)
    Fail(fault, "the image grew to " + std::to_string(after) + " bytes from " +
                    std::to_string(before));

  ctx = KELPO_OpenImage(path.c_str());
  if (!ctx) {
    Fail(fault, "the image opened, was written, and no longer opens");
    return out;
  }
  out.reopened = true;
  Walk second = WalkAgain(ctx, reference, "after reopening", fault);
  for (const FileSeen &f : wr.wrote) ReadsAs(ctx, f.path, f, "a file written", fault);
  EditsLanded(ctx, wr, fault);
  // The files the move took along read the same at their new paths.
  for (const FileSeen &f : first.files) {
    std::string rest;
    if (wr.mv_rc != KELPO_EDIT_OK || !f.read || wr.Touched(f.path) ||
        !AtOrBelow(f.path, wr.mv_from, &rest))
      continue;
    ReadsAs(ctx, wr.mv_to + rest, f, "a file moved from " + f.path, fault);
  }
  KELPO_CloseImage(ctx);

  auto skip = [&wr](const std::string &p) {
    return wr.Touched(p) ||
           (wr.mv_rc == KELPO_EDIT_OK && AtOrBelow(p, wr.mv_from, nullptr));
  };
  SameFiles(first, second, skip, "an untouched file", fault);
  if (fault.empty()) CompactCopy(original, path, reference, fault);
  return out;
}

Outcome RunImage(const uint8_t *data, size_t size) {
  const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr;
  if (!base) base = std::getenv("TMPDIR");
  if (!base || !*base) base = "/tmp";
  std::string path = std::string(base) + "/kelpo-image-run-" +
                     std::to_string((long)getpid()) + ".img";
  Outcome out;
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) {
    out.fault = "cannot write " + path;
    return out;
  }
  bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    std::remove(path.c_str());
    out.fault = "cannot write " + path;
    return out;
  }
  bool reference = size > 16 && (data[16] & 1);
  out = RunImageFile(path, reference);
  std::remove(path.c_str());
  return out;
}

}  // namespace kelpo_fuzz
