// Library-private declarations shared by the units of libkelpo.
#ifndef KELPO_INTERNAL_H
#define KELPO_INTERNAL_H

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelpo.h"
#include "kelpo_index.h"

// Private state of a context, owned by it (KELPO_Context::priv).
struct KELPO_Private {
  std::string image_name;  // host name of the image, for messages
  std::string host_path;   // where the image lives (absolute), to replace it

  // Span labels are copied here: the texts they come from (root-table
  // names, cache paths) move or go away, the copies stay put.
  std::unordered_set<std::string> labels;
  const char *Label(const char *s) {
    if (!s) return nullptr;
    return labels.insert(s).first->c_str();
  }

  // --- kelpo_image ---------------------------------------------------------
  // Entries met by the chain walk of an open (one byte each), so a chain
  // that loops or joins another is refused; empty outside the walk.
  std::vector<unsigned char> walk_seen;
  int walk_depth = 0;
  // Entries linked into a chain without a name (met unnamed by that walk,
  // or the root chain's head whose name a delete cleared): they look free
  // but are never handed out, since linking one again would cut its chain
  // off or make two chains meet. One byte each; entries past the end are
  // not pinned.
  std::vector<unsigned char> pinned;
  // Set when memory ran out and that marked the context broken: an open
  // refused so must not call the image damaged.
  bool no_memory = false;

  // --- speed-ups of kelpo_image and kelpo_spans (kelpo_index.h) -----------
  // When set, both units use their plain algorithms and keep no index: the
  // reference the tests compare the indexed answers with.
  bool reference = false;
  kelpo_TableIndex table;
  kelpo_SpanIndex spans;

  // --- kelpo_cache ---------------------------------------------------------
  // The MRU list in figures, so that an eviction run need not walk it when
  // nothing but its tail can go: its last record, how many records it
  // holds and the sum of their lsize. Kept only when set up with the pool
  // (counts_kept); every link, unlink and change of a linked record's
  // lsize goes through kelpo_cache (kelpo_CacheSized) to keep them exact.
  bool counts_kept = false;
  KELPO_CacheFile *mru_tail = nullptr;
  long long mru_count = 0, mru_bytes = 0;
  // The stored form and checksum prepared for a record's contents
  // (KELPO_WritePrepared), used by its next commit instead of encoding
  // again; forgotten when the record is written to or freed, and once a
  // commit has used it. Contents are never kept here.
  std::unordered_map<const KELPO_CacheFile *, KELPO_Prepared> prepared;
  // Contents decoded ahead for the next load (KELPO_OfferContents): the
  // file's key and its entry's status then; none while contents is null.
  std::string offered_key;
  KELPO_STAT offered_st{};
  KELPO_Prepared offered;

  // --- write order (kelpo_commit) -------------------------------------------
  // The image on disk is changed only in ways that leave it valid after any
  // prefix of the writes: blocks go to space that nothing on disk names,
  // and space that the image on disk still names is "held" (kept in the
  // span map) until a root commit has written the records naming what
  // replaced it. `fresh` are the blocks placed since the last whole root
  // commit: nothing on disk names them, so they may be released at once.
  std::vector<std::pair<u32, u32>> held;  // (offset, length)
  std::unordered_set<u32> fresh;
  // The root table and header as the image holds them: the last header
  // written (or read) and a copy of every entry as written, so a commit
  // writes only what differs, in an order that keeps every prefix valid.
  // disk_known is false only when the copy could not be made.
  bool disk_known = false;
  u32 disk_ents = 0;
  u32 disk_offs = 0;
  std::vector<KELPO_DirEntry_ds> disk;
  // The length of the image file as its writes left it, so that padding
  // up to a new block needs no status call: known only for the stream
  // `end_of` on its descriptor (-1: not known), forgotten after any failed
  // write.
  long long known_end = -1;
  const FILE *end_of = nullptr;
  // A write of the image since its last barrier (kelpo_ImageSync): bytes
  // the host may still hold in memory only, and may put on disk in any
  // order, or not at all should the machine stop.
  bool unsynced = false;
  // The table moved since the last barrier that ended a commit: its old
  // place, which a header on disk may still name, waits for one.
  bool table_moved = false;
  // The first failed write of the image since KELPO_ClearWriteError: the
  // host's error number and what was being written.
  int werr = 0;
  std::string werr_what;
  // Set while KELPO_CloseImage runs: records whose commit failed are tried
  // once more then, and at no other time until written to again.
  bool closing = false;

