// Whole-file copies between the host and an open image, and the time stamp
// conversions. Nothing here is kept between calls except the two 16 KiB copy
// blocks. On disk the only thing this unit writes into an image is a file's
// contents (through the handle layer) and its entry's date_time, a u32 local
// time in a calendar of twelve 31-day months a year counted from 1980:
//
//   date_time = (year-1980)*32140800 + month(0..11)*2678400
//             + day(1..31)*86400 + hour*3600 + minute*60 + second
//
// Day 31 of a month packs like day 0 of the next one; decoders read a day of
// 0 as the last day of the month before. Host times before 1980 pack as
// 1 January 1980, times past the last representable one as 0xFFFFFFFF.
// Invariant kept by the extractors: no name taken from an image leads a host
// path outside the host working directory, and a walk of the root table
// visits at most ctx->ents entries however its chains are linked. Names are
// printed through kelpo_Shown; once klsh_interrupted is set, walks stop and
// a copy in progress ends between blocks and is taken back (from the image
// by an add, from the host by an extraction).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "kelpo.h"
#include "kelposh.h"
#include "klsh_pipe.h"

namespace {

struct HostFileCloser {
  void operator()(FILE *f) const {
    if (f) std::fclose(f);
  }
};
using HostFile = std::unique_ptr<FILE, HostFileCloser>;

// A host file named for an add, read through its descriptor. A pipe or a
// terminal is opened and read without blocking and waited on in ppoll,
// which lets the signals through only for the wait itself: one that came
// just before it (after the command's last look at klsh_interrupted) then
// ends the wait at once instead of being taken before anything waited.
class HostSource {
 public:
  HostSource() = default;
  HostSource(const HostSource &) = delete;
  HostSource &operator=(const HostSource &) = delete;
  ~HostSource() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool Open(const char *name) {
    fd_ = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0) return false;
    waits_ = !S_ISREG(st.st_mode);
    // A file's data is always there; only the others keep O_NONBLOCK.
    if (!waits_) fcntl(fd_, F_SETFL, 0);
    return true;
  }
  // Up to n bytes; 0 at the end, -1 on an error or once a signal came.
  ssize_t Read(byte *buf, size_t n) {
    for (;;) {
      // A FIFO with no writer yet reads as its end: it is waited on first.
      if (waits_ && !WaitReadable()) return -1;
      ssize_t got = read(fd_, buf, n);
      if (got >= 0) return got;
      if (errno == EINTR && !klsh_interrupted) continue;
      if (errno != EAGAIN || klsh_interrupted) return -1;
    }
  }

 private:
  bool WaitReadable() {
    sigset_t ends, during;
    sigemptyset(&ends);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ends, sig);
    // Whoever is to write to it may be waiting for the "Add:" line. Sent
    // while a signal can still cut it short: a reader of standard output
    // that does not read would otherwise hold the shell past any signal.
    std::fflush(stdout);
    pthread_sigmask(SIG_BLOCK, &ends, &during);
    struct pollfd p = {fd_, POLLIN, 0};
    int rc = -1;
    while (!klsh_interrupted) {
      rc = ppoll(&p, 1, nullptr, &during);
      if (rc >= 0 || errno != EINTR) break;
    }
    pthread_sigmask(SIG_SETMASK, &during, nullptr);
    return rc > 0 && !klsh_interrupted;
  }

  int fd_ = -1;
  bool waits_ = false;
};

// The failure of a copy that a signal ended.
constexpr const char *kInterrupted = "Interrupted: %s\n";

// Copy blocks, private to the adder and the extractor respectively.
byte add_buffer[16384];
byte extract_buffer[16384];

// The packed value of 1 January 1980, 00:00:00: the earliest time a host
// stamp is mapped to.
constexpr u32 kEarliestTime = 86400;
constexpr u32 kLatestTime = 0xFFFFFFFFu;

// Days in month 0..11 of year (Gregorian).
int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30,
                                31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return kDays[month] + (month == 1 && leap ? 1 : 0);
}

