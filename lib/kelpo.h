// libkelpo: a small file system kept inside one host file (an "image").
//
// Image layout (every integer little-endian, read and written byte by byte
// through the KELPO_GetUxx / KELPO_SetUxx accessors):
//
//   offset 0   KELPO_Header_ds  "KELP" | ents u32 | offs u64      (16 bytes)
//   16..63     reserved (zero in a blank image)
//   offs       root table: ents x KELPO_DirEntry_ds (64 bytes each)
//   elsewhere  stored blocks: file contents (raw or deflate), fragment
//              tables and fragments of fragmented files
//
// The library holds the whole root table in memory (KELPO_Context::root),
// the occupied byte ranges in a balanced span tree, and the contents of files
// in use in a cache of records. Operations report failure by their result
// (-1 / negative index / null) and, where useful, one line on stdout.
// No exception escapes a public operation.
#ifndef KELPO_H
#define KELPO_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef uint8_t byte;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;

// ---------------------------------------------------------------------------
// On-disk records: byte arrays only, accessed through the field accessors.
// ---------------------------------------------------------------------------

struct KELPO_Header_ds {
  byte magic[4];  // "KELP"
  byte ents[4];   // u32: entries in the root table
  byte offs[8];   // u64: file offset of the root table
};

// flags of a directory entry
enum {
  KELPO_FL_FRAG = 1,    // fragmented: the entry describes the fragment table
  KELPO_FL_DIR = 2,     // directory: crc32 holds the first child index
  KELPO_FL_INLINE = 4,  // contents (method bytes, <= 20) inside the entry
};

struct KELPO_DirEntry_ds {
  char name[32];       // at most 31 bytes + NUL; first byte 0 = free entry
  byte chain[4];       // u32: next entry of the same directory, 0 ends
  byte date_time[4];   // u32: packed local time (see kelpo_PackTime)
  byte flags[2];       // u16: KELPO_FL_*
  byte method[2];      // u16: 0 stored, 8 deflated, 9 deflated(64k);
                       //      inline: contents length
  byte crc32[4];       // u32: checksum of contents; directory: first child
  byte usize[4];       // u32: uncompressed length
  byte csize[4];       // u32: stored block length
  byte offset[8];      // u64: stored block offset, 0 while none
};

struct KELPO_FragSpan_ds {
  byte _resv[8];
  byte flags[2];
  byte method[2];
  byte crc32[4];
  byte usize[4];
  byte csize[4];
  byte offset[8];
};

static_assert(sizeof(KELPO_Header_ds) == 16, "header is 16 bytes");
static_assert(sizeof(KELPO_DirEntry_ds) == 64, "directory entry is 64 bytes");
static_assert(sizeof(KELPO_FragSpan_ds) == 32, "fragment record is 32 bytes");

// ---------------------------------------------------------------------------
// In-memory records.
// ---------------------------------------------------------------------------

// One slot of the span-node pool. Leaf: lnode 0, offs/size the span, name its
// label. Inner: lnode/rnode children, offs the split key, size the height.
// Free: lnode = rnode = -1, offs 0xFFFFFFFF, size = next free slot.
struct KELPO_SpansNode {
  int lnode;
  int rnode;
  u32 offs;
  u32 size;
  const char *name;
};

// One fragment of a fragmented file in memory.
struct KELPO_FragSpan {
  u16 flags;   // bit 0: must be written at the next commit
  u16 method;  // 0 stored, 8 deflated (9 accepted on load)
  u32 crc;     // checksum of the fragment's logical bytes
  u32 size;    // bytes occupied in the image
  u64 offs;    // offset of those bytes
};

// One cached file.
struct KELPO_CacheFile {
  KELPO_CacheFile *next;   // MRU list (free list while free)
  KELPO_CacheFile *prev;   // MRU list, null at the head
  KELPO_CacheFile *hnext;  // hash bucket
  char *path;              // lookup key, owned (malloc)
  u32 lsize;               // valid bytes of contents
  u32 bsize;               // capacity of buffer
  u32 offs;                // stored form's offset, 0 while never placed
  u32 size;                // stored form's length
  byte dirty;
  byte method;
  byte *buffer;            // contents, owned (malloc); may be null
  KELPO_FragSpan *frag;    // fragments, owned (malloc); null for plain files
  int n_frag;
  int m_frag;
  int frag_bits;
  // Beyond the classic record: open handles on this record. Eviction passes
  // over a record with handles, so a handle never points at a freed record.
  int nopen;
  // Set when the record was taken out of the table (dropped) while handles
  // were still open; it is freed when its last handle closes.
  int orphan;
  // Set when writing it back failed: it is tried again after a new write to
  // it, or once when the image is closed, not at every later commit.
  int failed;
};

