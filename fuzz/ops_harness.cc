// The run described in ops_harness.h. The model keeps the tree as nodes in
// chain order, each file's contents in a buffer that its handles share: a
// file made again ("wb") or deleted gets a new buffer, and handles left on
// the old one go on reading and writing it, as the library's handles go on
// with a record taken out of its table, whose writes reach nothing.
#include "ops_harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "frag_builder.h"
#include "kelpo.h"
#include "kelpo_internal.h"

namespace kelpo_ops {
namespace {

constexpr u32 kLimit = 0x7FFFFFFFu;  // the largest file
// Caps the handles the steps hold open. Open reads its choices from the input first and then does
// nothing when the table is full. The handle CompareFile opens for itself comes on top of these.
constexpr size_t kMaxHandles = 8;
// Input left over after this many steps is ignored; the final reopen still runs.
constexpr int kMaxSteps = 4000;

// The input, read a byte at a time; zeros once it is used up.
struct In {
  const uint8_t *p;
  size_t n;
  size_t i = 0;
  bool More() const { return i < n; }
  // Past the end this yields 0 without moving i, so a step cut short by the end of the input still
  // completes, with its remaining choices all zero.
  u32 U8() { return i < n ? p[i++] : 0; }
  u32 U16() {
    // The low byte comes first. It is read in a statement of its own because C++ does not fix the
    // order in which the two sides of "|" are evaluated, and the same input must mean the same run
    // everywhere.
    u32 a = U8();
    return a | (U8() << 8);
  }
  // A choice from 0 to k - 1 out of one byte, so choices past the first 256 cannot be reached.
  // With k of 0 the answer is 0 and no byte is used up.
  u32 Pick(u32 k) { return k ? U8() % k : 0; }
};

// --- the model ---------------------------------------------------------------

struct Buf {
  // Shared by the file's node and the handles opened on it, so a write through one handle shows at
  // once in the others and in the next comparison.
  std::vector<byte> b;
  // Cleared by Kill and by a "wb" open. Writes to a buffer that is no longer live still change its
  // bytes for the handles left on it, but do not mark it dirty.
  bool live = true;    // still the contents of a file in the tree
  // While this is set, sizes and checksums are not compared, but the contents read through a
  // handle still are.
  bool dirty = false;  // written since the library last committed them
};

struct Node {
  std::string name;  // as stored: shortened when longer than 31 bytes
  bool dir = false;
  bool fork = false;  // a "$:" entry, which follows its file in the chain
  // Null for directories, so callers test dir before they follow it.
  std::shared_ptr<Buf> data;  // files only
  std::vector<std::unique_ptr<Node>> kids;  // chain order
  // Does not own. Null for the root and for a node taken out by Detach; Append sets it again.
  Node *up = nullptr;
};

// ASCII letters only: the bytes of an accented letter in UTF-8 have to match exactly.
int Fold(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool SameName(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (Fold((unsigned char)a[i]) != Fold((unsigned char)b[i])) return false;
  return true;
}

// A path split as the library splits it: runs of "/" separate components,
// a component over 31 bytes is stored shortened. ok is false when a
// component holds a ":" or passes 255 bytes (such a path names nothing).
struct Parsed {
  // Holds stored names. It is filled even when ok is false, so ok has to be tested before the
  // components are used.
  std::vector<std::string> comps;
  bool ok = true;
  size_t stored = 0;  // length of the stored form
};

std::string Stored(const std::string &comp) {
  if (comp.size() <= 31) return comp;
  // Room for 31 bytes and the terminator, the longest name an entry keeps.
  char buf[32];
  kelpo_ShortenName(comp.data(), (int)comp.size(), buf);
  return buf;
}

// For "/a//dir" this gives the components "a" and "dir" and a stored length of 1 + 1 + 3 = 5. An
// empty path, or one of slashes alone, gives no components with ok still true, and callers treat
// that as the root or refuse it.
Parsed Parse(const std::string &path) {
  Parsed p;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      i++;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string c = path.substr(i, j - i);
    // Tested on the component as written, before shortening: 255 bytes pass and are stored
    // shortened, 256 do not.
    if (c.find(':') != std::string::npos || c.size() > 255) p.ok = false;
    std::string s = Stored(c);
    p.stored += (p.comps.empty() ? 0 : 1) + s.size();
    p.comps.push_back(s);
    i = j;
  }
  return p;
}

// The first match in chain order, whatever the case of the letters. The forks in the chain are
// compared too, but their ":" keeps a valid path from naming one.
Node *Kid(const Node *d, const std::string &name) {
  for (const auto &k : d->kids)
    if (SameName(k->name, name)) return k.get();
  return nullptr;
}

// The node a valid, non-empty path names, or null.
Node *Find(Node *root, const Parsed &p) {
  // The root has no components and so is not found here; List and ModelMove deal with it
  // themselves.
  if (!p.ok || p.comps.empty()) return nullptr;
  Node *n = root;
  for (const std::string &c : p.comps) {
    // A file in the middle of a path ends the search: nothing lies below it.
    if (!n->dir) return nullptr;
    n = Kid(n, c);
    if (!n) return nullptr;
  }
  return n;
}

std::string PathOf(const Node *n) {
  std::string s;
  // Stops at the node without a parent, so the root gives "" and the result has no leading "/".
  for (; n && n->up; n = n->up) s = s.empty() ? n->name : n->name + "/" + s;
  return s;
}

// Files and directories as the image's figures count them: a file whose
// name begins with "$" is taken for a fork.
void Count(const Node *n, u64 *files, u64 *dirs) {
  for (const auto &k : n->kids) {
    if (k->fork) continue;
    if (k->dir) {
      ++*dirs;
      Count(k.get(), files, dirs);
    } else if (k->name[0] != '$') {
      ++*files;
    }
  }
}

// Must run before the nodes are destroyed. The buffers themselves live on as long as a handle
// shares them, and live is what tells such a handle's writes and its close that they no longer
// concern the tree.
void Kill(Node *n) {
  if (n->data) n->data->live = false;
  for (auto &k : n->kids) Kill(k.get());
}

// Takes out this one node; forks behind it keep their places, unlike in DetachRun. The caller gets
// the ownership, and dropping the result destroys the node with everything below it.
std::unique_ptr<Node> Detach(Node *n) {
  Node *up = n->up;
  for (auto it = up->kids.begin(); it != up->kids.end(); ++it)
    if (it->get() == n) {
      // Moved out before the erase, which would otherwise destroy the node. The erase also makes
      // the iterator invalid, hence the return inside the loop.
      std::unique_ptr<Node> own = std::move(*it);
      up->kids.erase(it);
      own->up = nullptr;
      return own;
    }
  return nullptr;
}

// The entry and the forks right after it, out of their chain, in order.
std::vector<std::unique_ptr<Node>> DetachRun(Node *n) {
  // n must be in its parent's chain, since the search result is used without a test.
  Node *up = n->up;
  std::vector<std::unique_ptr<Node>> run;
  auto it = std::find_if(up->kids.begin(), up->kids.end(),
                         [n](const auto &k) { return k.get() == n; });
  auto end = it + 1;
  while (end != up->kids.end() && (*end)->fork) ++end;
  // Leaves null pointers in the chain until the erase that follows. The nodes' up still points to
  // the old parent until Append changes it.
  for (auto i = it; i != end; ++i) run.push_back(std::move(*i));
  up->kids.erase(it, end);
  return run;
}

// New entries go to the end of the chain, the order the listings are compared in. The pointer
// returned stays good when kids grows, since the vector holds pointers to the nodes and not the
// nodes themselves.
Node *Append(Node *d, std::unique_ptr<Node> n) {
  n->up = d;
  d->kids.push_back(std::move(n));
  return d->kids.back().get();
}

// The name must already be in stored form and not yet taken in d; neither is tested here.
Node *NewNode(Node *d, const std::string &name, bool dir) {
  auto n = std::make_unique<Node>();
  n->name = name;
  n->dir = dir;
  if (!dir) n->data = std::make_shared<Buf>();
  return Append(d, std::move(n));
}

// The longest stored path below a directory, relative to it, with its
// leading "/".
size_t Deepest(const Node *d) {
  size_t most = 0;
  for (const auto &k : d->kids) {
    // A directory holding "sub", which holds "a.txt", gives (1 + 3) + (1 + 5) = 10. Forks count
    // with their full names, so "$:info" alone gives 7.
    size_t len = 1 + k->name.size();
    if (k->dir && !k->kids.empty()) len += Deepest(k.get());
    most = std::max(most, len);
  }
  return most;
}

// Lists a directory before what is below it, in chain order. The order is fixed by the tree alone,
// so one input byte picks the same entry when a run is repeated. The pointers hold until the tree
// changes.
void AllNodes(Node *n, std::vector<Node *> &out) {
  for (auto &k : n->kids) {
    if (k->fork) continue;
    out.push_back(k.get());
    if (k->dir) AllNodes(k.get(), out);
  }
}

// --- names the paths are made of ---------------------------------------------

const std::vector<std::string> &Pool() {
  // Several names are those Setup gives the built image, so that steps hit its entries. "." and
  // ".." have no special meaning to Parse: they are plain names here. Special picks the two long
  // names by their index, so anything inserted before them shifts its choice.
  static const std::vector<std::string> pool = {
      "a", "B", "c.txt", "dir", "Sub", "x", "plain.txt", "Deflated.bin",
      "in", "frag", "d", "e", "frag2", "sub.txt", ".", "..", "Mixed.Case",
      "n31_abcdefghijklmnopqrstuvwxyz1",   // 31 bytes: kept as it is
      "n32_abcdefghijklmnopqrstuvwxyz12",  // 32 bytes: shortened
      "a_rather_long_file_name_for_the_test_1.txt",
      "a_rather_long_file_name_for_the_test_2.txt", "caf\xc3\xa9 au lait"};
  return pool;
}

// A level of a deep path: 31 bytes.
std::string Level(int i) {
  std::string s = "L" + std::to_string(i) + "_";
  // "L0_" is filled up with q to 31 bytes, the longest name that is stored unchanged.
  s.resize(31, 'q');
  return s;
}

// The path spelled otherwise: letters' case, doubled and leading "/".
std::string Variant(const std::string &path, u32 m) {
  std::string s;
  for (size_t i = 0; i < path.size(); i++) {
    char c = path[i];
    // Bit 0x10 changes the case of every ASCII letter, bit 0x20 of those at every third place.
    // With m = 0x20 (32) these are places 1, 4 and 7, so "plain.txt" becomes "pLaiN.tXt". The low
    // four bits shift the places; without the higher bits they change nothing.
    bool flip = (m & 0x10) || ((m & 0x20) && (i + m) % 3 == 0);
    if (flip && c >= 'a' && c <= 'z') c = (char)(c - 32);
    else if (flip && c >= 'A' && c <= 'Z') c = (char)(c + 32);
    s += c;
    if (c == '/' && (m & 0x40)) s += '/';
  }
  if (m & 0x80) s = "/" + s;
  return s;
}

// --- the run -----------------------------------------------------------------

struct Handle {
  // The mode is not kept: the model expects reads, writes and seeks to work on every handle,
  // however it was opened.
  KELPO_FILE *f = nullptr;
  std::shared_ptr<Buf> buf;
  // Where the model says the handle stands. It may lie past the end of the contents, and seeks
  // wrap it at 32 bits.
  u32 pos = 0;
  std::string path;  // as opened, for the trace
};

class Runner {
 public:
  Runner(const std::string &dir, bool trace)
      : img_(dir + "/ops.img"), trace_(trace) {
    // The root is a directory without a name or parent; without this flag Find could not descend
    // from it.
    root_.dir = true;
  }
  ~Runner() {
    // Handles go before the image they belong to. Some are still open here when a fault ended the
    // run early.
    for (Handle &h : hs_) KELPO_Close(h.f);
    if (ctx_) KELPO_CloseImage(ctx_);
  }

