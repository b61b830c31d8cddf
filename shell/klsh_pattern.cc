// Placeholder: replaced by the real unit.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <cstdio>
#include "kelpo.h"
#include "kelposh.h"

void KLSH_Import(char **a) {}

void KLSH_Export(char **a) {}

void KLSH_Delete(char **a) {}

void KLSH_Import_R(const char *path, const char *pat) {}

void KLSH_Export_R(const char *path, const char *pat) {}

void KLSH_Delete_R(const char *path, const char *pat) {}