struct KELPO_Private;  // library-private state (kelpo_internal.h)

// One open image.
struct KELPO_Context {
  KELPO_DirEntry_ds *root;     // the root table, ents entries (malloc)
  KELPO_CacheFile *mru;        // most recently used cached file
  KELPO_CacheFile *hash[4096]; // cache buckets by KELPO_HashName
  KELPO_CacheFile *cachefree;  // free records of the pool
  KELPO_CacheFile *cachebuf;   // pool of 1024 records, on first use
  KELPO_SpansNode *span;       // span-node pool, on first use
  int spans_root;
  int spans_free;
  int n_spans;
  FILE *fd;                    // the image file, "r+b"
  int offs;                    // root table offset
  int ents;                    // root table entries
  int ients;                   // ents when the table was last read or moved
  u32 eof;                     // file length at open, raised by placements
  // Beyond the classic context:
  int broken;                  // a consistency check failed: refuse writes
  KELPO_Private *priv;         // owned; labels, image name, indexes
};

// Status of an entry (KELPO_StatFile).
struct KELPO_STAT {
  u32 date_time;
  u16 flags;
  u16 method;
  u32 crc32;
  u32 usize;
  u32 csize;
  u32 offset;
};

// A directory stream.
struct KELPO_DIR {
  KELPO_Context *ctx;
  int base;       // first entry of the directory, -1 when empty
  int pos;        // next entry to look at, -1 at the end
  char nbuf[33];  // last name returned, always terminated
  // Beyond the classic record: entries visited since the stream was opened
  // or rewound. A chain of ents entries has no more, so one more is a loop.
  int visited;
};

// A file handle: a position on a cache record.
struct KELPO_FILE {
  KELPO_Context *ctx;
  KELPO_CacheFile *cache;
  int offs;
};

// ---------------------------------------------------------------------------
// Initialisation and hooks (libkelpo)
// ---------------------------------------------------------------------------

extern int kelpo_endianess;  // 0 little-endian host, 1 big-endian

int KELPO_Init(void);
void KELPO_SetTimeFunc(u32 (*fn)(void));
void KELPO_SetTimeFuncMS(u32 (*fn)(void));

// ---------------------------------------------------------------------------
// Utilities (kelpo_util)
// ---------------------------------------------------------------------------

u16 KELPO_GetU16(const byte *s);
u32 KELPO_GetU32(const byte *s);
u64 KELPO_GetU64(const byte *s);
void KELPO_SetU16(byte *s, int i);
void KELPO_SetU32(byte *s, u32 i);
void KELPO_SetU64(byte *s, u64 i);

// Register after sz bytes, from lcrc; neither end complemented.
u32 KELPO_CRC32(const byte *buf, int sz, u32 lcrc);
u32 KELPO_CombineCRC32(u32 crc1, u32 crc2, u32 len2);

int KELPO_CharEq(int i, int j);
int KELPO_Match(const char *s0, const char *s1);
int KELPO_Match2(const char *s0, const char *s1);
// ms: null-terminated list of patterns, or null (matches everything).
int KELPO_MultiMatch(const char *const *ms, const char *s);

// 0 when equal ignoring ASCII letter case, 1 when s0 sorts after s1, else -1.
int kelpo_stricmp(const char *s0, const char *s1);
// Cache bucket of a path, 0..4095.
int KELPO_HashName(const char *name);

// Writes sz zero bytes at the stream's position (nothing for sz <= 0).
// Returns 0, or -1 when the host stream took fewer bytes.
int KELPO_WritePad(FILE *fd, int sz);

// The 31-byte shortened form of a name component longer than 31 bytes:
// prefix, "~", four base-36 digits of a case-folding hash, extension.
// comp holds len bytes (no NUL needed); obuf receives 31 bytes and a NUL.
void kelpo_ShortenName(const char *comp, int len, char *obuf);
// The 20-bit hash used by kelpo_ShortenName.
int kelpo_ShortNameHash(const char *comp, int len);

// A name (or a path, or any text taken from an image or the host) as it may
// be shown on a terminal, so that no name can act on it: the C0 controls
// and DEL are written "\t", "\r", "\n" or "\xHH" (two lower-case hex
// digits); above 0x7F, well-formed UTF-8 is kept except the C1 controls
// U+0080..U+009F, and those and every byte outside well-formed UTF-8 are
// written "\xHH" per byte. Everything else, a backslash included, is kept,
// so an ordinary name shows exactly as stored. Gives "" only when memory
// ran out.
std::string kelpo_Shown(std::string_view s) noexcept;