  Outcome Go(In &in) {
    KELPO_Init();
    // The counter is global and may already stand above zero from earlier runs in this process, so
    // what matters is whether it moves from here on. It has to be read before Setup opens the
    // image.
    span_failures_ = kelpo_spans_failures;
    Setup(in);
    while (fault_.empty() && in.More() && step_ < kMaxSteps) {
      step_++;
      Step(in);
      // Tested after each step, so that a broken state is reported with the operation that caused
      // it and not with a later one that stumbles over it.
      if (fault_.empty()) Invariants();
    }
    if (fault_.empty()) {
      step_++;
      // Set directly and not through Op; Reopen recognises this text and keeps it.
      op_ = "final reopen";
      Reopen();
    }
    return Outcome{fault_, step_};
  }

 private:
  // --- reporting ---
  void Fail(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    // The first fault wins. What fails after it is usually its consequence, and callers go on
    // calling this on their way out.
    if (!fault_.empty()) return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fault_ = "step " + std::to_string(step_) + " (" + op_ + "): " + buf;
  }
  void Op(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    op_ = buf;
    if (trace_) {
      // Pushes out the library's lines from the step before, so that they come ahead of this
      // step's line where both streams go to one place.
      std::fflush(stdout);
      std::fprintf(stderr, "ops %d: %s\n", step_, kelpo_Shown(op_).c_str());
    }
  }

