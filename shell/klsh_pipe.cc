// The read-ahead pipe of import and of the files named on the command line
// (see klsh_pipe.h for its invariants). A worker opens a host file, reads it
// whole, and prepares the stored form the image's commit would choose
// (KELPO_PrepareContents); anything unusual (the file cannot be opened or
// read to its end, it is no regular file or too large to hold) leaves the
// item unprepared, and the committing thread then copies that file the
// plain way, so it meets exactly what a run without workers meets.
#include "klsh_pipe.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "deflate.h"
#include "deflate_parts.h"
#include "kelposh.h"

namespace {

constexpr size_t kPipeBytes = 64u << 20;  // contents in work at once
// Files this large are copied by the committing thread itself, piece by
// piece, as without workers: their copy can be interrupted, and one such
// file would hold all of the workers' room.
constexpr off_t kLargest = kPipeBytes - 1;
// Files in work or waiting to be taken, per worker: small files take a
// worker far less time than a large one, so the workers run well ahead of
// a slow file that the committing thread waits for.
constexpr size_t kFilesPerWorker = 64;
constexpr long kMaxThreads = 256;
// Threads a KLSH_CreateGate lets through at once. At 15 workers, one made
// an export take 0.30 s instead of 0.19 s, two 0.21 s, and three 0.19 s
// with a third less CPU time than no gate.
constexpr int kCreatorsPerGate = 3;
// A file of two parts or more is encoded in parts of this many blocks (512
// KiB of contents), each on any free worker: otherwise one large file near
// the end of a walk keeps the committing thread waiting on one worker while
// the others have nothing left to do. A part reads 32 KiB before it again,
// a sixteenth more work.
constexpr int kPartBlocks = 8;
constexpr u32 kSplitFrom = 2u * kPartBlocks * 65536;

// The stream of [ibuf, ibuf + isz) made in parts on the pipe's workers:
// the same bytes and result as QXZ2_EncodeStream. Without memory for the
// parts, the stream is made whole here.
int SplitEncode(void *arg, const byte *ibuf, byte *obuf, int isz, int osz) {
  auto *pipe = static_cast<KLSH_Pipe *>(arg);
  const int nb = QXZ2_PartBlocks(isz);
  const int n = (nb + kPartBlocks - 1) / kPartBlocks;
  std::vector<QXZ2_Part> parts;
  try {
    parts.resize(static_cast<size_t>(n));
    pipe->RunParts(n, [&](int i) {
      const int first = i * kPartBlocks;
      QXZ2_EncodePart(ibuf, isz, first, std::min(kPartBlocks, nb - first),
                      &parts[static_cast<size_t>(i)]);
    });
  } catch (...) {
    return QXZ2_EncodeStream(ibuf, obuf, isz, osz);
  }
  for (const QXZ2_Part &p : parts)
    if (p.rc == QXZ2_ERR_NOMEM) return QXZ2_EncodeStream(ibuf, obuf, isz, osz);
  return QXZ2_JoinParts(parts.data(), n, obuf, osz);
}

// Reads the host file of `it` whole and prepares its contents; leaves
// it.prepared false on any surprise. `cancel` ends a long read early.
void ReadAhead(KLSH_PipeItem &it, const std::atomic<bool> &cancel,
               KLSH_Pipe &pipe) {
  if (!klsh_ReadPrepared(AT_FDCWD, it.host.c_str(), &it.prep, &cancel, true,
                         &pipe))
    return;
  if (it.stat_after) {
    struct stat after;
    it.timed = stat(it.host.c_str(), &after) == 0;
    if (it.timed) it.mtime = after.st_mtime;
  }
  it.prepared = true;
}

// Decodes the image file of `it` as a load would and, when allowed, writes
// it to its host path; a write that fails removes what it wrote and leaves
// the file to the committing thread, which writes it again and reports what
// it meets.
void DecodeAhead(KLSH_PipeItem &it, KLSH_CreateGate &gate) {
  it.decoded = KELPO_DecodeContents(it.image_fd, &it.kst, &it.prep) == 0;
  if (!it.decoded || !it.may_write) return;
  // Only a regular file is written here, and the open never waits: a FIFO
  // in the file's place would hold this worker, past any signal, until a
  // reader came. The committing thread meets anything else itself.
  gate.Enter();
  FILE *f = klsh_Stream(klsh_OpenExportTarget(it.host.c_str(), it.image_fd),
                        "wb");
  gate.Leave();
  if (!f) return;
  bool ok = std::fwrite(it.prep.contents.get(), 1, it.prep.lsize, f) ==
            it.prep.lsize;
  ok = std::fclose(f) == 0 && ok;
  // No short copy stays behind: the committing thread writes the file again
  // in its turn, but an export that ends before that turn would leave it
  // cut short on the host, with nothing said.
  if (!ok) std::remove(it.host.c_str());
  it.wrote = ok;
}

}  // namespace

