// Looking into the image without changing it: "check" verifies stored files
// and the image's structure, "cat" writes one file's bytes to stdout, "stat"
// shows one entry's fields, "info" the image's figures. Paths are taken as
// "ls" takes them (absolute, or below klsh_vpwd); check's patterns as
// export takes them, relative to klsh_vpwd. Every name is printed through
// kelpo_Shown, and klsh_interrupted ends a walk or a copy between pieces.
// klsh_damage_found counts the damaged files check has reported.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "kelpo.h"
#include "kelposh.h"

namespace {

bool HaveImage() {
  if (klsh_ctx) return true;
  std::printf("No image open\n");
  return false;
}

bool IsRoot(const std::string &p) {
  return p.find_first_not_of('/') == std::string::npos;
}

// The entry a path names, or -1 after one line ("No such file").
int Entry(const char *arg, const std::string &path) {
  int i = path.empty() ? -1 : KELPO_LocateFile(klsh_ctx, path.c_str());
  if (i < 0 || i >= klsh_ctx->ents) {
    if (!path.empty()) std::printf("%s: No such file\n", kelpo_Shown(arg).c_str());
    return -1;
  }
  return i;
}

struct ImageDirCloser {
  void operator()(KELPO_DIR *d) const { KELPO_CloseDir(d); }
};

// --- check ----------------------------------------------------------------

struct Tally {
  long checked = 0;
  long damaged = 0;
  // Structure problems by entry, each shown once, with the file if it is
  // checked, else at the end of a whole-image check.
  std::map<int, KELPO_Damage> structure;
  // Entries checked: a chain that loops back (damage found above) must not
  // make one file count, or be reported, twice.
  std::set<int> seen;
};

void Report(const std::string &shown, const std::string &why, Tally &t) {
  std::printf("%s: damaged: %s\n", shown.c_str(), why.c_str());
  t.damaged++;
  klsh_damage_found++;
}

void CheckOne(const std::string &image, const std::string &rel, int idx,
              Tally &t) {
  if (!t.seen.insert(idx).second) return;
  t.checked++;
  auto it = t.structure.find(idx);
  if (it != t.structure.end()) {
    Report(kelpo_Shown(rel), it->second.why, t);
    t.structure.erase(it);
    return;
  }
  std::string why;
  if (KELPO_CheckFile(klsh_ctx, image.c_str(), &why) == 1)
    Report(kelpo_Shown(rel), why, t);
}

// Walks the image directory at path `dir` (relative path `rel` below the
// working directory), checking each file that pat (null: every file)
// matches.
void CheckDir(const std::string &dir, const std::string &rel, const char *pat,
              Tally &t) {
  errno = 0;
  std::unique_ptr<KELPO_DIR, ImageDirCloser> d(
      KELPO_OpenDir(klsh_ctx, dir.c_str()));
  // No directory may go unchecked in silence for want of memory.
  if (!d && errno == ENOMEM) throw std::bad_alloc();
  if (!d) return;
  while (!klsh_interrupted) {
    const char *name = KELPO_ReadDir(d.get());
    if (!name) break;
    std::string r = rel.empty() ? name : rel + "/" + name;
    std::string image = klsh_ImageJoin(dir, name);
    if (image.empty() || r.size() > 1023) {
      std::printf("Path Too Long: %s\n", kelpo_Shown(r).c_str());
      continue;
    }
    // Located, not stat'ed: the status of a fragmented file loads it, and
    // the loader would report a damaged one a second time.
    int idx = KELPO_LocateFile(klsh_ctx, image.c_str());
    if (idx < 0 || idx >= klsh_ctx->ents) continue;
    if (KELPO_GetU16(klsh_ctx->root[idx].flags) & KELPO_FL_DIR)
      CheckDir(image, r, pat, t);
    else if (!pat || KELPO_Match2(pat, r.c_str()) == 1)
      CheckOne(image, r, idx, t);
  }
}

}  // namespace

// --- stat -----------------------------------------------------------------

const char *klsh_MethodName(u16 method) {
  switch (method) {
    case 0:
      return "stored";
    case 8:
      return "deflated";
    case 9:
      return "deflated(64k)";
    default:
      return "unknown";
  }
}

namespace {

// The methods of a fragmented file's fragments, each named once.
std::string FragmentMethods(const KELPO_CacheFile *c) {
  std::string out;
  std::vector<u16> seen;
  for (int i = 0; i < c->n_frag; i++) {
    u16 m = c->frag[i].method;
    bool known = false;
    for (u16 s : seen) known = known || s == m;
    if (known) continue;
    seen.push_back(m);
    if (!out.empty()) out += ", ";
    out += klsh_MethodName(m);
  }
  return out;
}

void PrintModified(u32 t) {
  std::printf("Modified: %s\n", t ? KELPO_TimeStr(t) : "-");
}

}  // namespace

void KLSH_Check(char **a) {
  if (!HaveImage()) return;
  Tally t;
  std::vector<KELPO_Damage> found;
  KELPO_CheckImage(klsh_ctx, &found);
  std::vector<KELPO_Damage> image_wide;
  for (KELPO_Damage &d : found) {
    if (d.entry < 0)
      image_wide.push_back(d);
    else
      t.structure.emplace(d.entry, d);  // the first problem of each entry
  }
  // Damage to the image as a whole comes first, whatever was asked for.
  for (const KELPO_Damage &d : image_wide) {
    std::printf("%s: damaged: %s\n", KELPO_GetImageName(klsh_ctx),
                d.why.c_str());
    klsh_damage_found++;
  }
  if (!a[1]) {
    CheckDir("/", "", nullptr, t);
    // What the walk of files does not reach: forks.
    for (const auto &[idx, d] : t.structure)
      if (!klsh_interrupted) Report(kelpo_Shown(d.path), d.why, t);
  } else {
    for (int i = 1; a[i] && !klsh_interrupted; i++)
      CheckDir(klsh_vpwd, "", a[i], t);
  }
  if (klsh_interrupted) std::printf("Interrupted\n");
  std::printf("Checked %ld files, %ld damaged\n", t.checked, t.damaged);
}