  // --- open-time validation (kelpo_image, kelpo_spans, kelpo_cache) -------
  // Set while KELPO_OpenImage registers the image's blocks: each must then
  // take a span of its own (kelpo_RegisterSpan), and a fragment table that
  // cannot is the image's damage, not its file's.
  bool opening = false;
  // The image's damage found below the walk (by a fragment table's load),
  // for the open's one line; null while none.
  const char *damage = nullptr;
  // Entries the open found damaged, left owning nothing beyond what it
  // registered for them, each with its 64 bytes as the open saw them: the
  // loaders refuse such an entry for as long as those bytes stand (a reset,
  // a commit or a delete rewrites them and ends the refusal).
  std::unordered_map<u32, KELPO_DirEntry_ds> refused;
};

// --- entries: kind and block, decided here for every unit ----------------
// A named entry is a directory when flag 2 is set, else fragmented when flag
// 1 is, else inline when flag 4 is, else plain (fork entries too); other
// bits mean nothing. An unnamed entry (entry 0, free entries, placeholders
// left in a chain) is of no kind: no walk follows its first-child link, and
// it owns no block.
enum kelpo_Kind {
  kelpo_KindNone,
  kelpo_KindPlain,
  kelpo_KindInline,
  kelpo_KindFrag,
  kelpo_KindDir,
};

inline kelpo_Kind kelpo_EntryKind(const KELPO_DirEntry_ds &e) {
  if (!e.name[0]) return kelpo_KindNone;
  u16 f = KELPO_GetU16(e.flags);
  if (f & KELPO_FL_DIR) return kelpo_KindDir;
  if (f & KELPO_FL_FRAG) return kelpo_KindFrag;
  if (f & KELPO_FL_INLINE) return kelpo_KindInline;
  return kelpo_KindPlain;
}

// An entry's name as terminated text: a damaged entry may fill all 32 bytes.
struct kelpo_NameText {
  char s[33];
};
inline kelpo_NameText kelpo_EntryName(const KELPO_DirEntry_ds &e) {
  kelpo_NameText n;
  std::memcpy(n.s, e.name, 32);
  n.s[32] = 0;
  return n;
}

// The block entry e names: the contents of a plain file or fork, the table
// of a fragmented file. False when it names none: no kind with a block, or
// csize 0 whatever the offset says (such an entry owns nothing).
inline bool kelpo_EntryBlock(const KELPO_DirEntry_ds &e, u64 *offs,
                             u32 *size) {
  kelpo_Kind k = kelpo_EntryKind(e);
  if (k != kelpo_KindPlain && k != kelpo_KindFrag) return false;
  *offs = KELPO_GetU64(e.offset);
  *size = KELPO_GetU32(e.csize);
  return *size != 0;
}

// A descriptor the library opened, moved above 0-2 when it landed there (a
// client started with one of them closed): the library's messages go to
// standard output, and must never land in an image. The same descriptor
// (closed on failure, errno kept) or -1.
int kelpo_AboveStandard(int fd);

// Entry idx was refused by the open and still holds the bytes it had then.
bool kelpo_Refused(KELPO_Context *ctx, int idx);

// The open's visit of fragmented entry idx, at full path: its table is read
// and checked, its fragments registered, and the record cached when the
// path names this entry (kelpo_cache_frag). 0, or -1 after one line when
// the file is damaged; priv->damage is set (nothing printed) when the
// image is.
int kelpo_OpenFragmented(KELPO_Context *ctx, int idx, const char *full);
// One fragment as a table lists it: its file bytes (usize) and its block.
struct kelpo_FragPlace {
  u16 method;
  u32 crc, usize, csize, offs;
};
// The fragments of the fragmented entry idx read from its table on disk,
// checked as a load checks them, each registered where the table says: for
// an entry that no path names (a fork), whose record the cache never holds.
// 0, or -1 after one line.
int kelpo_FragPlaces(KELPO_Context *ctx, int idx, const char *name,
                     std::vector<kelpo_FragPlace> *out);

