// Placeholder: replaced by the real unit.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <cstdio>
#include "kelpo.h"
#include "inflate.h"

int QXUNZ_DecodeStream(const byte *ibuf, byte *obuf, int isz, int osz) { return 0; }

int QXUNZ_SetupTable(const byte *cl, int ncl, u16 *tc, u16 *tm, byte *tl, u16 *ti, u16 *tn) { return 0; }
