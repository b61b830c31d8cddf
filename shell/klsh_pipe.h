// Host files read and prepared ahead of their commit by worker threads, and
// handed back to the one thread that commits them in the order they were
// given. Only pure work runs in the workers (reading a host file, encoding
// and checksumming its contents); every call on the image stays with the
// committing thread, so the image, the printed lines and the cache behave
// as in a run that reads each file when it commits it.
//
// Invariants: items leave in the order they entered; a worker starts items
// in that order too, so the items in work are always the oldest ones and
// the committing thread can always wait for the first. At most 64 files a
// worker and 64 MiB of their contents are in work or waiting to be taken
// (a larger file goes alone), and the queue of items not yet started is
// bounded too, so memory stays flat however many files a command names.
#ifndef KLSH_PIPE_H
#define KLSH_PIPE_H

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelpo.h"

// The number of threads a command runs: KELPO_THREADS when it is a whole
// number from 1 up (above 256 it counts as 256), else (unset, empty, not a
// number, 0 or negative) the number of online processors. 1 means no
// workers: every file is read when it is committed.
int klsh_Threads();

// The workers of a command of `threads` threads (from 2 on) that runs
// `own` threads of its own beside them (the committing thread, and the
// walk where it has one): at least one. Every worker's file waits for the
// committing thread, and with a worker on its processor too it fell
// behind: at 15 processors, 15 workers made an import a sixth slower, with
// a tenth more CPU time, than 13.
int klsh_Workers(int threads, int own);

// Opens the host file at `path` (from directory descriptor `at`, or
// AT_FDCWD) with the open flags `flags` (a file made gets mode 0666 before
// the umask) and gives its descriptor when it is a regular file, with *st
// its status; else -1. The open never waits: a FIFO in a file's place
// would otherwise block it until the other end came, past any signal.
// The descriptor reads and writes blocking unless `flags` has O_NONBLOCK.
int klsh_OpenRegular(int at, const char *path, int flags, struct stat *st);

// Opens host file `path` for an export's copy, made when missing, else
// emptied: only a regular file (as klsh_OpenRegular), and never the image
// file open as `image_fd` itself (an image that holds a file of its own
// name, exported beside it, would otherwise be emptied under the shell and
// overwritten with that file), nor an image that another process holds
// locked. A descriptor, or -1.
int klsh_OpenExportTarget(const char *path, int image_fd);

// Descriptor fd (from the two above) as a stream in `mode`, or null: then
// fd is closed too. -1 gives null.
FILE *klsh_Stream(int fd, const char *mode);

// Reads the host file at `path` (from directory descriptor `at`, or
// AT_FDCWD) whole (a regular file below 64 MiB) and
// prepares its contents as a commit would (KELPO_PrepareContents), on the
// calling thread. False, with *out untouched, on any surprise
// (the file cannot be opened or read to its end, is no regular file, is
// too large, or the read was cancelled: `cancel` when given, else
// klsh_interrupted); the caller then copies the file the plain way and
// meets it there. With `trim` the deflated form is copied down to its
// length, for contents that wait in a pipe. With `parts`, large contents
// are encoded in parts on that pipe's free workers.
class KLSH_Pipe;
bool klsh_ReadPrepared(int at, const char *path, KELPO_Prepared *out,
                       const std::atomic<bool> *cancel, bool trim,
                       KLSH_Pipe *parts = nullptr);

// One item of a pipe: a line to print (file false) or a host file to read.
struct KLSH_PipeItem {
  bool file = false;
  std::string line;  // printed as it stands when the item's turn comes
  std::string rel, host, image;
  struct stat st {};      // host status met by the walk
  bool stat_after = false;  // read the host status again after the read
  // Results of the work: prepared false means the committing thread reads
  // the file itself (it could not be opened or read, it is too large, or
  // the pipe stopped), and then meets whatever the plain copy meets.
  bool prepared = false;
  KELPO_Prepared prep;
  bool timed = false;  // stat_after: the status could be read
  time_t mtime = 0;
  // Export: decode the image file whose entry read as kst from the image
  // on host descriptor image_fd (decoded: prep holds what a load gives),
  // then write it to the host path when may_write (wrote: the host file
  // is whole).
  bool decode = false;
  KELPO_STAT kst{};
  int image_fd = -1;
  std::string host_dir;  // relative directory of the host file, "" at top
  bool may_write = false;
  bool decoded = false;
  bool wrote = false;
  // Internal to the pipe.
  bool work = false;  // a file for the workers (else done when pushed)
  bool done = false;
  size_t weight = 0;
};