  void Invariants() {
    // There is no context after a close or reopen that failed.
    if (!ctx_) return;
    if (ctx_->broken) Fail("the context is marked broken");
    if (kelpo_spans_failures != span_failures_)
      Fail("a span-tree consistency check failed");
    if (!kelpo_CacheCountsHold(ctx_)) Fail("the cache's figures disagree");
  }

  // The library's plain algorithms instead of its indexes, when the input
  // asks for them, so that both are held to the model.
  KELPO_Context *Open() {
    KELPO_Context *c = KELPO_OpenImage(img_.c_str());
    if (c && reference_) {
      // The setting belongs to the context, so it is lost with each close and is made again here;
      // Compact, which gets a new context without coming through here, repeats it.
      if (KELPO_Private *p = kelpo_Priv(c)) p->reference = true;
    }
    return c;
  }

  // --- the starting image ---
  void Setup(In &in) {
    op_ = "setup";
    // A multiple of 4 starts from a blank image, other values from a built one; bit 0x80 asks for
    // the reference algorithms. Empty input reads as 0: a blank image that is verified, closed and
    // opened again. The order of the reads in this method is the input's format, so changing it
    // changes what saved inputs do.
    u32 kind = in.U8();
    if (kind % 4 == 0) {
      if (KELPO_CreateImage(img_.c_str()) != 0) return Fail("no blank image");
    } else {
      fragfix::ImageBuilder ib(img_);
      if (!ib.ok()) return Fail("no builder image");
      auto text = [&in](size_t n, u32 seed) {
        return in.U8() & 1 ? fragfix::Noise(n, seed) : fragfix::Text(n, seed);
      };
      // Uses three bytes: the fragment size, one bit for the method of each of eight fragments
      // (set gives 8, clear gives 0), and the method of the table.
      auto frag = [&in](u32 *F) {
        *F = 1u << (6 + in.Pick(7));  // 64 .. 4096
        fragfix::FragOpts o;
        o.frag_size = *F;
        u32 m = in.U8();
        for (int i = 0; i < 8; i++) o.methods.push_back(m >> i & 1 ? 8 : 0);
        o.table_method = in.U8() & 1 ? 8 : 0;
        return o;
      };
      std::vector<byte> plain = text(in.U16() % 3000, 11);
      std::vector<byte> defl = text(in.U16() % 9000, 12);
      std::string inl = "inline " + std::to_string(in.U8());
      u32 F1, F2;
      fragfix::FragOpts o1 = frag(&F1);
      // Longer than one fragment: the first record's length gives the
      // fragment size.
      std::vector<byte> f1 = text(F1 + 1 + in.U16() % (F1 * 6), 13);
      fragfix::FragOpts o2 = frag(&F2);
      std::vector<byte> f2 = text(F2 + 1 + in.U16() % (F2 * 6), 14);
      // f1 has at most F1 + 1 + (6 * F1 - 1) = 7 * F1 bytes, seven fragments, so the eight methods
      // chosen above already suffice. The resize takes over if the lengths above are raised.
      o1.methods.resize(std::max<size_t>(8, f1.size() / F1 + 1), 8);
      o2.methods.resize(std::max<size_t>(8, f2.size() / F2 + 1), 0);
      std::vector<byte> sub = text(in.U8() * 7, 15);
      bool ok = ib.AddStored("plain.txt", plain) > 0 &&
                // The encoder makes no stream of nothing: stored then.
                (defl.empty() ? ib.AddStored("Deflated.bin", defl)
                              : ib.AddDeflated("Deflated.bin", defl)) > 0 &&
                ib.AddInline("in", inl) > 0 &&
                ib.AddFragmented("frag", f1, o1).entry > 0;
      // d stays -1 when an earlier entry failed, and the test of ok that follows keeps it from
      // being used as a directory.
      int d = ok ? ib.AddDir("d") : -1;
      ok = ok && d > 0 && ib.AddFragmented("frag2", f2, o2, d).entry > 0 &&
           ib.AddStored("sub.txt", sub, d) > 0 && ib.AddDir("e") > 0 &&
           ib.Write();
      if (!ok) return Fail("the builder could not lay out the image");
      auto file = [this](Node *at, const char *name,
                         const std::vector<byte> &data) {
        NewNode(at, name, false)->data->b = data;
      };
      // The nodes are made in the order the builder added the entries, since listings are compared
      // in order and not as sets.
      file(&root_, "plain.txt", plain);
      file(&root_, "Deflated.bin", defl);
      file(&root_, "in", std::vector<byte>(inl.begin(), inl.end()));
      file(&root_, "frag", f1);
      Node *dn = NewNode(&root_, "d", true);
      file(dn, "frag2", f2);
      file(dn, "sub.txt", sub);
      NewNode(&root_, "e", true);
    }
    // Must be set before Open, which reads it.
    reference_ = kind & 0x80;
    ctx_ = Open();
    if (!ctx_) return Fail("the starting image does not open");
    Verify();
  }

  // --- choices ---
  std::string ExistingPath(In &in, bool dirs_only) {
    // The choice is made afresh from the current tree. With nothing to choose from the result is
    // "" and no byte is used.
    std::vector<Node *> all;
    AllNodes(&root_, all);
    if (dirs_only)
      std::erase_if(all, [](const Node *n) { return !n->dir; });
    if (all.empty()) return "";
    return PathOf(all[in.Pick((u32)all.size())]);
  }

  std::string Special(In &in) {
    switch (in.Pick(7)) {
      case 0: {  // deep: 8 levels make 255 bytes, 9 pass them
        // 6 to 9 levels. Eight take 8 * 31 bytes and 7 slashes, which is the 255 allowed; a ninth
        // makes 287.
        int depth = 6 + (int)in.Pick(4);
        std::string p;
        for (int i = 0; i < depth; i++) p += (i ? "/" : "") + Level(i);
        return p;
      }
      case 1:
        return "N" + std::string(254, 'n');  // 255 bytes: stored shortened
      case 2:
        return "M" + std::string(255, 'm');  // 256 bytes: refused
      case 3:
        return in.U8() & 1 ? "a:b" : ExistingPath(in, true) + "/x:y";
      case 4:
        return "$hidden";
      // Reachable by path like any entry, but left out of listings (Visible), and as a file left
      // out of the figures too (Count).
      case 5: {  // a long name below an existing directory
        std::string d = ExistingPath(in, true);
        return (d.empty() ? "" : d + "/") + Pool()[19 + in.Pick(2)];
      }
      default: {  // deep levels below an existing directory
        std::string d = ExistingPath(in, true);
        int n = 1 + (int)in.Pick(8);
        for (int i = 0; i < n; i++) d += (d.empty() ? "" : "/") + Level(i);
        return d;
      }
    }
  }