void KLSH_Cat(char **a) {
  if (!a[1]) {
    std::printf("Usage: %s <path>\n", a[0]);
    return;
  }
  if (!HaveImage()) return;
  std::string path = klsh_ArgImagePath(a[1]);
  if (!path.empty() && IsRoot(path)) {
    std::printf("%s: Is a directory\n", kelpo_Shown(a[1]).c_str());
    return;
  }
  int idx = Entry(a[1], path);
  if (idx < 0) return;
  if (KELPO_GetU16(klsh_ctx->root[idx].flags) & KELPO_FL_DIR) {
    std::printf("%s: Is a directory\n", kelpo_Shown(a[1]).c_str());
    return;
  }
  KELPO_FILE *fd = KELPO_OpenFile(klsh_ctx, path.c_str(), "rb");
  if (!fd) {  // the loader has said why
    std::printf("%s: Cannot read\n", kelpo_Shown(a[1]).c_str());
    return;
  }
  std::fflush(stdout);
  static byte buf[16384];
  int n;
  while (!klsh_interrupted && (n = KELPO_Read(fd, buf, sizeof buf)) > 0)
    if (std::fwrite(buf, 1, n, stdout) != static_cast<size_t>(n)) break;
  std::fflush(stdout);
  KELPO_Close(fd);
}

void KLSH_Stat(char **a) {
  if (!a[1]) {
    std::printf("Usage: %s <path>\n", a[0]);
    return;
  }
  if (!HaveImage()) return;
  std::string path = klsh_ArgImagePath(a[1]);
  if (!path.empty() && IsRoot(path)) {
    std::printf("Name: /\nKind: directory\n");
    return;
  }
  int idx = Entry(a[1], path);
  if (idx < 0) return;
  const KELPO_DirEntry_ds &e = klsh_ctx->root[idx];
  char name[33];
  std::memcpy(name, e.name, 32);
  name[32] = 0;
  std::printf("Name: %s\n", kelpo_Shown(name).c_str());
  u16 flags = KELPO_GetU16(e.flags);
  u32 modified = KELPO_GetU32(e.date_time);
  if (flags & KELPO_FL_DIR) {
    std::printf("Kind: directory\n");
    PrintModified(modified);
    return;
  }
  if (!(flags & KELPO_FL_FRAG) && (flags & KELPO_FL_INLINE)) {
    // The contents lie in the entry's last 20 bytes; no checksum is kept.
    u16 len = KELPO_GetU16(e.method);
    if (len > 20) len = 20;
    std::printf("Kind: inline\nSize: %u\nStored: %u\nMethod: stored\n", len,
                len);
    std::printf("CRC32: %08X\n", KELPO_CRC32(e.crc32, len, 0xFFFFFFFFu));
    PrintModified(modified);
    std::printf("Offset: 0\n");
    return;
  }
  // A fragmented file's figures come from its loaded table; loaded first,
  // so that a damaged one is reported once, not again by the status.
  bool frag = flags & KELPO_FL_FRAG;
  KELPO_CacheFile *c =
      frag ? KELPO_GetCacheFragmented(klsh_ctx, path.c_str()) : nullptr;
  KELPO_STAT st;
  std::memset(&st, 0, sizeof st);
  if (!frag || c)
    KELPO_StatFile(klsh_ctx, path.c_str(), &st);
  else
    st.offset = static_cast<u32>(KELPO_GetU64(e.offset));
  std::printf("Kind: %s\n", frag ? "fragmented" : "file");
  std::printf("Size: %u\nStored: %u\n", st.usize, st.csize);
  std::printf("Method: %s\n",
              frag ? (c ? FragmentMethods(c).c_str() : "unknown")
                   : klsh_MethodName(st.method));
  std::printf("CRC32: %08X\n", st.crc32);
  PrintModified(modified);
  std::printf("Offset: %u\n", st.offset);
  if (frag) {
    if (c)
      std::printf("Fragments: %d of %u bytes\n", c->n_frag, 1u << c->frag_bits);
    else
      std::printf("Fragments: unreadable\n");
  }
}

void KLSH_Info(char **a) {
  (void)a;
  if (!HaveImage()) return;
  KELPO_ImageInfo in;
  if (KELPO_GetImageInfo(klsh_ctx, &in) < 0) {
    std::printf("Info: cannot read the image\n");
    return;
  }
  std::printf("Image: %s, %" PRIu64 " bytes\n", in.name, in.size);
  std::printf("Root table: %u entries: 1 for the root, %u used, %u free\n",
              in.ents, in.used, in.free);
  std::printf("Files: %" PRIu64 ", directories: %" PRIu64 "\n", in.files,
              in.dirs);
  // The share saved, as "ls" shows it (negative when stored larger).
  int64_t saved = in.usize ? 100 - static_cast<int64_t>(in.csize * 100 / in.usize)
                           : 0;
  std::printf("Stored: %" PRIu64 " bytes for %" PRIu64 " (%" PRId64
              "%% saved)\n",
              in.csize, in.usize, saved);
  std::printf("Free space: %" PRIu64 " bytes in %" PRIu64
              " gaps, largest %" PRIu64 "\n",
              in.free_total, in.free_gaps, in.free_largest);
  std::printf("Fragmented files: %" PRIu64 "\n", in.fragmented);
}
