// The peak of the heap in use during an operation, for the memory
// benchmarks.  The heap is counted by the allocator itself: libxml2's
// allocations through xmlMemSetup (count_libxml2_heap(), called first in
// main), C++ allocations through the replaced operator new and delete
// below, block sizes as malloc_usable_size gives them, since the resident
// size that some kernels report (VmHWM, ru_maxrss) leaves out anonymous
// memory.
//
// Included by one source file of each benchmark program: it defines the
// program's replacements of operator new and delete.
#ifndef KDCONF_BENCH_HEAP_PEAK_H
#define KDCONF_BENCH_HEAP_PEAK_H

#include <libxml/xmlmemory.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kdbench {
namespace heap {

inline std::atomic<long> in_use{0};
inline std::atomic<long> peak{0};

inline void *counted(void *p) {
  if (p) {
    long now = in_use += static_cast<long>(malloc_usable_size(p));
    long high = peak.load();
    while (now > high && !peak.compare_exchange_weak(high, now)) {
    }
  }
  return p;
}
inline void uncount(void *p) {
  if (p) in_use -= static_cast<long>(malloc_usable_size(p));
}

inline void *xml_malloc(size_t n) { return counted(std::malloc(n)); }
inline void xml_free(void *p) {
  uncount(p);
  std::free(p);
}
inline void *xml_realloc(void *p, size_t n) {
  uncount(p);
  void *q = std::realloc(p, n);
  if (!q && p) counted(p);  // the old block stays
  return counted(q);
}
inline char *xml_strdup(const char *s) {
  std::size_t n = std::strlen(s) + 1;
  char *p = static_cast<char *>(xml_malloc(n));
  if (p) std::memcpy(p, s, n);
  return p;
}

}  // namespace heap

// Before libxml2 allocates anything, so that every block it frees was
// counted when it was allocated.
inline void count_libxml2_heap() {
  xmlMemSetup(heap::xml_free, heap::xml_malloc, heap::xml_realloc, heap::xml_strdup);
}

// The heap's peak from its construction on, above what was in use then.
class HeapPeak {
 public:
  HeapPeak() : before_(heap::in_use.load()) { heap::peak = before_; }
  long peak() const { return heap::peak.load() - before_; }

 private:
  long before_;
};

}  // namespace kdbench

// The replacements are kept out of line: inlined into a caller, GCC pairs
// the malloc inside the replaced operator new with the free inside the
// replaced operator delete and reports them as mismatched
// (-Wmismatched-new-delete at -O3).
__attribute__((noinline)) void *operator new(std::size_t n) {
  void *p = kdbench::heap::counted(std::malloc(n ? n : 1));
  if (!p) throw std::bad_alloc();
  return p;
}
void *operator new[](std::size_t n) { return operator new(n); }
__attribute__((noinline)) void operator delete(void *p) noexcept {
  kdbench::heap::uncount(p);
  std::free(p);
}
void operator delete[](void *p) noexcept { operator delete(p); }
void operator delete(void *p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void *p, std::size_t) noexcept { operator delete(p); }

#endif  // KDCONF_BENCH_HEAP_PEAK_H
