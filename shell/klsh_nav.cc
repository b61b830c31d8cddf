// Placeholder: replaced by the real unit.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <cstdio>
#include "kelpo.h"
#include "kelposh.h"

void KLSH_CD(char **a) {}

void KLSH_LS(char **a) {}

void KLSH_LLS(char **a) {}

void KLSH_MkDir(char **a) {}

void KLSH_LMkDir(char **a) {}

void KLSH_Help(char **a) {}
