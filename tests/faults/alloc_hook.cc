// Linked, with the linker's --wrap of the C allocators (see CMakeLists.txt),
// into kelposh_alloc, a test build of the shell, and into the test that runs
// a library session: counts every allocation the program's own code makes
// (malloc, calloc, realloc, aligned_alloc, strdup, realpath, opendir, and
// every operator new, the standard library's included) and fails the k-th.
// What shared libraries allocate with malloc themselves (Readline, the C
// library's streams and locale) is not counted: it never reaches the seam.
//   KELPO_ALLOC_FAIL_AT=k  the k-th allocation (from 1) fails
//   KELPO_ALLOC_FROM=1     every allocation after it fails too
//   KELPO_ALLOC_COUNT=p    at exit, "allocations failures" goes to file p
//   KELPO_ALLOC_TRACE=1    the failing allocation's stack goes to stderr
//                          (sanitizer builds), to find where it was made
// Counting starts as the shell's static objects are made, before main: the
// C library's and Readline's start are not counted (they do not pass here).
#include "alloc_hook.h"

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
// From the sanitizer runtime, when there is one.
__attribute__((weak)) void __sanitizer_print_stack_trace();
void *__real_malloc(size_t n);
void *__real_calloc(size_t n, size_t m);
void *__real_realloc(void *p, size_t n);
void *__real_aligned_alloc(size_t a, size_t n);
char *__real_strdup(const char *s);
char *__real_realpath(const char *name, char *out);
DIR *__real_opendir(const char *name);
}

namespace {

std::atomic<long> count{0};
std::atomic<long> failures{0};
std::atomic<long> fail_at{0};
std::atomic<bool> from_on{false};
std::atomic<bool> armed{false};
const char *count_file = nullptr;
bool trace = false;

// True when this allocation is to fail.
bool Fails() {
  if (!armed.load(std::memory_order_relaxed)) return false;
  long n = count.fetch_add(1, std::memory_order_relaxed) + 1;
  long at = fail_at.load(std::memory_order_relaxed);
  if (at <= 0 || n < at || (n > at && !from_on.load())) return false;
  if (failures.fetch_add(1, std::memory_order_relaxed) == 0 && trace &&
      __sanitizer_print_stack_trace)
    __sanitizer_print_stack_trace();
  return true;
}

void SaveCount() {
  armed = false;
  if (!count_file) return;
  if (FILE *f = std::fopen(count_file, "w")) {
    std::fprintf(f, "%ld %ld\n", count.load(), failures.load());
    std::fclose(f);
  }
}

const bool installed = [] {
  trace = std::getenv("KELPO_ALLOC_TRACE") != nullptr;
  const char *at = std::getenv("KELPO_ALLOC_FAIL_AT");
  const char *from = std::getenv("KELPO_ALLOC_FROM");
  count_file = std::getenv("KELPO_ALLOC_COUNT");
  if (!at && !count_file) return false;
  std::atexit(SaveCount);
  allochook::Arm(at ? std::atol(at) : 0, from && from[0] == '1');
  return true;
}();

void *New(size_t n) {
  if (Fails()) throw std::bad_alloc();
  void *p = __real_malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void *NewAligned(size_t n, std::align_val_t a) {
  if (Fails()) throw std::bad_alloc();
  size_t al = static_cast<size_t>(a);
  void *p = __real_aligned_alloc(al, (n + al - 1) / al * al);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace allochook {

void Arm(long at, bool from) {
  count = 0;
  failures = 0;
  fail_at = at;
  from_on = from;
  armed = true;
}

Result Disarm() {
  armed = false;
  return {count.load(), failures.load()};
}

}  // namespace allochook

extern "C" {

void *__wrap_malloc(size_t n) {
  if (Fails()) return nullptr;
  return __real_malloc(n);
}

void *__wrap_calloc(size_t n, size_t m) {
  if (Fails()) return nullptr;
  return __real_calloc(n, m);
}

void *__wrap_realloc(void *p, size_t n) {
  if (Fails()) return nullptr;
  return __real_realloc(p, n);
}

void *__wrap_aligned_alloc(size_t a, size_t n) {
  if (Fails()) return nullptr;
  return __real_aligned_alloc(a, n);
}

char *__wrap_strdup(const char *s) {
  if (Fails()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_strdup(s);
}

char *__wrap_realpath(const char *name, char *out) {
  if (!out && Fails()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_realpath(name, out);
}

DIR *__wrap_opendir(const char *name) {
  if (Fails()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_opendir(name);
}

}  // extern "C"

void *operator new(size_t n) { return New(n); }
void *operator new[](size_t n) { return New(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept {
  if (Fails()) return nullptr;
  return __real_malloc(n ? n : 1);
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
  if (Fails()) return nullptr;
  return __real_malloc(n ? n : 1);
}
void *operator new(size_t n, std::align_val_t a) { return NewAligned(n, a); }
void *operator new[](size_t n, std::align_val_t a) { return NewAligned(n, a); }
void *operator new(size_t n, std::align_val_t a,
                   const std::nothrow_t &) noexcept {
  try {
    return NewAligned(n, a);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](size_t n, std::align_val_t a,
                     const std::nothrow_t &) noexcept {
  try {
    return NewAligned(n, a);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept {
  std::free(p);
}
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void *p, size_t, std::align_val_t) noexcept {
  std::free(p);
}