// --- kelpo_spans: blocks registered by an open ---------------------------
// What registering a block of size bytes at offs finds.
enum kelpo_BlockCheck {
  kelpo_BlockOk,
  kelpo_BlockHeader,    // starts inside the header area
  kelpo_BlockBeyond,    // ends past 2 GiB (out of any image's reach)
  kelpo_BlockPastEnd,   // ends past the end of the file
  kelpo_BlockShared,    // another span starts where it does
  kelpo_BlockOverlap,   // overlaps another span
};
// Checks a block against the file's length, the 2 GiB limit and every span
// registered so far, all in 64 bits. Changes nothing.
kelpo_BlockCheck kelpo_CheckBlock(KELPO_Context *ctx, u64 offs, u64 size);
// The check above, then the span of its own for a block that passes.
kelpo_BlockCheck kelpo_RegisterSpan(KELPO_Context *ctx, u64 offs, u32 size,
                                    const char *label);
// The reason shown for a failed check ("blocks overlap", ...).
const char *kelpo_BlockReason(kelpo_BlockCheck c);
// Consistency checks of the span tree that have failed in this process. A
// test seam: the open checks every block before it is registered, so no
// open, however damaged its image, should need one.
extern long kelpo_spans_failures;

// The private state of ctx, made on first use.
KELPO_Private *kelpo_Priv(KELPO_Context *ctx);
// The image's host name for messages ("image" when unknown).
const char *kelpo_ImageName(KELPO_Context *ctx);
// Releases every byte the context owns (root table, span pool, cache
// records with their paths, buffers and fragment arrays, private state) and
// the context itself. Does not touch ctx->fd.
void kelpo_FreeContext(KELPO_Context *ctx);
// The cache's key of an image path (kelpo_cache): the stored form, its
// components shortened as the directory keeps them and joined by one "/".
// A path that names nothing keeps its text with the "/" runs folded.
std::string kelpo_CacheKey(const char *name);

// --- kelpo_cache: shared by plain and fragmented files ---------------------
// The record's contents changed, or it is freed: a prepared stored form of
// it no longer holds.
void kelpo_ForgetPrepared(KELPO_Context *ctx, const KELPO_CacheFile *cur);
// A free record for a load (KELPO_AllocCache), or null. A pool that ran
// out (inline loads run no eviction; handles hold their records while
// others load) gets an eviction run first, so records that nothing holds
// any more are taken back instead of every later load failing.
KELPO_CacheFile *kelpo_NewRecord(KELPO_Context *ctx);
// Pushes a fresh record, its path already the key, at the head of the MRU
// list and of its bucket.
void kelpo_CacheLink(KELPO_Context *ctx, KELPO_CacheFile *cur);
// KELPO_GetCache of a name already in its key form (kelpo_CacheKey) whose
// entry the caller has just had from the table at index idx, which the
// load then takes instead of looking the path up again.
KELPO_CacheFile *kelpo_GetCacheAt(KELPO_Context *ctx, const char *key,
                                  int idx);
// KELPO_DropCache for every record below the path (not at it): the files
// of a directory being deleted, which no path reaches afterwards. Handles
// on them keep orphan records.
void kelpo_DropCacheBelow(KELPO_Context *ctx, const char *name);
// Sets the record's lsize, keeping the MRU list's figures exact.
void kelpo_CacheSized(KELPO_Context *ctx, KELPO_CacheFile *cur, u32 lsize);
// The MRU list's figures agree with a walk of it (or are not kept): a
// check for the tests.
bool kelpo_CacheCountsHold(KELPO_Context *ctx);
// Reads n bytes of the image at offs. 0, or -1 when the stream gave fewer.
int kelpo_CacheReadAt(KELPO_Context *ctx, u64 offs, byte *buf, u32 n);
// A block being written: where its predecessor lies (at_size 0: nowhere),
// its span label, and the prefix of its messages.
struct kelpo_CacheBlock {
  const char *who;
  const char *label;
  u32 at;
  u32 at_size;
};
// Room for n bytes, never over a registered span (the predecessor's place
// included, which the caller releases once the new place is named): the
// best-fitting gap, registered as fresh. The offset (0 for n 0), or -1
// (after one line unless the space map printed its check).
long long kelpo_CachePlace(KELPO_Context *ctx, const kelpo_CacheBlock &blk,
                           u32 n);
// Writes n placed bytes at offs (zero padding up to offs) and raises eof.
// 0, or -1 with the new place released again and the reason kept for
// KELPO_WriteError.
int kelpo_CachePut(KELPO_Context *ctx, const kelpo_CacheBlock &blk, u32 offs,
                   const byte *data, u32 n);