  std::string PickPath(In &in) {
    const auto &pool = Pool();
    std::string p;
    // Three choices in eight take an entry that exists, three a pool name in an existing
    // directory, one a path of pool names alone and one a special case. Most steps thus reach
    // something, while collisions and missing parents still turn up.
    switch (in.Pick(8)) {
      case 0:
      case 1:
      case 2:
        p = ExistingPath(in, false);
        if (p.empty()) p = pool[in.Pick((u32)pool.size())];
        break;
      case 3:
      case 4:
      case 5: {
        p = ExistingPath(in, true);
        p += (p.empty() ? "" : "/") + pool[in.Pick((u32)pool.size())];
        break;
      }
      case 6: {
        int n = 1 + (int)in.Pick(3);
        for (int i = 0; i < n; i++)
          p += (i ? "/" : "") + pool[in.Pick((u32)pool.size())];
        break;
      }
      default:
        p = Special(in);
        break;
    }
    // Applied to the special paths as well. Doubled slashes lengthen the path as written but not
    // its stored form, which separates the two kinds of length limit.
    return Variant(p, in.U8());
  }

  std::vector<byte> Data(In &in) {
    u32 k = in.Pick(16);
    // Ten choices in sixteen give up to 255 bytes, four up to 5999, and the last two up to 65535,
    // the most U16 returns.
    size_t n = k < 10 ? in.U8() : k < 14 ? in.U16() % 6000 : in.U16() % 70000;
    // A new seed for each call, so that two writes of the same length differ and a stale buffer
    // cannot pass for the new contents.
    u32 seed = ++seed_;
    return in.U8() & 1 ? fragfix::Noise(n, seed) : fragfix::Text(n, seed);
  }

  // --- model helpers ---
  // Makes the directories of a path that are missing, as the library does
  // for a file or directory made below them. The directory the last
  // component goes into, or null when a component on the way is a file.
  Node *MakeParents(const Parsed &p) {
    // Call this after ParentsFine has agreed: NewNode would follow the null. Null is returned
    // before anything was made, since below a directory made here nothing exists yet.
    Node *n = &root_;
    for (size_t i = 0; i + 1 < p.comps.size(); i++) {
      Node *k = Kid(n, p.comps[i]);
      if (!k) k = NewNode(n, p.comps[i], true);
      if (!k->dir) return nullptr;
      n = k;
    }
    return n;
  }
  bool ParentsFine(const Parsed &p) {
    // The same walk as MakeParents without touching the tree, so that the answer is known before
    // the library is called.
    Node *n = &root_;
    for (size_t i = 0; i + 1 < p.comps.size(); i++) {
      Node *k = Kid(n, p.comps[i]);
      if (!k) return true;  // the rest is made
      if (!k->dir) return false;
      n = k;
    }
    return true;
  }

  // For the operations that commit the whole image, whichever handles are open. Buffers already
  // out of the tree are not visited.
  void Clean() {
    std::vector<Node *> all;
    AllNodes(&root_, all);
    for (Node *n : all)
      if (n->data) n->data->dirty = false;
  }

  // --- comparing ---
  // The status of a file against the model; sizes and checksums only when
  // its contents are committed.
  void CompareStat(const std::string &path, const Node *n) {
    KELPO_STAT st;
    if (KELPO_StatFile(ctx_, path.c_str(), &st) != 0)
      return Fail("no status for %s", path.c_str());
    if (((st.flags & KELPO_FL_DIR) != 0) != n->dir)
      return Fail("%s: directory flag %d, the model says %d", path.c_str(),
                  st.flags & KELPO_FL_DIR, n->dir);
    // Directories carry no contents, so they must leave here before data is followed.
    if (n->dir || n->data->dirty) return;
    const std::vector<byte> &b = n->data->b;
    u32 crc = KELPO_CRC32(b.data(), (int)b.size(), 0xFFFFFFFFu);
    bool frag = st.flags & KELPO_FL_FRAG;
    // For an inline file the method field is expected to hold the length, and no checksum is
    // compared. The fragment flag is tested first, so an entry with both flags is compared by size
    // and checksum instead.
    if (!frag && (st.flags & KELPO_FL_INLINE)) {
      if (st.method != b.size())
        Fail("%s: inline length %u, the model has %zu", path.c_str(),
             st.method, b.size());
      return;
    }
    if (st.usize != b.size())
      return Fail("%s: status gives %u bytes, the model has %zu",
                  path.c_str(), st.usize, b.size());
    // An empty file may also give 0, whatever the checksum of no bytes comes to.
    if (st.crc32 != crc && !(b.empty() && st.crc32 == 0))
      Fail("%s: status gives checksum %08X, the contents' is %08X",
           path.c_str(), st.crc32, crc);
  }

  std::vector<std::string> Visible(const Node *d) {
    std::vector<std::string> v;
    for (const auto &k : d->kids)
      if (k->name[0] != '$') v.push_back(k->name);
    return v;
  }

  // False means just that the directory does not open. A stream that lists otherwise after a
  // rewind is recorded through Fail and still returns true.
  bool ReadNames(const std::string &path, std::vector<std::string> *names) {
    KELPO_DIR *d = KELPO_OpenDir(ctx_, path.c_str());
    if (!d) return false;
    names->clear();
    // The bound ends the loop should a damaged chain make the stream run in circles; the list then
    // differs from the model's.
    for (int i = 0; i < 100000; i++) {
      char *n = KELPO_ReadDir(d);
      if (!n) break;
      names->push_back(n);
    }
    KELPO_RewindDir(d);
    std::vector<std::string> again;
    for (int i = 0; i < 100000; i++) {
      char *n = KELPO_ReadDir(d);
      if (!n) break;
      again.push_back(n);
    }
    KELPO_CloseDir(d);
    if (again != *names) Fail("a rewound stream lists otherwise: %s", path.c_str());
    return true;
  }

  static std::string Join(const std::vector<std::string> &v) {
    std::string s;
    for (const std::string &x : v) s += (s.empty() ? "" : ",") + x;
    return s;
  }

