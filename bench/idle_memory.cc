// The private dirty memory of a process that loads the library and calls
// nothing, next to the same program without the library (built as
// idle_memory_without, linked with the same libxml2, C++ and thread
// libraries): what every daemon that links the library pays before its
// first call.  Prints, in KiB, the process's Private_Dirty
// (/proc/self/smaps_rollup) and the sum of Private_Dirty over the
// library's own mappings (/proc/self/smaps).
//
//   idle_memory_with; idle_memory_without     (bench/idle_memory.sh compares them)
#include <cstdio>
#include <cstring>

#ifdef KDCONF_IDLE_WITH_LIBRARY
#include "kdconf.h"
#endif

namespace {

// The sum of the "Private_Dirty:" lines of `path` that follow a mapping
// line naming `mapping` (every line when `mapping` is null), in KiB.
long private_dirty_kib(const char *path, const char *mapping) {
  FILE *f = std::fopen(path, "r");
  if (!f) return -1;
  char line[512];
  long total = 0;
  bool counting = mapping == nullptr;
  while (std::fgets(line, sizeof line, f)) {
    long kib;
    if (std::sscanf(line, "Private_Dirty: %ld kB", &kib) == 1) {
      if (counting) total += kib;
    } else if (mapping && std::strchr(line, '-') && std::strchr(line, '/') &&
               std::strncmp(line, "VmFlags", 7) != 0) {
      // A mapping's first line: "start-end perms offset dev inode path".
      counting = std::strstr(line, mapping) != nullptr;
    }
  }
  std::fclose(f);
  return total;
}

}  // namespace

int main() {
#ifdef KDCONF_IDLE_WITH_LIBRARY
  // Named, never called: the library is loaded and its initialisers run.
  volatile auto keep = &kd_getcfg;
  (void)keep;
#endif
  std::printf("process_private_dirty_kib %ld\n",
              private_dirty_kib("/proc/self/smaps_rollup", nullptr));
  std::printf("library_private_dirty_kib %ld\n",
              private_dirty_kib("/proc/self/smaps", "libkdconf"));
  return 0;
}
