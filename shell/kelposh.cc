// Placeholder: replaced by the real shell.
#include "kelposh.h"
KELPO_Context *klsh_ctx;
char klsh_rpwd[256];
char klsh_vpwd[256] = "/";
volatile int klsh_interrupted;
int main() { return 0; }
