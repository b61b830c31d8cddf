// The shell's process-wide state, kept apart from main so that the command
// handlers can also be driven in-process by tests.
#include "kelposh.h"

#include <cstdio>

KELPO_Context *klsh_ctx;

int klsh_ImageFd() {
  return klsh_ctx && klsh_ctx->fd ? fileno(klsh_ctx->fd) : -1;
}

char klsh_rpwd[256];
char klsh_vpwd[256] = "/";
volatile int klsh_interrupted;
int klsh_write_failed;
int klsh_damage_found;

std::string klsh_ImageJoin(std::string_view dir, std::string_view rel) {
  std::string path(dir);
  if (path.empty() || path.back() != '/') path += '/';
  path += rel;
  // The leading "/" is not part of what the library stores.
  if (path.size() > kKlshImagePathMax) return "";
  return path;
}

std::string klsh_ArgImagePath(const char *arg) {
  std::string path =
      arg[0] == '/' ? std::string(arg) : klsh_ImageJoin(klsh_vpwd, arg);
  if (path.empty() || path.size() > kKlshImagePathMax) {
    std::printf("%s: Path too long\n", kelpo_Shown(arg).c_str());
    return "";
  }
  return path;
}