  void CompareList(const std::string &path, const Node *d) {
    std::vector<std::string> names;
    if (!ReadNames(path, &names))
      return Fail("directory %s does not open", path.c_str());
    std::vector<std::string> want = Visible(d);
    if (names != want)
      Fail("%s lists [%s], the model [%s]", path.c_str(),
           kelpo_Shown(Join(names)).c_str(), kelpo_Shown(Join(want)).c_str());
  }

  void CompareFile(const std::string &path, const Node *n) {
    KELPO_FILE *h = KELPO_OpenFile(ctx_, path.c_str(), "rb");
    if (!h) return Fail("%s does not open for reading", path.c_str());
    // A failed read ends the loop like the end of the file does, and shows up as a length that
    // differs from the model's.
    std::vector<byte> got, buf(65536);
    for (int r; (r = KELPO_Read(h, buf.data(), (int)buf.size())) > 0;)
      got.insert(got.end(), buf.begin(), buf.begin() + r);
    // Closed before the comparison, so that no path out of here leaves the handle open.
    if (KELPO_Close(h) != 0) Fail("closing %s after reading failed", path.c_str());
    // Compared even while the buffer is dirty: a newly opened handle must see what other handles
    // wrote before any of it is committed.
    if (got != n->data->b)
      return Fail("%s reads %zu bytes, the model has %zu%s", path.c_str(),
                  got.size(), n->data->b.size(),
                  got.size() == n->data->b.size() ? " (different)" : "");
    CompareStat(path, n);
    std::string why;
    if (!n->data->dirty && KELPO_CheckFile(ctx_, path.c_str(), &why) != 0)
      Fail("the check finds %s damaged: %s", path.c_str(), why.c_str());
  }

  void VerifyDir(const std::string &path, const Node *d) {
    CompareList(path, d);
    for (const auto &k : d->kids) {
      if (!fault_.empty()) return;
      if (k->fork) continue;  // no path names it; the image check reads it
      std::string p = path.empty() ? k->name : path + "/" + k->name;
      if (k->dir) {
        CompareStat(p, k.get());
        VerifyDir(p, k.get());
      } else {
        CompareFile(p, k.get());
      }
    }
  }

  // The whole tree and the library's check.
  void Verify() {
    if (!ctx_ || !fault_.empty()) return;
    // The tree is compared first, so that a fault names a path where it can; the image check and
    // the figures then cover what no path reaches, such as forks.
    VerifyDir("", &root_);
    if (!fault_.empty()) return;
    std::vector<KELPO_Damage> found;
    if (KELPO_CheckImage(ctx_, &found) != 0 || !found.empty())
      return Fail("the image check finds damage: %s: %s",
                  found.empty() ? "?" : found[0].path.c_str(),
                  found.empty() ? "?" : found[0].why.c_str());
    u64 files = 0, dirs = 0;
    Count(&root_, &files, &dirs);
    KELPO_ImageInfo info;
    if (KELPO_GetImageInfo(ctx_, &info) != 0)
      return Fail("no figures of the image");
    if (info.files != files || info.dirs != dirs)
      Fail("the figures give %llu files and %llu directories, the model %llu "
           "and %llu",
           (unsigned long long)info.files, (unsigned long long)info.dirs,
           (unsigned long long)files, (unsigned long long)dirs);
  }

  // --- operations ---
  void Step(In &in) {
    // One byte modulo 32, so the number of cases sets how often an operation comes up. Renumbering
    // them changes what saved inputs do.
    switch (in.Pick(32)) {
      case 0: case 1: case 2: case 3: return Open(in);
      case 4: case 5: return Close(in);
      case 6: case 7: case 8: return Read(in);
      case 9: case 10: case 11: case 12: return Write(in, false);
      case 13: return Write(in, true);
      case 14: case 15: return Seek(in);
      case 16: return Tell(in);
      case 17: case 18: return Delete(in);
      case 19: case 20: return MkDir(in);
      case 21: return RmDir(in);
      case 22: case 23: case 24: return Move(in);
      case 25: return Stat(in);
      case 26: return List(in);
      case 27: return Commit();
      case 28: return Reopen();
      case 29: return Compact(in);
      case 30: return Evict(in);
      default: return in.U8() & 1 ? Fork(in) : Open(in);
    }
  }

  Handle *PickHandle(In &in) {
    if (hs_.empty()) return nullptr;
    // Points into hs_ and is good until a handle is added or removed.
    return &hs_[in.Pick((u32)hs_.size())];
  }

  void Open(In &in) {
    static const char *modes[] = {"rb", "wb", "a"};
    const char *mode = modes[in.Pick(3)];
    std::string path = PickPath(in);
    Op("open %s %s", path.c_str(), mode);
    if (hs_.size() >= kMaxHandles) return;
    Parsed p = Parse(path);
    Node *n = Find(&root_, p);
    bool ok;
    if (mode[0] == 'r') {
      ok = n && !n->dir;
    } else if (n) {
      ok = !n->dir;
    } else {
      // Nothing is there yet, so the file is to be made. The 255 bytes are measured on the stored
      // form, so extra slashes and long names that get shortened do not count in full.
      ok = p.ok && !p.comps.empty() && p.stored <= 255 && ParentsFine(p);
    }
    KELPO_FILE *f = KELPO_OpenFile(ctx_, path.c_str(), mode);
    // The model changes after both agree, so a fault leaves it as it was before the step.
    if ((f != nullptr) != ok) {
      if (f) KELPO_Close(f);
      return Fail("the open %s, the model says it %s", f ? "succeeds" : "fails",
                  ok ? "succeeds" : "fails");
    }
    if (!f) return;
    Handle h;
    h.f = f;
    h.path = path;
    if (!n) {
      n = NewNode(MakeParents(p), p.comps.back(), false);
    } else if (mode[0] == 'w') {
      // Handles on the old contents keep that buffer and go on with it alone. The new one starts
      // clean, so the status must show an empty file at once.
      n->data->live = false;
      n->data = std::make_shared<Buf>();
    }
    h.buf = n->data;
    h.pos = mode[0] == 'a' ? (u32)n->data->b.size() : 0;
    hs_.push_back(h);
  }

  void CloseAt(size_t i) {
    Handle h = hs_[i];
    // Removed before the close, so that the destructor does not close it a second time when this
    // one fails.
    hs_.erase(hs_.begin() + (long)i);
    if (KELPO_Close(h.f) != 0) return Fail("closing %s failed", h.path.c_str());
    // Closing one handle is expected to commit the file's whole contents, including what other
    // handles on it wrote.
    if (h.buf->live) h.buf->dirty = false;
  }