// date_time: (year-1980)*32140800 + month(0..11)*2678400 + day(1..31)*86400
//            + hour*3600 + minute*60 + second, unsigned 32-bit.
u32 kelpo_PackTime(int year, int month, int day, int hour, int minute,
                   int second);
struct kelpo_TimeFields {
  int year, month, day, hour, minute, second;  // month 0..11, day 0..30
};
kelpo_TimeFields kelpo_UnpackTime(u32 t);

// ---------------------------------------------------------------------------
// Image lifecycle and directory tree (kelpo_image)
// ---------------------------------------------------------------------------

// Writes a blank image (4096 bytes). Returns 0, or -1 with one line.
int KELPO_CreateImage(const char *name);
// The context of the image, or null (one line naming the reason when the
// file exists but is damaged).
KELPO_Context *KELPO_OpenImage(const char *name);
// Registers the blocks of every file below the chain at pos. 0, or -1 when
// the image is damaged (loop, overlap, overlong path).
int KELPO_ProcessDir_R(KELPO_Context *ctx, int pos, const char *path);
// 0, or -1 after one line when writing failed or the context is broken.
int KELPO_CommitRoot(KELPO_Context *ctx);
int KELPO_CommitImage(KELPO_Context *ctx);
// Commits and closes; releases all memory of the context, also on failure.
int KELPO_CloseImage(KELPO_Context *ctx);
// Puts every write of the image made so far on disk (fdatasync), so that
// what was committed outlasts a crash of the machine; nothing when nothing
// was written since the last sync. 0, or -1 (KELPO_WriteError says why).
int KELPO_SyncImage(KELPO_Context *ctx);
int KELPO_FindFreeEntry(KELPO_Context *ctx, int last);
// The host's reason ("No space left on device") for the first write of the
// image that failed since the open or the last KELPO_ClearWriteError, or
// null when none failed. A failed write changes nothing committed: the image
// stays as the last successful commit left it.
const char *KELPO_WriteError(KELPO_Context *ctx);
void KELPO_ClearWriteError(KELPO_Context *ctx);

// Splits one component off s into obuf (>= 32 bytes, shortened when longer
// than 31). Returns the pointer just past it (at "/", ":" or NUL), or null
// when the component is longer than 255 bytes.
const char *KELPO_ParseName(const char *s, char *obuf);
int KELPO_LocateFile(KELPO_Context *ctx, const char *name);
int KELPO_LocateFile_R(KELPO_Context *ctx, int pos, const char *name);
int KELPO_CreateFile(KELPO_Context *ctx, const char *name);
int KELPO_CreateFile_R(KELPO_Context *ctx, int pos, const char *name);
int KELPO_DeleteFile(KELPO_Context *ctx, const char *name);
int KELPO_DeleteFile_R(KELPO_Context *ctx, int pos, int up, const char *name);
// A failed rewrite of a file keeps what the file held. KELPO_KeepFile,
// just before the file is opened "wb", notes its entry when the image holds
// the file's contents and fields as they are, whatever its link to the next
// entry (idx -1 otherwise: a new file, or one changed since the last
// commit). After the rewrite failed, before anything committed the root
// table, KELPO_RevertFile drops the unsaved contents and gives the entry
// back what it held: 1. Without a noted entry (or when it cannot be put
// back) the file is deleted as KELPO_DeleteFile does: 0. -1 when there is
// no file of that name. KELPO_OpenFile in mode "wb" does the same by
// itself when it fails after emptying the entry.
struct KELPO_Kept {
  int idx = -1;
  KELPO_DirEntry_ds entry{};
};
void KELPO_KeepFile(KELPO_Context *ctx, const char *name, KELPO_Kept *k);
int KELPO_RevertFile(KELPO_Context *ctx, const char *name,
                     const KELPO_Kept *k);
int KELPO_LocateFork(KELPO_Context *ctx, int pos, const char *name);
int KELPO_CreateFork(KELPO_Context *ctx, int pos, const char *name);
int KELPO_StatFile(KELPO_Context *ctx, const char *name, KELPO_STAT *stat);
int KELPO_SetFileTime(KELPO_Context *ctx, const char *name, u32 t);