// Closes a host stream that was written to; false when the host reported a
// write error on it (fclose flushes what is still buffered).
bool CloseWritten(HostFile &f) {
  FILE *raw = f.release();
  bool ok = !std::ferror(raw);
  if (std::fclose(raw) != 0) ok = false;
  return ok;
}

// An image name that may not become a host path component: it would name
// the directory itself, its parent, or reach into another directory.
bool UnsafeHostName(std::string_view name) {
  return name.empty() || name == "." || name == ".." ||
         name.find('/') != std::string_view::npos;
}

// Entry name as a terminated text: a crafted entry may fill all 32 bytes.
void EntryName(const KELPO_DirEntry_ds &e, char (&out)[33]) {
  std::memcpy(out, e.name, 32);
  out[32] = 0;
}

// Walk of one chain for KELPO_ExtractFiles_R; budget counts the entries the
// whole walk may still visit, so a chain that loops ends the walk.
void ExtractChain(KELPO_Context *ctx, int pos, const char *path,
                  const char *const *ms, int *budget);

void ExtractEntry(KELPO_Context *ctx, const KELPO_DirEntry_ds &e,
                  const char *name, const char *path, const char *const *ms,
                  int *budget) {
  if (name[0] == '$') return;  // forks and other special entries
  if (UnsafeHostName(name)) {
    std::printf("Bad Name: '%s'\n", kelpo_Shown(name).c_str());
    return;
  }
  char full[256];
  int n = path[0] ? std::snprintf(full, sizeof full, "%s/%s", path, name)
                  : std::snprintf(full, sizeof full, "%s", name);
  if (n < 0 || n >= static_cast<int>(sizeof full)) {
    std::printf("Path Too Long: %s/%s\n", kelpo_Shown(path).c_str(),
                kelpo_Shown(name).c_str());
    return;
  }
  if (KELPO_GetU16(e.flags) & KELPO_FL_DIR) {
    // An existing directory is no failure; anything else of that name (a
    // symbolic link included, which could lead outside the working
    // directory) passes the subtree over, as export does.
    struct stat st;
    if (mkdir(full, 0777) != 0 && lstat(full, &st) == 0 &&
        !S_ISDIR(st.st_mode)) {
      std::printf("%s: Not a directory\n", kelpo_Shown(full).c_str());
      return;
    }
    u32 first = KELPO_GetU32(e.crc32);
    if (first != 0 && !klsh_interrupted)
      ExtractChain(ctx, static_cast<int>(first), full, ms, budget);
    return;
  }
  if (KELPO_MultiMatch(ms, full) != 1) return;
  u32 usize = KELPO_GetU32(e.usize);
  u32 csize = KELPO_GetU32(e.csize);
  int64_t share = usize ? static_cast<int64_t>(csize) * 100 / usize : 0;
  std::printf("%-32s %d\t(%d, %" PRId64 "%%)\t%08X\n",
              kelpo_Shown(full).c_str(),
              static_cast<int>(usize), static_cast<int>(csize), share,
              KELPO_GetU32(e.crc32));
  KELPO_ExtractFile(ctx, full);
}

void ExtractChain(KELPO_Context *ctx, int pos, const char *path,
                  const char *const *ms, int *budget) {
  while (!klsh_interrupted) {
    if (pos < 0 || pos >= ctx->ents) {
      std::printf("KELPO_ExtractFiles_R: Bad index %d\n", pos);
      return;
    }
    if (*budget <= 0) {
      if (*budget == 0) std::printf("KELPO_ExtractFiles_R: Chain loop\n");
      *budget = -1;  // report once, stop every level
      return;
    }
    --*budget;
    const KELPO_DirEntry_ds &e = ctx->root[pos];
    char name[33];
    EntryName(e, name);
    if (name[0] == 0 && pos != 0) return;  // an unnamed entry ends the chain
    if (name[0] != 0) ExtractEntry(ctx, e, name, path, ms, budget);
    if (*budget < 0) return;
    u32 next = KELPO_GetU32(e.chain);
    if (next == 0) return;
    pos = next > 0x7FFFFFFFu ? -1 : static_cast<int>(next);
  }
}

}  // namespace

void (*klsh_host_open_hook)(const char *name) = nullptr;