int klsh_OpenRegular(int at, const char *path, int flags, struct stat *st) {
  int fd = openat(at, path, flags | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    close(fd);
    return -1;
  }
  // Of the flags F_SETFL sets, only O_NONBLOCK was asked for, by the open
  // itself unless the caller wants it kept.
  if (!(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, 0);
  return fd;
}

int klsh_OpenExportTarget(const char *path, int image_fd) {
  struct stat st, img;
  // Not even opened when it is seen to be no file: opening a FIFO that a
  // reader waits on would let that reader through, to read nothing.
  if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(st.st_mode))
    return -1;
  // Emptied only once it is known not to be the image. A symlink in the
  // file's place is not followed: it could lead anywhere outside the
  // directory the file belongs in.
  int fd = klsh_OpenRegular(AT_FDCWD, path, O_WRONLY | O_CREAT | O_NOFOLLOW,
                            &st);
  if (fd < 0) return -1;
  bool is_image = image_fd >= 0 && fstat(image_fd, &img) == 0 &&
                  img.st_dev == st.st_dev && img.st_ino == st.st_ino;
  // An image that another session holds locked is its, not a host copy;
  // the lock, once had, keeps a session from opening it while it is written.
  bool in_use = !is_image && flock(fd, LOCK_EX | LOCK_NB) != 0 &&
                errno == EWOULDBLOCK;
  if (is_image || in_use || (st.st_size != 0 && ftruncate(fd, 0) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

FILE *klsh_Stream(int fd, const char *mode) {
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, mode);
  if (!f) close(fd);
  return f;
}

bool klsh_ReadPrepared(int at, const char *path, KELPO_Prepared *out,
                       const std::atomic<bool> *cancel, bool trim,
                       KLSH_Pipe *parts) {
  auto stopped = [cancel] {
    return cancel ? cancel->load(std::memory_order_relaxed)
                  : klsh_interrupted != 0;
  };
  struct stat st;
  // Read without waiting: a kernel file whose reads wait for data (a trace
  // or log pipe, of status length 0) would hold a worker, with every signal
  // blocked, past any signal, and the pipe could never be closed. Such a
  // file is left to the plain copy, which a signal ends.
  int fd = klsh_OpenRegular(at, path, O_RDONLY | O_NONBLOCK, &st);
  if (fd < 0) return false;
  if (st.st_size > kLargest) {
    close(fd);
    return false;
  }
  // One byte of room past the contents at least: a record's capacity
  // always exceeds its length.
  size_t cap = static_cast<size_t>(st.st_size) + 4096, len = 0;
  std::unique_ptr<byte[], KELPO_Prepared::Free> buf(
      static_cast<byte *>(std::malloc(cap)));
  bool ok = buf != nullptr;
  while (ok) {
    if (stopped()) {
      ok = false;
      break;
    }
    if (cap - len < 2) {  // the file grew since its status was read
      size_t ncap = cap + cap / 2 + 65536;
      if (ncap > static_cast<size_t>(kLargest) + 65536) {
        ok = false;
        break;
      }
      auto *nb = static_cast<byte *>(std::realloc(buf.get(), ncap));
      if (!nb) {
        ok = false;
        break;
      }
      (void)buf.release();
      buf.reset(nb);
      cap = ncap;
    }
    size_t want = cap - 1 - len;
    ssize_t r = read(fd, buf.get() + len, want);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ok = false;
    if (r <= 0) break;
    len += static_cast<size_t>(r);
    // A file of the length its status gave that yields fewer bytes than
    // asked is at its end: no further read is needed to see it. Any other
    // (one that grew or shrank, or a kernel file whose status says 0)
    // is read until a read gives nothing.
    if (static_cast<size_t>(r) < want && len == static_cast<size_t>(st.st_size))
      break;
  }
  close(fd);
  if (!ok || len > static_cast<size_t>(kLargest)) return false;
  KELPO_Prepared &p = *out;
  p.contents = std::move(buf);
  p.lsize = static_cast<u32>(len);
  p.cap = static_cast<u32>(cap);
  // The codec keeps one stream per thread.
  if (parts && p.lsize >= kSplitFrom && parts->Workers() > 1)
    KELPO_PrepareContentsWith(&p, SplitEncode, parts);
  else
    KELPO_PrepareContents(&p);
  // The encoder's room is twice the contents; only the stream is kept
  // while it waits in a pipe.
  if (trim && p.method == 8) {
    std::unique_ptr<byte[]> enc(new (std::nothrow) byte[p.n ? p.n : 1]);
    if (enc) {
      std::memcpy(enc.get(), p.enc.get(), p.n);
      p.enc = std::move(enc);
    }
  }
  return true;
}

int klsh_Threads() {
  const char *s = std::getenv("KELPO_THREADS");
  if (s && *s) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno == 0 && end && *end == 0 && v >= 1)
      return static_cast<int>(std::min(v, kMaxThreads));
    if (errno == ERANGE && v > 0) return static_cast<int>(kMaxThreads);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n >= 1 ? static_cast<int>(std::min(n, kMaxThreads)) : 1;
}

int klsh_Workers(int threads, int own) { return std::max(1, threads - own); }

KLSH_Pipe::KLSH_Pipe(int workers,
                     std::function<void(KLSH_Pipe &)> producer,
                     int image_fd) {
  if (workers < 1) workers = 1;
  image_known_ = image_fd >= 0 && fstat(image_fd, &image_) == 0;
#ifdef __GLIBC__
  // Every file's buffers are fresh memory, and workers that map, grow,
  // trim and fault in memory at once queue behind the process's one lock
  // on its address space: half of their time, on a tree of headers. Kept
  // and reused instead (the work in flight is bounded, so this holds the
  // memory flat all the same).
  static const bool tuned = [] {
    mallopt(M_MMAP_THRESHOLD, 128 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    mallopt(M_TOP_PAD, 64 << 20);
    return true;
  }();
  (void)tuned;
#endif
  workers_ = workers;
  max_files_ = kFilesPerWorker * static_cast<size_t>(workers);
  max_queued_ = max_files_;
  // The checksum's tables are made on first use: made here, before any
  // worker could race to make them.
  byte probe = 0;
  KELPO_CRC32(&probe, 1, 0xFFFFFFFFu);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    for (int i = 0; i < workers; i++) threads_.emplace_back([this] { Work(); });
    if (producer)
      threads_.emplace_back([this, producer = std::move(producer)] {
        try {
          producer(*this);
        } catch (const std::bad_alloc &) {
          // What it pushed still comes through; the rest is lost, and the
          // committing thread says so once it has taken the rest.
          std::lock_guard<std::mutex> lk(mu_);
          lost_ = true;
        }
        Close();
      });
  } catch (const std::exception &) {
    // Fewer threads than asked (or no memory for one): the caller copies
    // plainly instead.
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
    failed_ = true;
    work_cv_.notify_all();
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

KLSH_Pipe::~KLSH_Pipe() {
  Stop();
  for (auto &t : threads_) t.join();
}

void KLSH_CreateGate::Enter() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return in_ < kCreatorsPerGate; });
  in_++;
}