// ---------------------------------------------------------------------------
// Moving entries, removing directories, compacting (kelpo_move,
// kelpo_compact)
// ---------------------------------------------------------------------------

// Results of KELPO_MovePath and KELPO_RemoveDir; nothing is printed for
// them except the line of a failed write.
enum {
  KELPO_EDIT_OK = 0,
  KELPO_EDIT_NOENT = -1,     // the path names nothing
  KELPO_EDIT_EXISTS = -2,    // the target name is taken
  KELPO_EDIT_INSIDE = -3,    // a directory into itself or below itself
  KELPO_EDIT_BADNAME = -4,   // the name rules refuse the target
  KELPO_EDIT_NODIR = -5,     // the target's directory is missing or a file
  KELPO_EDIT_TOOLONG = -6,   // a path below would pass 255 stored bytes
  KELPO_EDIT_NOTDIR = -7,    // rmdir of a file
  KELPO_EDIT_NOTEMPTY = -8,  // rmdir of a directory with entries
  KELPO_EDIT_FIXED = -9,     // the root chain's head cannot leave its chain
  KELPO_EDIT_WRITE = -10,    // writing failed (KELPO_WriteError says why)
};
// Renames or moves the entry at `from` (a file with its forks, or a
// directory with its subtree) to `to`; an existing directory `to` takes it
// under its own name. Contents are not rewritten; the change is committed
// at once as one step: an interruption leaves it in the old place or the
// new one. On KELPO_EDIT_WRITE memory holds the move only when it reached
// the image all the same; changes from before it that could not be written
// (the move commits them first) stay pending, as after any failed commit.
int KELPO_MovePath(KELPO_Context *ctx, const char *from, const char *to);
// Removes the empty directory at path and commits. A KELPO_EDIT_ result.
int KELPO_RemoveDir(KELPO_Context *ctx, const char *path);
// Rewrites the image without gaps into a new file beside it, synced, then
// renamed over it; *ctx becomes the context of the new image (the old one
// is closed), and "Compacted <image>: <before> -> <after> bytes" is
// printed. On failure, after one line, the new file is gone and *ctx is
// untouched and still in use: -1 when the image was refused (damaged,
// unreadable, too large), -2 when writing failed. before/after: the file's
// lengths. REQUIRES: no directory stream open on *ctx (an open file handle
// makes it refuse).
int KELPO_CompactImage(KELPO_Context **ctx, long long *before,
                       long long *after);

// ---------------------------------------------------------------------------
// Directory streams (kelpo_dir)
// ---------------------------------------------------------------------------

// Null when name is no directory, or without memory (errno ENOMEM then).
KELPO_DIR *KELPO_OpenDir(KELPO_Context *ctx, const char *name);
char *KELPO_ReadDir(KELPO_DIR *dir);
void KELPO_RewindDir(KELPO_DIR *dir);
void KELPO_CloseDir(KELPO_DIR *dir);
int KELPO_MkDir(KELPO_Context *ctx, const char *name);

// ---------------------------------------------------------------------------
// Span tree and placement (kelpo_spans)
// ---------------------------------------------------------------------------
// A failed consistency check prints its fixed message, sets ctx->broken and
// stops the operation; every later span operation on a broken context does
// nothing (queries give 0).

int KELPO_AllocSpansNode(KELPO_Context *ctx);
void KELPO_FreeSpansNode(KELPO_Context *ctx, int node);
void KELPO_InsertSpan(KELPO_Context *ctx, u64 offs, u32 size,
                      const char *name);
void KELPO_InsertSpan_R(KELPO_Context *ctx, int node, u64 roffs, u64 offs,
                        u32 size, const char *name);
int KELPO_DeleteSpan(KELPO_Context *ctx, u64 offs);
int KELPO_DeleteSpan_R(KELPO_Context *ctx, int node, u64 offs);
int KELPO_LookupSpan(KELPO_Context *ctx, u64 offs, u32 *sz);
int KELPO_LookupSpan_R(KELPO_Context *ctx, int node, u64 offs, u32 *sz);
u64 KELPO_SpanNodeGetMin(KELPO_Context *ctx, int node);
u64 KELPO_SpanNodeGetMax(KELPO_Context *ctx, int node);
int KELPO_SpanNodeGetH(KELPO_Context *ctx, int node);
int KELPO_SpanNodeCalcH(KELPO_Context *ctx, int node);
u64 KELPO_SpanNodeCalcMid(KELPO_Context *ctx, int node);
void KELPO_BalanceSpansNode(KELPO_Context *ctx, int node);