  bool CloseAll() {
    while (!hs_.empty() && fault_.empty()) CloseAt(hs_.size() - 1);
    return fault_.empty();
  }

  void Close(In &in) {
    // Without a handle the step opens a file instead, here and in the operations below, so that
    // early bytes are not spent on nothing.
    if (hs_.empty()) return Open(in);
    size_t i = in.Pick((u32)hs_.size());
    Op("close #%zu (%s)", i, hs_[i].path.c_str());
    CloseAt(i);
  }

  void Read(In &in) {
    Handle *h = PickHandle(in);
    if (!h) return Open(in);
    u32 k = in.Pick(4);
    int n = k == 0 ? (int)in.U8() : k == 1 ? (int)(in.U16() % 8000)
                                  : k == 2 ? 131072 : 1;
    Op("read %s at %u, %d bytes", h->path.c_str(), h->pos, n);
    // One byte more than asked for, so that a read of 0 bytes still gets a real pointer.
    std::vector<byte> got((size_t)n + 1);
    int r = KELPO_Read(h->f, got.data(), n);
    const std::vector<byte> &b = h->buf->b;
    size_t want = 0;
    if (h->pos < 0x80000000u && h->pos < b.size())
      want = std::min<size_t>((size_t)n, b.size() - h->pos);
    if (r < 0 || (size_t)r != want)
      return Fail("read gives %d, the model %zu", r, want);
    if (want && std::memcmp(got.data(), b.data() + h->pos, want) != 0)
      return Fail("read gives other bytes than the model");
    h->pos += (u32)want;
  }

  void Write(In &in, bool prepared) {
    Handle *h = PickHandle(in);
    if (!h) return Open(in);
    std::vector<byte> data = Data(in);
    Op("write%s %s at %u, %zu bytes", prepared ? " prepared" : "",
       h->path.c_str(), h->pos, data.size());
    std::vector<byte> &b = h->buf->b;
    // The sum is taken in 64 bits, where it cannot wrap. At 0x7FFFFF00 a write of 255 bytes ends
    // exactly at the limit and is allowed, one of 256 is refused. Refused writes are still sent to
    // the library, which must answer -1.
    bool refused = h->pos >= 0x80000000u || (u64)h->pos + data.size() > kLimit;
    // Far past the end the buffer would be gigabytes: not tried.
    if (!refused && h->pos > b.size() + (1u << 20)) return;
    int r;
    if (prepared) {
      KELPO_Prepared p;
      // One byte more than the data, so that the allocation is not of size 0 when there is nothing
      // to write.
      p.cap = (u32)data.size() + 1;
      p.contents.reset(static_cast<byte *>(std::malloc(p.cap)));
      if (!p.contents) return Fail("out of memory");
      if (!data.empty()) std::memcpy(p.contents.get(), data.data(), data.size());
      p.lsize = (u32)data.size();
      KELPO_PrepareContents(&p);
      r = KELPO_WritePrepared(h->f, &p);
    } else {
      r = KELPO_Write(h->f, data.data(), (int)data.size());
    }
    int want = refused ? -1 : (int)data.size();
    if (r != want) return Fail("write gives %d, the model %d", r, want);
    if (refused) return;
    // A write reaching past the end (even of nothing) makes the file that
    // long, zeros before what it wrote.
    if ((u64)h->pos + data.size() > b.size()) b.resize(h->pos + data.size(), 0);
    if (!data.empty()) std::memcpy(b.data() + h->pos, data.data(), data.size());
    h->pos += (u32)data.size();
    // Set even by a write of nothing, which may have made the file longer.
    if (h->buf->live) h->buf->dirty = true;
  }

  void Seek(In &in) {
    Handle *h = PickHandle(in);
    if (!h) return Open(in);
    int rel = (int)in.Pick(3);
    u32 off;
    switch (in.Pick(8)) {
      case 0: off = 0; break;
      case 1: off = in.U16() % 5000; break;
      case 2: off = (u32)h->buf->b.size() + in.U16(); break;  // past the end
      // Negative offsets as 32-bit values. An input byte of 9 gives -10, that is 4294967286: from
      // position 25 the sum wraps to 15, while from the start it is a position where reads give
      // nothing and writes are refused.
      case 3: off = (u32)(-(int)(in.U8() + 1)); break;  // back from here
      case 4: off = 0x7FFFFF00u + in.U8(); break;
      case 5: off = 0x80000000u + in.U8(); break;
      case 6: off = in.U16(); break;
      default: off = 0xFFFFFFFFu; break;
    }
    Op("seek %s to %u from %d", h->path.c_str(), off, rel);
    u32 want = rel == 0 ? off : rel == 1 ? h->pos + off
                                         : (u32)h->buf->b.size() + off;
    // The answer is the wrapped sum itself: the model neither clamps a position nor refuses one.
    u32 r = KELPO_Seek(h->f, off, rel);
    if (r != want) return Fail("seek gives %u, the model %u", r, want);
    h->pos = want;
  }

  void Tell(In &in) {
    Handle *h = PickHandle(in);
    if (!h) return Open(in);
    Op("tell %s", h->path.c_str());
    u32 r = KELPO_Tell(h->f);
    if (r != h->pos) Fail("tell gives %u, the model %u", r, h->pos);
  }

  void Delete(In &in) {
    std::string path = PickPath(in);
    Op("delete %s", path.c_str());
    Node *n = Find(&root_, Parse(path));
    int r = KELPO_DeleteFile(ctx_, path.c_str());
    if ((r >= 0) != (n != nullptr))
      return Fail("delete gives %d, the model %s", r, n ? "found it" : "has none");
    if (!n) return;
    // A directory goes too, with all it holds, so every file below it must be marked before
    // Detach's result is dropped and the nodes destroyed.
    Kill(n);
    Detach(n);
  }

  void MkDir(In &in) {
    std::string path = PickPath(in);
    if (in.U8() % 8 == 0) path += "/";
    Op("mkdir %s", path.c_str());
    Parsed p = Parse(path);
    // Here the path as written counts as well, and must stay under 255 bytes. The eight-level path
    // of exactly 255, which an open accepts, is therefore refused, as is one that doubled slashes
    // make too long.
    bool ok = path.size() < 255 && p.ok && !p.comps.empty() &&
              p.stored <= 255 && !Find(&root_, p) && ParentsFine(p);
    int r = KELPO_MkDir(ctx_, path.c_str());
    if ((r == 0) != ok)
      return Fail("mkdir gives %d, the model %s", r, ok ? "makes it" : "refuses");
    if (ok) NewNode(MakeParents(p), p.comps.back(), true);
  }

