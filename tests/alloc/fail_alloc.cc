#include "alloc/fail_alloc.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <libxml/xmlmemory.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KDTEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KDTEST_SANITIZED 1
#endif
#endif
#ifndef KDTEST_SANITIZED
#define KDTEST_SANITIZED 0
#endif

#if !KDTEST_SANITIZED
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}
#endif

namespace {

// The raw allocator beneath the injection.
void *raw_malloc(size_t n) {
#if KDTEST_SANITIZED
  return std::malloc(n);
#else
  return __libc_malloc(n);
#endif
}
void *raw_calloc(size_t n, size_t size) {
#if KDTEST_SANITIZED
  return std::calloc(n, size);
#else
  return __libc_calloc(n, size);
#endif
}
void *raw_realloc(void *p, size_t n) {
#if KDTEST_SANITIZED
  return std::realloc(p, n);
#else
  return __libc_realloc(p, n);
#endif
}
void raw_free(void *p) {
#if KDTEST_SANITIZED
  std::free(p);
#else
  __libc_free(p);
#endif
}

// State.  The tests run the armed operation on one thread; other threads
// (there are none in these tests) would only be counted too.
bool armed = false;
long fail_at = 0;
long count = 0;
bool injected = false;

// Live allocations made while armed: an open-addressing table that itself
// never allocates.
constexpr size_t kSlots = 1u << 16;
const uintptr_t kTombstone = 1;
constexpr int kFrames = 12;
struct Entry {
  uintptr_t p;
  size_t size;
  void *frames[kFrames];
  int depth;
};
Entry table[kSlots];
size_t live = 0;
size_t bytes = 0;

size_t slot_of(uintptr_t p) {
  return static_cast<size_t>((p >> 4) * 0x9e3779b97f4a7c15ull) & (kSlots - 1);
}

void record(void *p, size_t size) {
  if (!p) return;
  uintptr_t key = reinterpret_cast<uintptr_t>(p);
  for (size_t i = slot_of(key), n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), ++n) {
    if (table[i].p == 0 || table[i].p == kTombstone) {
      table[i].p = key;
      table[i].size = size;
      table[i].depth = backtrace(table[i].frames, kFrames);
      ++live;
      bytes += size;
      return;
    }
  }
  std::abort();  // more live allocations than an operation of these tests makes
}

bool erase_key(uintptr_t key) {
  if (!key || live == 0) return false;
  for (size_t i = slot_of(key), n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), ++n) {
    if (table[i].p == 0) return false;
    if (table[i].p == key) {
      bytes -= table[i].size;
      table[i].p = kTombstone;
      --live;
      return true;
    }
  }
  return false;
}

bool erase(const void *p) { return erase_key(reinterpret_cast<uintptr_t>(p)); }

bool find(const void *p) {
  uintptr_t key = reinterpret_cast<uintptr_t>(p);
  for (size_t i = slot_of(key), n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), ++n) {
    if (table[i].p == 0) return false;
    if (table[i].p == key) return true;
  }
  return false;
}

// Counts one allocation; true when it is the one to fail.
void *failed_frames[kFrames];
int failed_depth = 0;
const char *exempt = nullptr;
bool frames_under(void *const *frames, int depth, const char *symbol) {
  if (!symbol) return false;
  for (int f = 0; f < depth; ++f) {
    Dl_info info;
    if (dladdr(frames[f], &info) && info.dli_sname && std::strcmp(info.dli_sname, symbol) == 0)
      return true;
  }
  return false;
}

bool should_fail() {
  if (!armed) return false;
  ++count;
  if (count == fail_at && exempt) {
    void *frames[kFrames];
    int depth = backtrace(frames, kFrames);
    if (frames_under(frames, depth, exempt)) {
      ++fail_at;
      return false;
    }
  }
  if (count == fail_at) {
    injected = true;
    failed_depth = backtrace(failed_frames, kFrames);
    return true;
  }
  return false;
}

void *counted_malloc(size_t n) {
  if (should_fail()) return nullptr;
  void *p = raw_malloc(n);
  if (armed) record(p, n);
  return p;
}

