// The small tree of tree_fixture.h and its damaged forms.
#include "tree_fixture.h"

#include <cstdio>
#include <cstring>

namespace treefix {

// Entry indexes follow the order of the Add calls, and the header's enum spells them out: d is 1,
// a8.txt 2, and so on to top.txt at 24. An entry added or moved here shifts the later ones, so the
// enum must change with it. top.txt stays last because past_end needs its block at the end of the
// image.
Files AddTree(fragfix::ImageBuilder &b, const FragEdit &big_edit) {
  Files files;
  auto put = [&files](const std::string &path, std::vector<byte> data) {
    files[path] = std::move(data);
    return files[path];
  };
  int d = b.AddDir("d");
  b.AddDeflated("a8.txt", put("d/a8.txt", fragfix::Text(2000, 11)), d);
  b.AddDeflated("a9.txt", put("d/a9.txt", fragfix::Text(1500, 12)), d, 9);
  b.AddStored("st.bin", put("d/st.bin", fragfix::Noise(300, 13)), d);
  b.AddInline("in.txt", "inline!", d);
  put("d/in.txt", {'i', 'n', 'l', 'i', 'n', 'e', '!'});
  for (int i = 0; i < 12; i++) {
    char name[8];
    std::snprintf(name, sizeof name, "many%02d", i);
    b.AddStored(name, put(std::string("d/") + name, fragfix::Text(20 + i, 20 + i)),
                d);
  }
  fragfix::FragOpts o;
  // 3000 bytes at 1024 a fragment make three, of 1024, 1024 and 952 bytes, one for each method
  // listed: r[0] and r[2] are deflated, r[1] is stored.
  o.frag_size = 1024;
  o.methods = {8, 0, 8};
  // Set only when there is an edit, as calling an empty std::function throws. The references are
  // good for as long as o is, which ends with this function.
  if (big_edit) o.edit = [&b, &big_edit](auto &recs) { big_edit(b, recs); };
  b.AddFragmented("big.frag", put("d/big.frag", fragfix::Text(3000, 14)), o,
                  d);
  int sub = b.AddDir("sub", d);
  b.AddDeflated("deep.txt", put("d/sub/deep.txt", fragfix::Text(500, 15)),
                sub);
  int e = b.AddDir("e");
  b.AddDeflated("b.txt", put("e/b.txt", fragfix::Text(400, 16)), e);
  // Goes in without put, so the returned map has 20 files and no fork.
  b.AddStored("$:info", fragfix::Text(30, 17), e);  // b.txt's fork
  b.AddStored("top.txt", put("top.txt", fragfix::Text(40, 18)));
  return files;
}

namespace {

using fragfix::ImageBuilder;
using fragfix::Rec;

// Replaces the whole flag word, so a caller that wants an entry to stay a directory has to pass
// KELPO_FL_DIR again.
void SetFlags(ImageBuilder &b, int i, u16 flags) {
  KELPO_SetU16(b.Entry(i).flags, flags);
}

// The tree with one entry changed after it is laid out.
std::function<void(ImageBuilder &)> Tree(
    std::function<void(ImageBuilder &)> edit) {
  // edit is copied into the closure because Damages has returned by the time make runs. It is
  // called after AddTree, on entries whose offsets and sizes are already filled in.
  return [edit](ImageBuilder &b) {
    AddTree(b);
    edit(b);
  };
}

// The tree with big.frag's records changed.
std::function<void(ImageBuilder &)> TreeFrag(FragEdit edit) {
  // Unlike in Tree, the edit runs in the middle of AddTree, when the blocks before big.frag exist
  // and those of sub, e and top.txt do not.
  return [edit](ImageBuilder &b) { AddTree(b, edit); };
}

// A blank image holding one fragmented entry whose table is exactly recs,
// after 64 bytes of zeros at 4096 for the records that name a block.
std::function<void(ImageBuilder &)> Table(std::vector<Rec> recs) {
  return [recs](ImageBuilder &b) {
    std::vector<byte> pad(64, 0);
    b.Append(pad.data(), pad.size());
    b.AddTable("huge", recs);
  };
}

Rec Hole(u32 usize, u16 method, u32 csize = 0) {
  Rec r;
  r.usize = usize;
  r.method = method;
  r.csize = csize;
  // 64 + 63 * 64 = 4096, the start of the zeros that Table appends. So Hole(kGiB, 8, 10) names the
  // first 10 of those 64 bytes, while Hole(kGiB, 0) names no block and has offset 0.
  r.offset = csize ? 64 + 63 * 64 : 0;  // a block at 4096, when any
  return r;
}

}  // namespace

// Each form sets at most one of refusal and fail_frag: a refusal stops the open, a fail_frag lets
// it succeed with that one file reported. Where both are null, the odd image has to open with
// nothing reported.
std::vector<Damage> Damages() {
  const u32 kGiB = 1u << 30;
  return {
      // An entry's kind: directory before fragmented before inline.
      {"dir_inline", "a directory flagged inline too",
       Tree([](ImageBuilder &b) {
         SetFlags(b, kD, KELPO_FL_DIR | KELPO_FL_INLINE);
       }),
       nullptr, nullptr},
      {"dir_frag", "a directory flagged fragmented too",
       Tree([](ImageBuilder &b) {
         SetFlags(b, kD, KELPO_FL_DIR | KELPO_FL_FRAG);
       }),
       nullptr, nullptr},
      {"flags_ffff", "a directory with every flag bit set",
       Tree([](ImageBuilder &b) { SetFlags(b, kD, 0xFFFF); }), nullptr,
       nullptr},
      {"frag_inline", "a fragmented file flagged inline too",
       Tree([](ImageBuilder &b) {
         SetFlags(b, kBig, KELPO_FL_FRAG | KELPO_FL_INLINE);
       }),
       nullptr, nullptr},
      {"issue_loop", "flags 0xFFFF on d, whose chain loops back (8 -> 3)",
       Tree([](ImageBuilder &b) {
         SetFlags(b, kD, 0xFFFF);
         // Entry 8 is many02 and 3 is a9.txt. The loop is only met if d is still walked as a
         // directory with all the other bits set.
         KELPO_SetU32(b.Entry(8).chain, 3);
       }),
       "a directory chain loops", nullptr},
      {"loop_below_inline", "a loop below a directory flagged inline too",
       Tree([](ImageBuilder &b) {
         SetFlags(b, kD, KELPO_FL_DIR | KELPO_FL_INLINE);
         KELPO_SetU32(b.Entry(kDeep).chain, kSub);
       }),
       "a directory chain loops", nullptr},
      // Nothing stored, an offset all the same.
      {"empty_names_offset", "an empty file naming a.txt's offset",
       Tree([](ImageBuilder &b) {
         KELPO_DirEntry_ds &e = b.Entry(kTop);
         KELPO_SetU32(e.usize, 0);
         KELPO_SetU32(e.csize, 0);
         // The stored checksum is the complement of CRC-32, and the CRC-32 of nothing is 0, hence
         // 0xFFFFFFFF.
         KELPO_SetU32(e.crc32, 0xFFFFFFFFu);
         KELPO_SetU64(e.offset, 4096);
       }),
       nullptr, nullptr},
      {"empty_table_names_offset", "a fragmented file whose table is empty",
       Tree([](ImageBuilder &b) {
         KELPO_SetU32(b.Entry(kBig).csize, 0);
         KELPO_SetU64(b.Entry(kBig).offset, 4096);
       }),
       nullptr, "d/big.frag"},
      // Two blocks at one start.
      {"shared_start", "top.txt's entry naming a8.txt's block",
       Tree([](ImageBuilder &b) {
         std::memcpy(b.Entry(kTop).csize, b.Entry(kA8).csize, 4);
         KELPO_SetU64(b.Entry(kTop).offset, 4096);
       }),
       "two blocks start at one offset", nullptr},
      {"shared_start_short", "a 5-byte block where a8.txt's starts",
       Tree([](ImageBuilder &b) {
         // Same start but another length, so the refusal cannot rest on the two extents being
         // equal.
         KELPO_SetU32(b.Entry(kTop).csize, 5);
         KELPO_SetU32(b.Entry(kTop).usize, 5);
         KELPO_SetU64(b.Entry(kTop).offset, 4096);
       }),
       "two blocks start at one offset", nullptr},
      {"shared_start_frag", "a fragment where a8.txt's block starts",
       TreeFrag([](ImageBuilder &b, std::vector<Rec> &r) {
         r[1].offset = 4096;
         r[1].csize = KELPO_GetU32(b.Entry(kA8).csize);
       }),
       "two blocks start at one offset", nullptr},
      // Blocks whose ends pass 2 or 4 GiB.
      {"issue_4gib", "a8.txt's csize 0xFFFFFFFF at offset 4096",
       Tree([](ImageBuilder &b) {
         // 4096 + 0xFFFFFFFF is 0x100000FFF, which cut to 32 bits is 0xFFF, below the block's own
         // start; a 32-bit sum would miss the damage.
         KELPO_SetU32(b.Entry(kA8).csize, 0xFFFFFFFFu);
       }),
       "a block lies beyond 2 GiB", nullptr},
      {"overlap_2gib", "a block 2.25 GiB long over every later one",
       Tree([](ImageBuilder &b) {
         KELPO_SetU32(b.Entry(kSt).csize, 0x90000000u);
       }),
       "a block lies beyond 2 GiB", nullptr},
      {"offset_2gib", "top.txt at offset 2^31",
       Tree([](ImageBuilder &b) {
         KELPO_SetU64(b.Entry(kTop).offset, 0x80000000u);
       }),
       "a block lies beyond 2 GiB", nullptr},
      {"offset_4gib", "top.txt at 2^32 + 4096: a8.txt's start in 32 bits",
       Tree([](ImageBuilder &b) {
         // Cut to 32 bits, this would be refused as a shared start instead, so the reason given
         // tells the two apart.
         KELPO_SetU64(b.Entry(kTop).offset, (1ull << 32) + 4096);
       }),
       "a block lies beyond 2 GiB", nullptr},
      {"table_offset_4gib", "big.frag's table 4 GiB further on",
       Tree([](ImageBuilder &b) {
         u64 at = KELPO_GetU64(b.Entry(kBig).offset);
         KELPO_SetU64(b.Entry(kBig).offset, at + (1ull << 32));
       }),
       "a block lies beyond 2 GiB", nullptr},
      {"frag_offset_4gib", "a fragment 4 GiB further on",
       TreeFrag([](ImageBuilder &, std::vector<Rec> &r) {
         // r[2] is the last fragment. Beyond 2 GiB a record counts against its own file and the
         // image still opens; under 2 GiB but past the end, as in frag_past_end, the whole image
         // is refused.
         r[2].offset += 1ull << 32;
       }),
       nullptr, "d/big.frag"},
      // Blocks past the end of the file.
      {"past_end", "top.txt, the last block, 100 bytes longer",
       Tree([](ImageBuilder &b) {
         // Both sizes grow together, from 40 to 140, so the stored file's sizes still agree and
         // only the end of the block is wrong.
         u32 n = KELPO_GetU32(b.Entry(kTop).csize) + 100;
         KELPO_SetU32(b.Entry(kTop).csize, n);
         KELPO_SetU32(b.Entry(kTop).usize, n);
       }),
       "a block lies past the end of the image", nullptr},
      {"past_end_far", "top.txt at 256 MiB",
       Tree([](ImageBuilder &b) {
         KELPO_SetU64(b.Entry(kTop).offset, 0x10000000u);
       }),
       "a block lies past the end of the image", nullptr},
      {"frag_past_end", "a fragment at 256 MiB",
       TreeFrag([](ImageBuilder &, std::vector<Rec> &r) {
         r[1].offset = 0x10000000u;
       }),
       "a block lies past the end of the image", nullptr},
      // Tables describing more than their blocks can hold.
      {"table_gib_stored", "a 1 GiB stored fragment with nothing stored",
       Table({Hole(kGiB, 0)}), nullptr, "huge"},
      {"table_gib_deflated", "a 1 GiB deflated fragment from 10 bytes",
       Table({Hole(kGiB, 8, 10)}), nullptr, "huge"},
      {"table_gib_unknown", "two 1 GiB fragments of an unknown method",
       Table({Hole(kGiB, 5), Hole(kGiB, 5)}), nullptr, "huge"},
      {"table_f_2gib", "a fragment size of 2^31",
       Table({Hole(0x80000000u, 0)}), nullptr, "huge"},
      {"table_f_odd", "a fragment size that is no power of two",
       Table({Hole(1000, 0), Hole(1000, 0)}), nullptr, "huge"},
      {"frag_beyond", "a fragment at 2^31",
       TreeFrag([](ImageBuilder &, std::vector<Rec> &r) {
         r[0].offset = 0x80000000u;
       }),
       nullptr, "d/big.frag"},
  };
}

}  // namespace treefix