  void RmDir(In &in) {
    std::string path = in.U8() & 1 ? ExistingPath(in, true) : PickPath(in);
    Op("rmdir %s", path.c_str());
    Node *n = Find(&root_, Parse(path));
    // The order of the tests decides the answer when several apply. Names that listings hide still
    // count as contents, whereas the directory's own forks stand beside it in the chain and do
    // not.
    int want = !n ? KELPO_EDIT_NOENT
               : !n->dir ? KELPO_EDIT_NOTDIR
               : !n->kids.empty() ? KELPO_EDIT_NOTEMPTY
                                  : KELPO_EDIT_OK;
    int r = KELPO_RemoveDir(ctx_, path.c_str());
    if (r != want) return Fail("rmdir gives %d, the model %d", r, want);
    if (r == KELPO_EDIT_OK) Detach(n);
  }

  std::string PickTarget(In &in, const std::string &from) {
    const auto &pool = Pool();
    switch (in.Pick(9)) {
      case 0: return ExistingPath(in, true);
      case 1: {
        std::string d = ExistingPath(in, true);
        return (d.empty() ? "" : d + "/") + pool[in.Pick((u32)pool.size())];
      }
      case 2: return pool[in.Pick((u32)pool.size())];
      case 3: return Variant(from, 0x10 | in.U8());  // another spelling
      // A target below the source itself: inside it for a directory, below a file otherwise.
      case 4: return from + "/" + pool[in.Pick((u32)pool.size())];
      case 5: return in.U8() & 1 ? "/" : "";
      case 6: return PickPath(in) + "/";
      case 7: {  // a sibling's name, or a new one beside it
        size_t cut = from.rfind('/');
        std::string dir = cut == std::string::npos ? "" : from.substr(0, cut + 1);
        return dir + pool[in.Pick((u32)pool.size())];
      }
      default: return Special(in);
    }
  }

  // What KELPO_MovePath should answer, and where the entry goes.
  int ModelMove(const std::string &from, const std::string &to, Node **src,
                Node **tdir, std::string *tname) {
    *src = Find(&root_, Parse(from));
    if (!*src) return KELPO_EDIT_NOENT;
    // The answers depend on the order of these tests, as several reasons to refuse may hold at
    // once. A trailing "/" says that the target must be an existing directory to move into.
    std::string want = to;
    bool slash = false;
    while (!want.empty() && want.back() == '/') {
      want.pop_back();
      slash = true;
    }
    bool whole_root = want.find_first_not_of('/') == std::string::npos;
    Node *at = whole_root ? nullptr : Find(&root_, Parse(want));
    size_t cut = want.rfind('/');
    std::string base = cut == std::string::npos ? want : want.substr(cut + 1);
    bool self = false;
    if (whole_root || at) {
      // The target is the entry itself, perhaps spelled otherwise. "d" to "D" is a rename in
      // place. The same spelling is refused, as a move into itself for a directory and as a taken
      // name for a file. With a trailing "/" it goes on below, where a directory turns out to be
      // its own target.
      if (at && at == *src && !slash) {
        *tname = Stored(base);
        if (*tname == (*src)->name)
          return (*src)->dir ? KELPO_EDIT_INSIDE : KELPO_EDIT_EXISTS;
        *tdir = (*src)->up;
        // Skips the test for a taken name further down, which would find the entry itself.
        self = true;
      } else {
        if (at && !at->dir) return slash ? KELPO_EDIT_NODIR : KELPO_EDIT_EXISTS;
        *tdir = whole_root ? &root_ : at;
        *tname = (*src)->name;
      }
    } else {
      // Unlike an open or a mkdir, a move makes no missing directories.
      if (slash) return KELPO_EDIT_NODIR;
      if (base.empty() || base.find(':') != std::string::npos || base.size() > 255)
        return KELPO_EDIT_BADNAME;
      *tname = Stored(base);
      std::string parent = cut == std::string::npos ? "" : want.substr(0, cut);
      if (parent.find_first_not_of('/') == std::string::npos) {
        *tdir = &root_;
      } else {
        Parsed pp = Parse(parent);
        Node *d = Find(&root_, pp);
        // Find gives null both for a parent that is missing and for one no path can name; ok tells
        // the two apart.
        if (!d) return pp.ok ? KELPO_EDIT_NODIR : KELPO_EDIT_BADNAME;
        if (!d->dir) return KELPO_EDIT_NODIR;
        *tdir = d;
      }
    }
    // Climbs from the target directory to the root; meeting the source on the way means it would
    // end up below itself.
    for (Node *p = *tdir; p; p = p->up)
      if (p == *src) return KELPO_EDIT_INSIDE;
    if (!self && Kid(*tdir, *tname)) return KELPO_EDIT_EXISTS;
    std::string tp = PathOf(*tdir);
    size_t len = tp.size() + (tp.empty() ? 0 : 1) + tname->size();
    // The longest path below the entry must fit at the new place too. Moving "d", which holds
    // "sub.txt", into "dir" gives 3 + 1 + 1 for "dir/d" and 8 for "/sub.txt", 13 in all.
    if ((*src)->dir && !(*src)->kids.empty()) len += Deepest(*src);
    return len > 255 ? KELPO_EDIT_TOOLONG : KELPO_EDIT_OK;
  }

  void Move(In &in) {
    std::string from = in.U8() % 4 ? ExistingPath(in, false) : PickPath(in);
    if (from.empty()) from = PickPath(in);
    if (in.U8() & 1) from = Variant(from, in.U8());
    std::string to = PickTarget(in, from);
    Op("move %s -> %s", from.c_str(), to.c_str());
    Node *src = nullptr, *tdir = nullptr;
    std::string tname;
    // Worked out before the call, while the tree still shows the state the library starts from.
    int want = ModelMove(from, to, &src, &tdir, &tname);
    int r = KELPO_MovePath(ctx_, from.c_str(), to.c_str());
    if (r != want) return Fail("move gives %d, the model %d", r, want);
    if (r != KELPO_EDIT_OK) return;
    // Within one directory the entry keeps its place in the chain. Otherwise it goes to the end of
    // the target's chain with its forks right behind it. Open handles are unaffected, as they hold
    // the buffer and not the node.
    if (tdir == src->up) {
      src->name = tname;  // in place
    } else {
      src->name = tname;
      for (auto &n : DetachRun(src)) Append(tdir, std::move(n));
    }
  }

