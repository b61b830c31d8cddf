// The shell's process-wide state, kept apart from main so that the command
// handlers can also be driven in-process by tests.
#include "kelposh.h"

KELPO_Context *klsh_ctx;
char klsh_rpwd[256];
char klsh_vpwd[256] = "/";
volatile int klsh_interrupted;
int klsh_write_failed;
int klsh_damage_found;