int KELPO_NextSpan(KELPO_Context *ctx, u64 offs);
u64 KELPO_NextSpan_R(KELPO_Context *ctx, int node, u64 offs, u64 roffs);
int KELPO_CheckSpan(KELPO_Context *ctx, u64 offs, u32 size);
u64 KELPO_FindMinSpan(KELPO_Context *ctx, u32 size);
void KELPO_FindMinSpan_R(KELPO_Context *ctx, int node, u32 size, u64 *offs,
                         u32 *sz, u64 roffs);
void KELPO_PrintFreeSpans(KELPO_Context *ctx);
void KELPO_PrintFreeSpans_R(KELPO_Context *ctx, int node, u64 roffs);

// ---------------------------------------------------------------------------
// File cache (kelpo_cache)
// ---------------------------------------------------------------------------

KELPO_CacheFile *KELPO_AllocCache(KELPO_Context *ctx);
void KELPO_FreeCache(KELPO_Context *ctx, KELPO_CacheFile *cur);
void KELPO_MoveFrontMRU(KELPO_Context *ctx, KELPO_CacheFile *cur);
KELPO_CacheFile *KELPO_LookupCache(KELPO_Context *ctx, const char *name);
void KELPO_ReleaseCache(KELPO_Context *ctx, KELPO_CacheFile *cache);
void KELPO_DropCache(KELPO_Context *ctx, const char *name);
// 0, or -1 when some record could not be written (it stays dirty).
int KELPO_CommitCacheAll(KELPO_Context *ctx);
int KELPO_ClearCacheAll(KELPO_Context *ctx);
void KELPO_ClearCacheMost(KELPO_Context *ctx);
KELPO_CacheFile *KELPO_GetCache(KELPO_Context *ctx, const char *name);
// 0 (also when not dirty), or -1 when writing failed (record stays dirty).
int KELPO_CommitCache(KELPO_Context *ctx, KELPO_CacheFile *cur);

// Fragmented files (kelpo_cache, fragment part)
KELPO_CacheFile *KELPO_GetCacheFragmented(KELPO_Context *ctx,
                                          const char *name);
int KELPO_BufferFragmented(KELPO_Context *ctx, KELPO_CacheFile *cur);
int KELPO_CommitCacheFragment(KELPO_Context *ctx, KELPO_CacheFile *cur,
                              int num);
int KELPO_CommitCacheFragmented(KELPO_Context *ctx, KELPO_CacheFile *cur);

// ---------------------------------------------------------------------------
// File handles (kelpo_io)
// ---------------------------------------------------------------------------

KELPO_FILE *KELPO_OpenFile(KELPO_Context *ctx, const char *name,
                           const char *mode);
// Commits the record and the root table, frees the handle. 0, or -1 when
// anything could not be written.
int KELPO_Close(KELPO_FILE *fd);
int KELPO_Read(KELPO_FILE *fd, void *buf, int sz);
// sz, or -1 when the file would pass the 2 GiB limit (a fragmented one, or
// more fragments than its table can list) or memory ran out.
int KELPO_Write(KELPO_FILE *fd, const void *buf, int sz);
u32 KELPO_Seek(KELPO_FILE *fd, u32 offs, int rel);
u32 KELPO_Tell(KELPO_FILE *fd);

// ---------------------------------------------------------------------------
// Checking and figures (kelpo_check)
// ---------------------------------------------------------------------------
// None of these prints anything or changes the image or the cache.

// Reads the stored form of file `name` (plain, inline or fragmented) from
// the blocks its entry names and verifies it: each block inside the image,
// a stored block at least as long as its contents, the lengths the entry and the
// fragment table give, and the CRC-32 of the contents, of every fragment
// and of the table, as the loader reads them (a deflate stream's first
// usize bytes; a fragment of another method as zeros). A checksum that
// does not match is told by what went wrong in the stream, when anything
// did (broken, too long, ending before its stored length). 0 when sound; 1 when damaged, the reason in *why; -1 when name is no file
// (*why says why).
int KELPO_CheckFile(KELPO_Context *ctx, const char *name, std::string *why);

