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