// Lets at most a few threads at a time through: export workers pass one
// to create a host file. When all of them create files in one directory at
// once, those waiting for its lock spin in the kernel, half of an export's
// CPU time; three at a time keep the export's wall time.
class KLSH_CreateGate {
 public:
  void Enter();
  void Leave();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int in_ = 0;
};

class KLSH_Pipe {
 public:
  // Starts `workers` worker threads (at least 1) and the producer, which
  // pushes items and returns; the pipe closes after it. Without a producer
  // the committing thread pushes (TryPush) and closes the pipe itself.
  // Threads start with every signal blocked: signals stay with the
  // committing thread.
  // With `image_fd` (the open image's descriptor), a host file that is the
  // image itself is left to the committing thread: read ahead, it would
  // hold the image as it was before the files committed ahead of it.
  KLSH_Pipe(int workers, std::function<void(KLSH_Pipe &)> producer,
            int image_fd = -1);
  ~KLSH_Pipe();  // Stop, then join every thread
  KLSH_Pipe(const KLSH_Pipe &) = delete;
  KLSH_Pipe &operator=(const KLSH_Pipe &) = delete;

  // Producer side: queues an item, waiting while the queue is full. False
  // once the pipe is stopped (the producer should return then).
  bool Push(std::unique_ptr<KLSH_PipeItem> item);
  bool Stopped();
  // True when the producer ran out of memory before it was done: the items
  // it pushed came through, but not all it was to push.
  bool Lost();
  // The committing thread's pushes, which never wait: how many items the
  // bounds leave room for now, and a run of at most that many at once.
  size_t Room();
  void PushRun(std::vector<std::unique_ptr<KLSH_PipeItem>> &run);
  // Items in the pipe, the committing thread's run included.
  size_t Size();
  void Close();

  // False when the threads could not be started: nothing comes through,
  // and the caller does the work the plain way.
  bool Started() const { return !failed_; }

  // Committing side: the next item once its work is done, in order; null
  // when the producer has finished and every item was taken, or once
  // klsh_interrupted is set.
  std::unique_ptr<KLSH_PipeItem> Next();
  // No more items are wanted: the producer and the workers end soon.
  void Stop();

  // From a worker: runs fn(0) .. fn(n - 1), each once, on this thread and
  // on the workers that are free for it, and returns when all have run.
  // Free workers take these before any new file: they are the oldest work.
  void RunParts(int n, const std::function<void(int)> &fn);
  int Workers() const { return workers_; }

 private:
  struct Batch {
    const std::function<void(int)> *fn;
    int n;
    int next = 0;  // the first part not yet taken
    int done = 0;  // parts that have run
  };
  bool TakePart(Batch *&batch, int &part);
  void Work();
  bool CanStart() const;
  void Admit(KLSH_PipeItem &item);
  bool Startable();

  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_, room_cv_;
  std::deque<std::unique_ptr<KLSH_PipeItem>> queue_;
  size_t started_ = 0;  // items at the queue's front handed to workers
  size_t files_ = 0;    // files in work or waiting to be taken
  size_t bytes_ = 0;    // their contents
  size_t max_files_ = 2;
  size_t max_queued_ = 2;     // items pushed and not yet started
  size_t idle_workers_ = 0;   // workers waiting for an item
  bool producer_waits_ = false;
  // The committing thread's run of finished items, and what they weigh.
  std::deque<std::unique_ptr<KLSH_PipeItem>> ready_;
  size_t taken_files_ = 0, taken_bytes_ = 0;
  bool closed_ = false;
  bool stop_ = false;
  bool failed_ = false;
  bool lost_ = false;
  std::atomic<bool> cancel_{false};  // stop_, read without the lock
  std::vector<std::thread> threads_;
  int workers_ = 1;
  struct stat image_ {};
  bool image_known_ = false;
  std::vector<Batch *> batches_;  // batches with parts not yet taken
  std::condition_variable batch_cv_;

  // Export workers create host files through the gate of their directory's
  // hash.
  static constexpr size_t kCreateGates = 64;
  KLSH_CreateGate create_gates_[kCreateGates];
};

#endif