  void Stat(In &in) {
    std::string path = PickPath(in);
    Op("stat %s", path.c_str());
    Node *n = Find(&root_, Parse(path));
    KELPO_STAT st;
    int r = KELPO_StatFile(ctx_, path.c_str(), &st);
    // The root is expected to have no status, as Find does not return it for an empty path.
    if ((r == 0) != (n != nullptr))
      return Fail("stat gives %d, the model %s", r, n ? "found it" : "has none");
    if (n) CompareStat(path, n);
  }

  void List(In &in) {
    std::string path = in.U8() % 4 ? ExistingPath(in, true) : PickPath(in);
    if (in.U8() % 8 == 0) path = "";
    Op("list %s", path.c_str());
    Parsed p = Parse(path);
    // The root opens under "" and under slashes alone. A path that names a file must not open as a
    // directory.
    Node *n = p.comps.empty() && p.ok ? &root_ : Find(&root_, p);
    if (n && !n->dir) n = nullptr;
    std::vector<std::string> names;
    bool opened = ReadNames(path, &names);
    if (opened != (n != nullptr))
      return Fail("the directory %s, the model says it %s",
                  opened ? "opens" : "does not open", n ? "does" : "does not");
    if (n && names != Visible(n))
      Fail("%s lists [%s], the model [%s]", path.c_str(),
           kelpo_Shown(Join(names)).c_str(), kelpo_Shown(Join(Visible(n))).c_str());
  }

  void Commit() {
    Op("commit");
    if (KELPO_CommitImage(ctx_) != 0) return Fail("the commit fails");
    // Handles may still be open with writes not yet closed; after the commit their sizes and
    // checksums are compared as well.
    Clean();
    Verify();
  }

  void Reopen() {
    if (op_ != "final reopen") Op("reopen");
    if (!CloseAll()) return;
    int r = KELPO_CloseImage(ctx_);
    // Cleared before the result is looked at, so that neither Invariants nor the destructor uses
    // the closed context.
    ctx_ = nullptr;
    if (r != 0) return Fail("closing the image fails");
    Clean();
    ctx_ = Open();
    if (!ctx_) return Fail("the image does not open again");
    Verify();
  }

  void Compact(In &in) {
    // Refusal is tried when a handle is open and the input asks for it. The image and the handles
    // must then go on as before, which the following steps test.
    bool refuse = !hs_.empty() && (in.U8() & 1);
    Op("compact%s", refuse ? " with a handle open" : "");
    if (!refuse && !CloseAll()) return;
    long long before = 0, after = 0;
    // Takes the address of ctx_ because the context may be replaced; pointers taken from the old
    // one are not to be used afterwards.
    int r = KELPO_CompactImage(&ctx_, &before, &after);
    if (refuse) {
      if (r != -1) Fail("compacting with a handle open gives %d", r);
      return;
    }
    if (r != 0) return Fail("compacting gives %d", r);
    if (reference_) {
      if (KELPO_Private *p = kelpo_Priv(ctx_)) p->reference = true;
    }
    struct stat sb;
    if (stat(img_.c_str(), &sb) != 0 || sb.st_size != after)
      return Fail("the compacted image is not %lld bytes long", after);
    Clean();
    Verify();
  }

  // A fork of a file or directory: made empty right after it, or emptied.
  void Fork(In &in) {
    std::string path = ExistingPath(in, false);
    if (path.empty()) return;
    path = Variant(path, in.U8());
    const char *name = in.U8() & 1 ? "info" : "Rsrc";
    Op("fork %s of %s", name, path.c_str());
    Node *n = Find(&root_, Parse(path));
    int idx = KELPO_LocateFile(ctx_, path.c_str());
    if ((idx >= 0) != (n != nullptr))
      return Fail("the lookup gives %d, the model %s", idx,
                  n ? "found it" : "has none");
    if (!n) return;
    int r = KELPO_CreateFork(ctx_, idx, name);
    if (r < 0) return Fail("the fork is not made");
    Node *up = n->up;
    auto it = std::find_if(up->kids.begin(), up->kids.end(),
                           [n](const auto &k) { return k.get() == n; });
    auto after = it + 1;
    // The fork's chain ends at the first entry that is not a fork. One with this name, in any case
    // of letters, is emptied where it stands and gets no second entry.
    for (auto f = after; f != up->kids.end() && (*f)->fork; ++f)
      if (SameName((*f)->name, std::string("$:") + name)) {
        (*f)->data->b.clear();
        return;
      }
    auto f = std::make_unique<Node>();
    f->name = std::string("$:") + name;
    f->fork = true;
    f->data = std::make_shared<Buf>();
    f->up = up;
    // Placed directly behind the owner, ahead of forks made earlier, so the newest comes first.
    // Append would put it at the end of the chain, behind some other entry, and so up is set by
    // hand above.
    up->kids.insert(after, std::move(f));
  }

  void Evict(In &in) {
    bool all = in.U8() & 1;
    Op("%s", all ? "clear the cache" : "clear most of the cache");
    // No claim that everything was committed: dirty buffers stay dirty here, while emptying the
    // whole cache counts as a commit.
    if (!all) return KELPO_ClearCacheMost(ctx_);
    if (KELPO_ClearCacheAll(ctx_) != 0) return Fail("emptying the cache fails");
    Clean();
  }

  std::string img_;
  bool trace_;
  KELPO_Context *ctx_ = nullptr;
  Node root_;
  std::vector<Handle> hs_;
  std::string fault_, op_;
  int step_ = 0;
  u32 seed_ = 100;
  long span_failures_ = 0;
  bool reference_ = false;
};

}  // namespace

Outcome Run(const uint8_t *data, size_t size, const std::string &dir,
            bool trace) {
  // Refers to the caller's bytes without copying them; they must last for the run.
  In in{data, size};
  Runner r(dir, trace);
  return r.Go(in);
}

Outcome RunTemp(const uint8_t *data, size_t size, bool trace) {
  const char *tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelpo-ops-XXXXXX";
  // mkdtemp writes the name it chose over the X's, so it needs a buffer that can be changed and
  // ends in a zero byte.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back(0);
  if (!mkdtemp(name.data())) return Outcome{"no temporary directory", 0};
  // The Runner is gone when this returns, with its handles and image closed, so the directory can
  // be removed.
  Outcome out = Run(data, size, name.data(), trace);
  // With an error code the removal does not throw, and leftovers do not change the outcome of the
  // run.
  std::error_code ec;
  std::filesystem::remove_all(name.data(), ec);
  return out;
}

}  // namespace kelpo_ops
