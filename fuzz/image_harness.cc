// The run of one image described in image_harness.h. Everything the run
// learns about a file is kept by its path as the walk formed it; the paths
// the writes touch are compared by their stored form (kelpo_CacheKey,
// ASCII case folded), so a second spelling of a touched file is not taken
// for an untouched one.
#include "image_harness.h"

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
  u32 crc = 0;
  u64 len = 0;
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
    if (h->cache && h->cache->frag)
      w.frag = std::max<u64>(w.frag, 1ull << (h->cache->frag_bits & 31));
    KELPO_Close(h);
    f.read = true;
    f.crc = crc;
    w.bytes += f.len;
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
};

// What the reserved header bytes 17 to 19 (zero in every image this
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
};

Choice Choose(const std::string &path) {
  Choice c;
  byte b[20] = {};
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
  return c;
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
         const std::vector<byte> &data, Writes &wr) {
  KELPO_FILE *h = KELPO_OpenFile(ctx, path.c_str(), mode);
  if (!h) return;
  bool ok = KELPO_Write(h, data.data(), (int)data.size()) == (int)data.size();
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
  Put(ctx, "fz.new", "wb", data(3000, 1), wr);
  if (const std::string *p = pick(good, 0)) {
    wr.Touch(*p);
    if (c.fork) {
      int idx = KELPO_LocateFile(ctx, p->c_str());
      if (idx >= 0) KELPO_CreateFork(ctx, idx, "info");
    }
    Put(ctx, *p, "wb", data(200, 2), wr);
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
    Put(ctx, *p, "wb", Text(300, 6), wr);
  }
  if (const std::string *p = pick(bad, 1)) {
    wr.Touch(*p);
    KELPO_DeleteFile(ctx, p->c_str());
  }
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

}  // namespace

Outcome RunImageFile(const std::string &path, bool reference) {
  KELPO_Init();
  Outcome out;
  long before = FileLength(path);
  Choice choice = Choose(path);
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
  Writes wr;
  if (fault.empty()) {
    // Every record out of the cache: the writes load what they use again,
    // fragment tables included, from what the open registered.
    if (KELPO_ClearCacheAll(ctx) < 0) Fail(fault, "clearing the cache failed");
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
  // whole, a fragment or two, the root table moved.
  long after = FileLength(path);
  u64 room = (u64)before + 3 * first.bytes * choice.scale +
             4 * first.frag + (1u << 20) + 5000ull * choice.scale * 3;
  if (after < 0 || (u64)after > room)
    Fail(fault, "the image grew to " + std::to_string(after) + " bytes from " +
                    std::to_string(before));

  ctx = KELPO_OpenImage(path.c_str());
  if (!ctx) {
    Fail(fault, "the image opened, was written, and no longer opens");
    return out;
  }
  out.reopened = true;
  if (reference) kelpo_Priv(ctx)->reference = true;
  Walk second;
  WalkDir(ctx, "", 0, second);
  Fail(fault, second.fault);
  if (!SpansSound(ctx)) Fail(fault, "consistency check failed after reopening");
  for (const FileSeen &f : wr.wrote) {
    Walk one;
    KELPO_STAT st;
    if (KELPO_StatFile(ctx, f.path.c_str(), &st) == 0) ReadOne(ctx, f.path, st, one);
    if (one.files.empty() || !one.files[0].read)
      Fail(fault, "a file written is lost: " + f.path);
    else if (one.files[0].len != f.len || one.files[0].crc != f.crc)
      Fail(fault, "a file written reads otherwise: " + f.path);
  }
  KELPO_CloseImage(ctx);

  if (first.budget >= 0 && second.budget >= 0) {
    std::map<std::string, const FileSeen *> now;
    for (const FileSeen &f : second.files) now.emplace(f.path, &f);
    for (const FileSeen &f : first.files) {
      if (!f.read || wr.Touched(f.path)) continue;
      auto it = now.find(f.path);
      if (it == now.end() || !it->second->read)
        Fail(fault, "an untouched file is lost: " + f.path);
      else if (it->second->len != f.len || it->second->crc != f.crc)
        Fail(fault, "an untouched file changed: " + f.path);
    }
  }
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