void KLSH_CreateGate::Leave() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    in_--;
  }
  cv_.notify_one();
}

bool KLSH_Pipe::Stopped() { return cancel_.load(std::memory_order_relaxed); }

bool KLSH_Pipe::Lost() {
  std::lock_guard<std::mutex> lk(mu_);
  return lost_;
}

void KLSH_Pipe::Stop() {
  std::lock_guard<std::mutex> lk(mu_);
  stop_ = true;
  cancel_.store(true);
  work_cv_.notify_all();
  done_cv_.notify_all();
  room_cv_.notify_all();
}

void KLSH_Pipe::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  work_cv_.notify_all();
  done_cv_.notify_all();
}

size_t KLSH_Pipe::Size() {
  std::lock_guard<std::mutex> lk(mu_);
  return queue_.size() + ready_.size();
}

size_t KLSH_Pipe::Room() {
  std::lock_guard<std::mutex> lk(mu_);
  size_t n = queue_.size() + ready_.size();
  return stop_ || n >= max_files_ ? 0 : max_files_ - n;
}

void KLSH_Pipe::PushRun(std::vector<std::unique_ptr<KLSH_PipeItem>> &run) {
  std::lock_guard<std::mutex> lk(mu_);
  size_t work = 0;
  for (auto &item : run) {
    Admit(*item);
    work += item->work;
    queue_.push_back(std::move(item));
  }
  run.clear();
  if (work && idle_workers_ > 0 && Startable()) {
    if (work > 1) work_cv_.notify_all();
    else work_cv_.notify_one();
  }
  if (!queue_.empty() && queue_.front()->done) done_cv_.notify_one();
}

