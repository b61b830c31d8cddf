// Linked into kelposh_fault, a test build of the shell: installs a failure
// under every write of the image, steered by the environment, so tests can
// run a real session with its k-th write failing.
//   KELPO_FAULT_AT=k      the k-th image write (from 1) fails
//   KELPO_FAULT_MODE=fail nothing of it lands | short: its first half lands
//   KELPO_FAULT_FROM=1    every write after it fails too (a full disk)
//   KELPO_FAULT_COUNT=p   at exit, the number of image writes goes to file p
//   KELPO_RENAME_AT=k     just before the k-th image write, host path
//                         KELPO_RENAME_FROM is renamed KELPO_RENAME_TO: the
//                         host changing under a walk at a known point
//   KELPO_TERM_OPENING=n  SIGTERM is raised just before host file n, named
//                         for an add, is opened: a signal that comes after
//                         the command's last look at it
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelpo_internal.h"
#include "kelposh.h"

namespace {

long at = 0;
bool short_write = false;
bool from_on = false;
long count = 0;
const char *count_file = nullptr;
long rename_at = 0;

size_t Hook(size_t n) {
  ++count;
  if (count == rename_at)
    std::rename(std::getenv("KELPO_RENAME_FROM"), std::getenv("KELPO_RENAME_TO"));
  if (at <= 0 || count < at) return n;
  if (count == at) return short_write ? n / 2 : 0;
  return from_on ? 0 : n;
}

void TermOpening(const char *name) {
  const char *at = std::getenv("KELPO_TERM_OPENING");
  if (at && std::strcmp(at, name) == 0) std::raise(SIGTERM);
}

void SaveCount() {
  if (!count_file) return;
  if (FILE *f = std::fopen(count_file, "w")) {
    std::fprintf(f, "%ld\n", count);
    std::fclose(f);
  }
}

const bool installed = [] {
  if (const char *s = std::getenv("KELPO_FAULT_AT")) at = std::atol(s);
  if (const char *s = std::getenv("KELPO_FAULT_MODE"))
    short_write = std::strcmp(s, "short") == 0;
  if (const char *s = std::getenv("KELPO_FAULT_FROM")) from_on = s[0] == '1';
  count_file = std::getenv("KELPO_FAULT_COUNT");
  if (const char *s = std::getenv("KELPO_RENAME_AT");
      s && std::getenv("KELPO_RENAME_FROM") && std::getenv("KELPO_RENAME_TO"))
    rename_at = std::atol(s);
  kelpo_image_write_hook = Hook;
  klsh_host_open_hook = TermOpening;
  std::atexit(SaveCount);
  return true;
}();

}  // namespace