// One problem of an image's structure: the entry it concerns and its
// stored path (components as kept, joined by one "/"), or -1 and "" for
// the image as a whole.
struct KELPO_Damage {
  std::string path;
  int entry;
  std::string why;
};
// The image's structure as the open checks it: every chain from entry 0
// inside the table and met once, paths of at most 255 bytes, and every
// block (header area, root table, contents, fragment tables, fragments)
// inside the file and over no other; every name one a path reaches (not
// taken by an earlier entry of its directory, not filling all 32 bytes,
// holding no "/" or ":");
// and the contents of every fork (a file's side stream, which no path
// names) and of every file no listed path reads (past an unnamed entry, or
// at or below a name no path reaches), as KELPO_CheckFile verifies a
// file's. 0 when sound, 1 with *found filled; -1 when not even that could
// be had (no memory).
int KELPO_CheckImage(KELPO_Context *ctx, std::vector<KELPO_Damage> *found);

// Figures of an open image. Files and directories are those reachable from
// the root (forks not counted); usize is their contents' length, csize the
// bytes their blocks take (a fragmented file's table and fragments; an
// inline file none). Free space is what no block occupies below the end of
// the file.
struct KELPO_ImageInfo {
  const char *name = nullptr;  // the image's file name, escaped for showing
  u64 size = 0;                // bytes of the image file
  u32 ents = 0, used = 0, free = 0;  // root table; entry 0 in neither count
  u64 files = 0, dirs = 0, fragmented = 0;
  u64 usize = 0, csize = 0;
  u64 free_total = 0, free_gaps = 0, free_largest = 0;
};
int KELPO_GetImageInfo(KELPO_Context *ctx, KELPO_ImageInfo *info);
// The image's file name as messages show it (escaped), "image" when unknown.
const char *KELPO_GetImageName(KELPO_Context *ctx);

// ---------------------------------------------------------------------------
// Contents prepared ahead of their commit (kelpo_cache, kelpo_io)
// ---------------------------------------------------------------------------
// A file's contents together with what committing them would compute: the
// stored form chosen by the nine-tenths rule and the checksum. Preparing
// touches no context, so it may run on any thread (one stream per thread in
// the codec); the commit of the record the contents are written into then
// uses the prepared form instead of encoding again. The record's next write
// makes the prepared form stale, and it is then forgotten.
struct KELPO_Prepared {
  struct Free {
    void operator()(byte *p) const { std::free(p); }
  };
  std::unique_ptr<byte[], Free> contents;  // malloc'd: a record may adopt it
  u32 lsize = 0;                           // valid bytes of contents
  u32 cap = 0;                             // capacity of contents, > lsize
  std::unique_ptr<byte[]> enc;             // the deflated form, method 8
  u32 n = 0;                               // stored length
  byte method = 0;                         // 0 stored, 8 deflated
  bool overflow = false;  // the encoder overran: "Compress Overflow" is due
  u32 crc = 0;            // KELPO_CRC32 of the contents from 0xFFFFFFFF
};
// Fills the stored form and checksum of p's contents. Pure.
void KELPO_PrepareContents(KELPO_Prepared *p);
// The same, with the deflate stream made by encode(arg, ibuf, obuf, isz,
// osz), which must return exactly what the codec's QXZ2_EncodeStream does
// (made another way: in parts on several threads, say). While tests put
// another encoder in the image's place, that one is used instead.
typedef int (*KELPO_Encoder)(void *arg, const byte *ibuf, byte *obuf, int isz,
                             int osz);
void KELPO_PrepareContentsWith(KELPO_Prepared *p, KELPO_Encoder encode,
                               void *arg);
// Writes p's contents at fd's position exactly as KELPO_Write would, taking
// over p->contents when the file is empty and the handle at its start, and
// leaves the prepared form for the record's commit. p->lsize, or -1 as
// KELPO_Write fails (nothing written then).
int KELPO_WritePrepared(KELPO_FILE *fd, KELPO_Prepared *p);
// Reads and decodes, as loading the plain file whose status is *st would,
// its contents from the image open on host descriptor fd (positioned reads
// only: pure). Fills p's contents (with the capacity a load gives), lsize
// and crc. 0 when they are what a load would give and pass its check, -1
// when anything differs (a load then meets it, and reports it, itself).
int KELPO_DecodeContents(int fd, const KELPO_STAT *st, KELPO_Prepared *p);
// Hands contents decoded ahead for the file `name`, whose status read as
// *st, to the next load: if that load is of this plain file and its entry
// still reads so, it takes them instead of reading and decoding. The next
// KELPO_GetCache ends the offer, whatever it loads.
void KELPO_OfferContents(KELPO_Context *ctx, const char *name,
                         const KELPO_STAT *st, KELPO_Prepared *p);
// 1 when the file `name` has a record in the cache (its contents then come
// from there, not from the image), else 0.
int KELPO_IsCached(KELPO_Context *ctx, const char *name);

#endif