// Decides whether the item needs a worker, and its weight in the bounds.
void KLSH_Pipe::Admit(KLSH_PipeItem &item) {
  off_t size = item.decode ? item.kst.usize : item.st.st_size;
  bool is_image = image_known_ && item.file && !item.decode &&
                  item.st.st_dev == image_.st_dev &&
                  item.st.st_ino == image_.st_ino;
  // Only a regular file is read ahead. Opened by a worker just to look, a
  // FIFO would let a writer waiting in its open through, and closed again,
  // fail that writer's data: the committing thread's own open must be its
  // first.
  bool regular = item.decode || S_ISREG(item.st.st_mode);
  item.work = item.file && regular && size <= kLargest && !is_image;
  if (item.work)
    item.weight = size > 0 ? static_cast<size_t>(size) : 0;
  else
    item.done = true;
}

bool KLSH_Pipe::Push(std::unique_ptr<KLSH_PipeItem> item) {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_ && queue_.size() - started_ >= max_queued_) {
    producer_waits_ = true;
    room_cv_.wait(lk);
  }
  if (stop_) return false;
  Admit(*item);
  queue_.push_back(std::move(item));
  if (queue_.back()->work) {
    if (idle_workers_ > 0 && Startable()) work_cv_.notify_one();
  } else if (queue_.size() == 1) {
    done_cv_.notify_one();
  }
  return true;
}

// The next unstarted file may start: the bounds leave room for it, or
// nothing is in work (a file larger than the byte bound goes alone).
bool KLSH_Pipe::CanStart() const {
  if (files_ == 0) return true;
  return files_ < max_files_ &&
         bytes_ + queue_[started_]->weight <= kPipeBytes;
}

// Passes over the items that need no work; true when a file may start.
bool KLSH_Pipe::Startable() {
  while (started_ < queue_.size() && !queue_[started_]->work) started_++;
  return started_ < queue_.size() && CanStart();
}

// Takes the next part of the oldest batch with parts left. Under mu_.
bool KLSH_Pipe::TakePart(Batch *&batch, int &part) {
  if (batches_.empty()) return false;
  batch = batches_.front();
  part = batch->next++;
  if (batch->next == batch->n) batches_.erase(batches_.begin());
  return true;
}

