// Placeholder: replaced by the real unit.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <cstdio>
#include "kelpo.h"
#include "inflate.h"

int QXUNZ_DecodeStream(const byte *ibuf, byte *obuf, int isz, int osz) { return 0; }

int QXUNZ_SetupTable(const byte *cl, int ncl, u16 *tc, u16 *tm, byte *tl, u16 *ti, u16 *tn) { return 0; }
u16 qxunz_ltab_idx[256];
u16 qxunz_ltab_code[288];
u16 qxunz_ltab_mask[288];
u16 qxunz_ltab_next[288];
byte qxunz_ltab_len[288];
u16 qxunz_dtab_idx[256];
u16 qxunz_dtab_code[32];
u16 qxunz_dtab_mask[32];
u16 qxunz_dtab_next[32];
byte qxunz_dtab_len[32];
int QXUNZ_SetupStatic(void) { return 0; }
int QXUNZ_TransposeByte(int v) { return v; }
int QXUNZ_TransposeWord(int v) { return v; }
