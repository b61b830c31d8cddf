// Placeholder: replaced by the real unit.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <cstdio>
#include "kelpo.h"
#include "deflate.h"

int QXZ2_EncodeStream(const byte *ibuf, byte *obuf, int isz, int osz) { return 0; }