void KLSH_Pipe::RunParts(int n, const std::function<void(int)> &fn) {
  if (n <= 0) return;
  Batch b{&fn, n};
  {
    std::lock_guard<std::mutex> lk(mu_);
    batches_.push_back(&b);
    if (idle_workers_ > 0) work_cv_.notify_all();
  }
  // This thread runs parts too until none is left to take, so the batch
  // ends even when no other worker is free (or the pipe has stopped).
  for (;;) {
    int part;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (b.next >= b.n) break;
      part = b.next++;
      if (b.next == b.n)
        batches_.erase(std::find(batches_.begin(), batches_.end(), &b));
    }
    fn(part);
    std::lock_guard<std::mutex> lk(mu_);
    b.done++;
  }
  std::unique_lock<std::mutex> lk(mu_);
  batch_cv_.wait(lk, [&] { return b.done == b.n; });
}

void KLSH_Pipe::Work() {
  for (;;) {
    KLSH_PipeItem *it;
    Batch *batch = nullptr;
    int part = 0;
    {
      std::unique_lock<std::mutex> lk(mu_);
      for (;;) {
        if (stop_) return;
        if (TakePart(batch, part)) break;
        if (Startable()) break;
        if (closed_ && started_ >= queue_.size()) return;
        idle_workers_++;
        work_cv_.wait(lk);
        idle_workers_--;
      }
      if (!batch) {
        it = queue_[started_++].get();
        files_++;
        bytes_ += it->weight;
        // One wake-up per freed place; passed on while more may start.
        if (idle_workers_ > 0 && Startable()) work_cv_.notify_one();
        if (producer_waits_ && queue_.size() - started_ < max_queued_ / 2) {
          producer_waits_ = false;
          room_cv_.notify_one();
        }
      }
    }
    if (batch) {
      (*batch->fn)(part);
      std::lock_guard<std::mutex> lk(mu_);
      if (++batch->done == batch->n) batch_cv_.notify_all();
      continue;
    }
    if (it->decode)
      DecodeAhead(*it, create_gates_[std::hash<std::string>()(it->host_dir) %
                                     kCreateGates]);
    else
      ReadAhead(*it, cancel_, *this);
    std::lock_guard<std::mutex> lk(mu_);
    it->done = true;
    // The committing thread waits for the first item only.
    if (it == queue_.front().get()) done_cv_.notify_one();
  }
}

// Items are taken from the queue in runs: every finished item at its
// front at once, so the committing thread takes the lock once per run.
// They stay counted in the bounds until the next run is taken.
std::unique_ptr<KLSH_PipeItem> KLSH_Pipe::Next() {
  if (!ready_.empty()) {
    std::unique_ptr<KLSH_PipeItem> it = std::move(ready_.front());
    ready_.pop_front();
    return it;
  }
  std::unique_lock<std::mutex> lk(mu_);
  files_ -= taken_files_;
  bytes_ -= taken_bytes_;
  taken_files_ = taken_bytes_ = 0;
  // Workers still at work take freed places themselves; sleeping ones are
  // woken only once half the places are free, so that each wakes to a run
  // of files rather than to one: a third of the wake-ups, each of which
  // costs a context switch and the worker some of its cache.
  if (idle_workers_ > 0 && files_ <= max_files_ / 2 && Startable())
    work_cv_.notify_one();
  for (;;) {
    if (stop_ || klsh_interrupted) return nullptr;
    if (!queue_.empty() && queue_.front()->done) break;
    if (queue_.empty() && closed_) return nullptr;
    // A signal sets klsh_interrupted without waking the wait.
    done_cv_.wait_for(lk, std::chrono::milliseconds(20));
  }
  while (!queue_.empty() && queue_.front()->done) {
    std::unique_ptr<KLSH_PipeItem> it = std::move(queue_.front());
    queue_.pop_front();
    if (started_ > 0) started_--;
    if (it->work) {
      taken_files_++;
      taken_bytes_ += it->weight;
    }
    ready_.push_back(std::move(it));
  }
  if (producer_waits_ && queue_.size() - started_ < max_queued_ / 2) {
    producer_waits_ = false;
    room_cv_.notify_one();
  }
  lk.unlock();
  std::unique_ptr<KLSH_PipeItem> it = std::move(ready_.front());
  ready_.pop_front();
  return it;
}