// --- kelpo_commit: every write of the image goes through here ------------
// Writes n bytes at offs (the stream is unbuffered: one host write per
// call) and flushes. 0, or -1 with the reason kept for KELPO_WriteError;
// what may have reached the file is then a prefix of the bytes, and
// *wrote (when given) tells how many.
int kelpo_ImageWrite(KELPO_Context *ctx, u64 offs, const void *data, size_t n,
                     const char *what, size_t *wrote = nullptr);
// Zero bytes from the end of the file up to offs, when it is shorter.
int kelpo_ImagePad(KELPO_Context *ctx, u64 offs, const char *what);
// Test seam under every image write: given the write's length, how many of
// its bytes to let through; fewer fails the write (ENOSPC) after them.
extern size_t (*kelpo_image_write_hook)(size_t n);
// A barrier: every write of the image made so far is on disk before any
// later one can be (fdatasync). Only a context with a write since its last
// barrier syncs. 0, or -1 with the reason kept for KELPO_WriteError.
int kelpo_ImageSync(KELPO_Context *ctx, const char *what);
// KELPO_SYNC=commit in the environment: every commit passes its barriers
// (before the write that makes it reachable, and at its end), not only
// the end of each command and the close.
bool kelpo_SyncEachCommit();
// fsync (data_only: fdatasync) of a host descriptor, through the seam
// below: every sync the library makes passes here.
int kelpo_Sync(int fd, bool data_only);
// fsync of the directory holding path (".": the working directory), so
// that a name made or changed there is on disk. 0, or -1 with errno.
int kelpo_SyncDirOf(const char *path);
// Test seams: told of the bytes of every image write that reached the
// file (the descriptor may be -1, a stream without one), and asked before
// every sync, which fails with errno when it returns -1 and is taken as
// made, without the host's, when it returns 1 (tests that look at the
// order of writes and barriers, not at a disk).
extern void (*kelpo_image_wrote_hook)(int fd, u64 offs, const void *data,
                                      size_t n);
extern int (*kelpo_sync_hook)(int fd);
// The block at (offs, size) is no longer used by the table in memory:
// released now when nothing on disk names it, else held until the next
// root commit. Only a span registered at offs with that length is touched.
void kelpo_Release(KELPO_Context *ctx, u32 offs, u32 size);
// A block was just placed at offs (fresh until the next root commit).
void kelpo_Placed(KELPO_Context *ctx, u32 offs);
// A root commit wrote the table and the header, and a barrier put them on
// disk: held space is released.
void kelpo_Committed(KELPO_Context *ctx);
// Records a failed write (errno now) unless one is already recorded.
void kelpo_NoteWriteError(KELPO_Context *ctx, const char *what);

// --- kelpo_image: what moving entries and compacting build on -----------
// Entry i was renamed or relinked outside the path operations: the
// directory index is rebuilt when next wanted, and the next commit writes
// the entry.
void kelpo_EntryChanged(KELPO_Context *ctx, int i);
// A root commit that writes the whole table as it is in memory to a new
// place and then switches the header to it, so that the image holds the
// old table or the new one at any point. The table's count must be the
// image's (a plain KELPO_CommitRoot first writes any growth). 0, or -1
// (a failed write is kept for KELPO_WriteError); KELPO_Private::disk then
// says which table the image holds.
int kelpo_CommitRootWhole(KELPO_Context *ctx);
// The context of the image on fd, a stream open for reading and writing
// and locked by the caller; it takes fd over. shown is the name messages
// quote, host_path where the image lives. Null (fd left open, still the
// caller's) when the image is refused.
KELPO_Context *kelpo_OpenImageStream(FILE *fd, const char *shown,
                                     const char *host_path);

// Byte-order hooks and clocks (libkelpo); installed by KELPO_Init.
u16 kelpo_us(int v);
u32 kelpo_ui(u32 v);
u64 kelpo_ul(u64 v);
u16 kelpo_swus(int v);
u32 kelpo_swui(u32 v);
u64 kelpo_swul(u64 v);
u32 kelpo_def_time(void);
u32 kelpo_def_timems(void);
extern u16 (*KELPO_US)(int);
extern u32 (*KELPO_UI)(u32);
extern u64 (*KELPO_UL)(u64);
extern u32 (*KELPO_GetTime)(void);
extern u32 (*KELPO_GetTimeMS)(void);

#endif