void KELPO_AddFile(KELPO_Context *ctx, const char *name) {
  KLSH_AddFile(ctx, name, nullptr);
}

bool KLSH_AddFile(KELPO_Context *ctx, const char *name, KLSH_PipeItem *pre) {
  if (!name) return false;
  std::string shown = kelpo_Shown(name);
  std::printf("Add: %s\n", shown.c_str());
  HostSource host;
  if (!pre) {
    if (klsh_host_open_hook) klsh_host_open_hook(name);
    if (!host.Open(name)) {
      std::printf("Fail Open: %s\n", shown.c_str());
      return false;
    }
  }
  KELPO_Kept kept;
  if (ctx) KELPO_KeepFile(ctx, name, &kept);
  KELPO_FILE *fd = ctx ? KELPO_OpenFile(ctx, name, "wb") : nullptr;
  if (!fd) {
    std::printf("Fail Add: %s\n", shown.c_str());
    return false;
  }
  // A short copy must not stay behind looking whole: on a read or write
  // error the partial file is taken out of the image again, and the file
  // keeps what the image held for it (or is absent when it is new).
  const char *failure = nullptr;
  if (pre) {
    if (klsh_interrupted)
      failure = kInterrupted;
    else if (KELPO_WritePrepared(fd, &pre->prep) !=
             static_cast<int>(pre->prep.lsize))
      failure = "Fail Write: %s\n";
  }
  while (!pre) {
    if (klsh_interrupted) {
      failure = kInterrupted;
      break;
    }
    ssize_t got = host.Read(add_buffer, sizeof add_buffer);
    if (got < 0) {
      failure = klsh_interrupted ? kInterrupted : "Fail Read: %s\n";
      break;
    }
    // The end is written too, as a read of nothing: an empty file's
    // handle then has its CRC-32 set, as every other copy gives it.
    int n = static_cast<int>(got);
    if (KELPO_Write(fd, add_buffer, n) != n) {
      failure = "Fail Write: %s\n";
      break;
    }
    if (got == 0) break;
  }
  host.Close();
  if (failure) {
    // Taken out before the handle closes, so the close writes nothing (the
    // partial copy never reaches the image) and ends at once however much
    // was read.
    std::printf(failure, shown.c_str());
    KELPO_RevertFile(ctx, name, &kept);
    KELPO_Close(fd);
    return false;
  }
  // The time stamp goes in the close's commit, with the contents.
  struct stat hs;
  bool timed = pre ? pre->timed : stat(name, &hs) == 0;
  u32 t = 0;
  if (timed) {
    time_t mt = pre ? pre->mtime : hs.st_mtime;
    t = KELPO_FromCTime(&mt);
    KELPO_SetFileTime(ctx, name, t);
  }
  KELPO_ClearWriteError(ctx);
  int closed = KELPO_Close(fd);
  if (closed < 0) {
    // The image could not take it: taken out again, and the files after
    // it are not tried (klsh_write_failed tells the caller).
    const char *why = KELPO_WriteError(ctx);
    std::printf("Fail Write: %s: %s\n", shown.c_str(),
                why ? why : "Input/output error");
    KELPO_RevertFile(ctx, name, &kept);
    KELPO_CommitRoot(ctx);
    klsh_write_failed++;
    return false;
  }

  if (timed) std::printf("Time: %s\n", KELPO_TimeStr(t));

  KELPO_STAT st;
  if (KELPO_StatFile(ctx, name, &st) < 0) {
    std::printf("Failed to Add: %s\n", shown.c_str());
    return false;
  }
  // The share saved; 64-bit so a large csize cannot overflow the product.
  int64_t saved =
      st.usize ? 100 - static_cast<int64_t>(st.csize) * 100 / st.usize : 0;
  std::printf("%s %d->%d (%" PRId64 "%%) %08X @%08X..%08X\n",
              klsh_MethodName(st.method), static_cast<int>(st.usize),
              static_cast<int>(st.csize), saved, st.crc32, st.offset,
              static_cast<u32>(st.offset + st.csize));
  return true;
}