[[maybe_unused]] void *counted_calloc(size_t n, size_t size) {
  if (should_fail()) return nullptr;
  void *p = raw_calloc(n, size);
  if (armed) record(p, n * size);
  return p;
}

// GCC 12 takes the address kept in old_key for a use of the freed block.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
void *counted_realloc(void *old, size_t n) {
  if (old == nullptr) return counted_malloc(n);
  if (should_fail()) return nullptr;
  // Only the address of the old block is used after the call.
  const uintptr_t old_key = reinterpret_cast<uintptr_t>(old);
  void *p = raw_realloc(old, n);
  if (p && armed) {
    // The old block is gone; a block allocated before arming and moved
    // while armed is now the operation's.
    erase_key(old_key);
    record(p, n);
  }
  return p;
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

void counted_free(void *p) {
  if (!p) return;
  erase(p);
  raw_free(p);
}

char *counted_strdup(const char *s) {
  size_t n = std::strlen(s) + 1;
  char *p = static_cast<char *>(counted_malloc(n));
  if (p) std::memcpy(p, s, n);
  return p;
}

// libxml2 goes through the counting allocator from its first use on.  In an
// unsanitized build its calls land in the replaced malloc anyway; routing
// them here keeps one count whichever route is active.
struct XmlAllocatorSetup {
  XmlAllocatorSetup() {
    if (xmlMemSetup(counted_free, counted_malloc, counted_realloc, counted_strdup) != 0)
      std::abort();
  }
} xml_allocator_setup;

}  // namespace

#if !KDTEST_SANITIZED
// The C allocator of the whole process.
extern "C" void *malloc(size_t n) { return counted_malloc(n); }
extern "C" void *calloc(size_t n, size_t size) { return counted_calloc(n, size); }
extern "C" void *realloc(void *p, size_t n) { return counted_realloc(p, n); }
extern "C" void free(void *p) { counted_free(p); }
#endif

namespace kdtest {

bool c_allocations_failable() { return !KDTEST_SANITIZED; }

void report_live() {
  for (const Entry &e : table) {
    if (e.p == 0 || e.p == kTombstone) continue;
    std::fprintf(stderr, "live: %zu bytes at %p, allocated at\n", e.size,
                 reinterpret_cast<void *>(e.p));
    backtrace_symbols_fd(e.frames, e.depth, STDERR_FILENO);
  }
}

std::size_t forget_made_in(const char *object) {
  std::size_t n = 0;
  for (Entry &e : table) {
    if (e.p == 0 || e.p == kTombstone) continue;
    for (int f = 0; f < e.depth; ++f) {
      Dl_info info;
      if (dladdr(e.frames[f], &info) && info.dli_fname && std::strstr(info.dli_fname, object)) {
        forget(reinterpret_cast<void *>(e.p));
        ++n;
        break;
      }
    }
  }
  return n;
}

bool failure_made_under(const char *symbol) {
  return injected && frames_under(failed_frames, failed_depth, symbol);
}

std::size_t forget_made_under(const char *symbol) {
  std::size_t n = 0;
  for (Entry &e : table) {
    if (e.p == 0 || e.p == kTombstone) continue;
    if (frames_under(e.frames, e.depth, symbol)) {
      forget(reinterpret_cast<void *>(e.p));
      ++n;
    }
  }
  return n;
}

void never_fail_under(const char *symbol) { exempt = symbol; }

Paused::Paused() : was_(armed) { armed = false; }
Paused::~Paused() { armed = was_; }

void arm(long at) {
  // The unwinder loads its library on first use: not while armed.
  void *warm[2];
  backtrace(warm, 2);
  std::memset(table, 0, sizeof table);
  live = 0;
  bytes = 0;
  count = 0;
  injected = false;
  failed_depth = 0;
  fail_at = at;
  armed = true;
}

long disarm() {
  armed = false;
  return count;
}

bool armed_now() { return armed; }
bool failure_injected() { return injected; }
std::size_t live_allocations() { return live; }
std::size_t live_bytes() { return bytes; }
bool is_live(const void *p) { return p && find(p); }
void forget(const void *p) { erase(p); }

}  // namespace kdtest
