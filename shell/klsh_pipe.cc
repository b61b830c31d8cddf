// The read-ahead pipe of import and of the files named on the command line
// (see klsh_pipe.h for its invariants). A worker opens a host file, reads it
// whole, and prepares the stored form the image's commit would choose
// (KELPO_PrepareContents); anything unusual (the file cannot be opened or
// read to its end, it is no regular file or too large to hold) leaves the
// item unprepared, and the committing thread then copies that file the
// plain way, so it meets exactly what a run without workers meets.
#include "klsh_pipe.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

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

// Reads the host file of `it` whole and prepares its contents; leaves
// it.prepared false on any surprise. `cancel` ends a long read early.
void ReadAhead(KLSH_PipeItem &it, const std::atomic<bool> &cancel) {
  if (!klsh_ReadPrepared(AT_FDCWD, it.host.c_str(), nullptr, &it.prep, &cancel,
                         true))
    return;
  if (it.stat_after) {
    struct stat after;
    it.timed = stat(it.host.c_str(), &after) == 0;
    if (it.timed) it.mtime = after.st_mtime;
  }
  it.prepared = true;
}

// Decodes the image file of `it` as a load would and, when allowed, writes
// it to its host path; a write that fails leaves the file to the
// committing thread, which writes it again and reports what it meets.
void DecodeAhead(KLSH_PipeItem &it) {
  it.decoded = KELPO_DecodeContents(it.image_fd, &it.kst, &it.prep) == 0;
  if (!it.decoded || !it.may_write) return;
  FILE *f = std::fopen(it.host.c_str(), "wb");
  if (!f) return;
  bool ok = std::fwrite(it.prep.contents.get(), 1, it.prep.lsize, f) ==
            it.prep.lsize;
  ok = std::fclose(f) == 0 && ok;
  it.wrote = ok;
}

}  // namespace

bool klsh_ReadPrepared(int at, const char *path, const struct stat *known,
                       KELPO_Prepared *out, const std::atomic<bool> *cancel,
                       bool trim) {
  auto stopped = [cancel] {
    return cancel ? cancel->load(std::memory_order_relaxed)
                  : klsh_interrupted != 0;
  };
  int fd = openat(at, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (known)
    st = *known;
  else if (fstat(fd, &st) != 0)
    st.st_mode = 0;
  if (!S_ISREG(st.st_mode) || st.st_size > kLargest) {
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
  KELPO_PrepareContents(&p);  // the codec keeps one stream per thread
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

KLSH_Pipe::KLSH_Pipe(int workers,
                     std::function<void(KLSH_Pipe &)> producer) {
  if (workers < 1) workers = 1;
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
        producer(*this);
        Close();
      });
  } catch (const std::system_error &) {
    // Fewer threads than asked: the caller copies plainly instead.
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

bool KLSH_Pipe::Stopped() { return cancel_.load(std::memory_order_relaxed); }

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
  if (work && idle_workers_ > 0) {
    if (work > 1) work_cv_.notify_all();
    else work_cv_.notify_one();
  }
  if (!queue_.empty() && queue_.front()->done) done_cv_.notify_one();
}

// Decides whether the item needs a worker, and its weight in the bounds.
void KLSH_Pipe::Admit(KLSH_PipeItem &item) {
  off_t size = item.decode ? item.kst.usize : item.st.st_size;
  item.work = item.file && size <= kLargest;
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
    if (idle_workers_ > 0) work_cv_.notify_one();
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

void KLSH_Pipe::Work() {
  for (;;) {
    KLSH_PipeItem *it;
    {
      std::unique_lock<std::mutex> lk(mu_);
      for (;;) {
        if (stop_) return;
        if (Startable()) break;
        if (closed_ && started_ >= queue_.size()) return;
        idle_workers_++;
        work_cv_.wait(lk);
        idle_workers_--;
      }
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
    if (it->decode)
      DecodeAhead(*it);
    else
      ReadAhead(*it, cancel_);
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
  if (idle_workers_ > 0 && Startable()) work_cv_.notify_one();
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
