// Editing the image's tree: "mv" renames or moves an entry, "rmdir" removes
// an empty directory, "compact" rewrites the image without gaps. Paths are
// taken from klsh_vpwd unless absolute (klsh_ArgImagePath) and refused
// with one line when too long. Each command commits what it
// changed before it returns (the library does it as one step), reports a
// failed write once, and counts it in klsh_write_failed. Names are printed
// through kelpo_Shown, as the user typed them.
#include <cstdio>
#include <cstring>
#include <string>

#include "kelpo.h"
#include "kelposh.h"

namespace {

bool HaveImage() {
  if (klsh_ctx) return true;
  std::printf("No image open\n");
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
  std::string from = klsh_ArgImagePath(a[1]);
  if (from.empty()) return;
  std::string to = klsh_ArgImagePath(a[2]);
  if (to.empty()) return;
  KELPO_ClearWriteError(klsh_ctx);
  std::string f = kelpo_Shown(a[1]), t = kelpo_Shown(a[2]);
  switch (KELPO_MovePath(klsh_ctx, from.c_str(), to.c_str())) {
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
  std::string path = klsh_ArgImagePath(a[1]);
  if (path.empty()) return;
  KELPO_ClearWriteError(klsh_ctx);
  std::string p = kelpo_Shown(a[1]);
  switch (KELPO_RemoveDir(klsh_ctx, path.c_str())) {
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