void KELPO_ExtractFile(KELPO_Context *ctx, const char *name) {
  if (!name) return;
  std::string shown = kelpo_Shown(name);
  std::printf("Extract: %s\n", shown.c_str());
  KELPO_FILE *fd = ctx ? KELPO_OpenFile(ctx, name, "rb") : nullptr;
  if (!fd) {
    std::printf("Fail Extract: %s\n", shown.c_str());
    return;
  }
  HostFile host(klsh_Stream(
      klsh_OpenExportTarget(name, ctx->fd ? fileno(ctx->fd) : -1), "wb"));
  if (!host) {
    std::printf("Fail Open Write: %s\n", shown.c_str());
    KELPO_Close(fd);  // the handle must not leak with the host failure
    return;
  }
  bool ok = true, cut = false;
  int n;
  while ((n = KELPO_Read(fd, extract_buffer, sizeof extract_buffer)) > 0) {
    if (klsh_interrupted) {
      cut = true;
      break;
    }
    if (std::fwrite(extract_buffer, 1, n, host.get()) !=
        static_cast<size_t>(n)) {
      ok = false;
      break;
    }
  }
  if (!CloseWritten(host)) ok = false;
  KELPO_Close(fd);
  if (cut) {
    // A cut-short host file must not pass for a whole copy.
    std::printf(kInterrupted, shown.c_str());
    std::remove(name);
    return;
  }
  if (!ok) std::printf("Fail Write: %s\n", shown.c_str());
}

void KELPO_ExtractFiles_R(KELPO_Context *ctx, int pos, const char *path,
                          const char *const *ms) {
  if (!ctx || !ctx->root || !path) return;
  int budget = ctx->ents;
  ExtractChain(ctx, pos, path, ms, &budget);
}

void KELPO_ExtractFiles(KELPO_Context *ctx, const char *const *ms) {
  KELPO_ExtractFiles_R(ctx, 0, "", ms);
}

u32 KELPO_FromCTime(const time_t *tp) {
  if (!tp) return kEarliestTime;
  struct tm tm;
  if (!localtime_r(tp, &tm))  // only for years beyond the host's int
    return *tp < 0 ? kEarliestTime : kLatestTime;
  int64_t year = static_cast<int64_t>(tm.tm_year) + 1900;
  if (year < 1980) return kEarliestTime;
  int64_t wide = (year - 1980) * 32140800 + int64_t{tm.tm_mon} * 2678400 +
                 int64_t{tm.tm_mday} * 86400 + int64_t{tm.tm_hour} * 3600 +
                 int64_t{tm.tm_min} * 60 + tm.tm_sec;
  if (wide > static_cast<int64_t>(kLatestTime)) return kLatestTime;
  return kelpo_PackTime(static_cast<int>(year), tm.tm_mon, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
}

time_t KELPO_ToCTime(u32 t) {
  kelpo_TimeFields f = kelpo_UnpackTime(t);
  struct tm tm = {};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month;
  tm.tm_mday = f.day;  // 0 is normalised to the last day of the month before
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  tm.tm_isdst = -1;  // let the host decide whether DST was in effect
  return mktime(&tm);
}

char *KELPO_TimeStr(u32 t) {
  static char fallback[64];  // only if the ring cannot be had
  char *out = static_cast<char *>(kralloc(64));
  if (!out) out = fallback;
  kelpo_TimeFields f = kelpo_UnpackTime(t);
  int year = f.year, month = f.month, day = f.day;
  // The date KELPO_ToCTime gives: day 0 is the last day of the month
  // before (the 31st for every value a host time packs to), and a day past
  // the month's end, which only a crafted value holds (30 February), runs
  // on into the next month. No date that does not exist is shown.
  if (day == 0) {
    if (--month < 0) {
      month = 11;
      --year;
    }
    day = DaysInMonth(year, month);
  } else if (day > DaysInMonth(year, month)) {
    day -= DaysInMonth(year, month);
    if (++month > 11) {
      month = 0;
      ++year;
    }
  }
  std::snprintf(out, 64, "%04d-%02d-%02d %02d:%02d:%02d", year, month + 1, day,
                f.hour, f.minute, f.second);
  return out;
}
