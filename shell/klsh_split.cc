// Placeholder: replaced by the real unit.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <cstdio>
#include "kelpo.h"
#include "kelposh.h"

void * kralloc(int size) { return nullptr; }

void * kalloc(int size) { return nullptr; }

char ** ksplit(const char *line) { return nullptr; }
