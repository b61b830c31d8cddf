// Editing the image's tree: "mv" renames or moves an entry, "rmdir" removes
// an empty directory, "compact" rewrites the image without gaps. Paths are
// taken from klsh_vpwd unless absolute, formed in 256-byte buffers and
// refused with one line when they do not fit. Each command commits what it
// changed before it returns (the library does it as one step), reports a
// failed write once, and counts it in klsh_write_failed. Names are printed
// through kelpo_Shown, as the user typed them.
#include <cstdio>
#include <cstring>
#include <string>

#include "kelpo.h"
#include "kelposh.h"

namespace {

constexpr int kPathSize = 256;

bool HaveImage() {
  if (klsh_ctx) return true;
  std::printf("No image open\n");
  return false;
}

// The image path an argument names. False, after one line, when it does
// not fit.
bool ImagePath(char (&buf)[kPathSize], const char *arg) {
  int n = arg[0] == '/'
              ? std::snprintf(buf, kPathSize, "%s", arg)
              : std::snprintf(buf, kPathSize, "%s/%s", klsh_vpwd, arg);
  if (n >= 0 && n < kPathSize) return true;
  std::printf("%s: Path too long\n", kelpo_Shown(arg).c_str());
  return false;
}

void WriteFailed(const char *arg) {
  const char *why = KELPO_WriteError(klsh_ctx);
  std::printf("Fail Write: %s: %s\n", kelpo_Shown(arg).c_str(),
              why ? why : "Input/output error");
  klsh_write_failed++;
}

}  // namespace

void KLSH_Move(char **a) {
  if (!a[1] || !a[2]) {
    std::printf("Usage: %s <from> <to>\n", a[0]);
    return;
  }
  if (!HaveImage()) return;
  char from[kPathSize], to[kPathSize];
  if (!ImagePath(from, a[1]) || !ImagePath(to, a[2])) return;
  KELPO_ClearWriteError(klsh_ctx);
  std::string f = kelpo_Shown(a[1]), t = kelpo_Shown(a[2]);
  switch (KELPO_MovePath(klsh_ctx, from, to)) {
    case KELPO_EDIT_OK: break;
    case KELPO_EDIT_NOENT:
      std::printf("%s: No such file or directory\n", f.c_str());
      break;
    case KELPO_EDIT_EXISTS: std::printf("%s: File exists\n", t.c_str()); break;
    case KELPO_EDIT_INSIDE:
      std::printf("%s: Cannot move a directory into itself\n", f.c_str());
      break;
    case KELPO_EDIT_BADNAME: std::printf("%s: Bad name\n", t.c_str()); break;
    case KELPO_EDIT_NODIR:
      std::printf("%s: No such directory\n", t.c_str());
      break;
    case KELPO_EDIT_TOOLONG:
      std::printf("%s: Path too long\n", t.c_str());
      break;
    case KELPO_EDIT_FIXED: std::printf("%s: Cannot be moved\n", f.c_str()); break;
    default: WriteFailed(a[1]); break;
  }
}

void KLSH_RmDir(char **a) {
  if (!a[1]) {
    std::printf("Usage: %s <path>\n", a[0]);
    return;
  }
  if (!HaveImage()) return;
  char path[kPathSize];
  if (!ImagePath(path, a[1])) return;
  KELPO_ClearWriteError(klsh_ctx);
  std::string p = kelpo_Shown(a[1]);
  switch (KELPO_RemoveDir(klsh_ctx, path)) {
    case KELPO_EDIT_OK: break;
    case KELPO_EDIT_NOENT:
      std::printf("%s: No such directory\n", p.c_str());
      break;
    case KELPO_EDIT_NOTDIR:
      std::printf("%s: Not a directory\n", p.c_str());
      break;
    case KELPO_EDIT_NOTEMPTY:
      std::printf("%s: Directory not empty\n", p.c_str());
      break;
    default: WriteFailed(a[1]); break;
  }
}

void KLSH_Compact(char **a) {
  (void)a;
  if (!HaveImage()) return;
  // The library reports the outcome in one line either way.
  if (KELPO_CompactImage(&klsh_ctx, nullptr, nullptr) == -2)
    klsh_write_failed++;
}
