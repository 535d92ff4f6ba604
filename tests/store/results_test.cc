// Results of the guarded calls when the process runs out of descriptors: a
// result below -1 means a refused record lock (retry later), so a shortage
// must give -1, and leave the file and its signature whole.
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/store_root.h"

namespace {

using kdtest::StoreRoot;

// The lowest descriptor number this process has free.
int lowest_free_descriptor() {
  int fd = dup(0);
  if (fd >= 0) close(fd);
  return fd;
}

std::string value_of(const char *cfg) {
  char buf[64];
  std::memset(buf, 0, sizeof buf);
  return kd_getcfg(cfg, "g0", "k0", buf, sizeof buf - 1) == 0 ? buf : "<read failed>";
}

struct GuardedCall {
  const char *what;
  std::function<int()> call;     // run with the descriptor limit in force
  std::function<void()> before;  // run before the limit is set
};

TEST(DescriptorShortage, GuardedCallsReturnMinusOne) {
  const GuardedCall calls[] = {
      {"kd_getcfg",
       [] {
         char buf[64];
         return kd_getcfg("c.xml", "g0", "k0", buf, sizeof buf);
       },
       [] {}},
      {"kd_setcfg", [] { return kd_setcfg("c.xml", "g0", "k0", "new", 3); }, [] {}},
      {"kd_finalize_setcfg", [] { return kd_finalize_setcfg("c.xml"); },
       [] { kd_prepare_setcfg("c.xml", "g0", "k0", "new", 3); }},
  };
  const int base = lowest_free_descriptor();
  ASSERT_GT(base, 0);
  for (const GuardedCall &c : calls) {
    bool shortage_seen = false;
    // From no descriptor to spare up to enough for the whole call.
    for (int spare = 0; spare <= 10; ++spare) {
      StoreRoot root;
      root.add("c.xml", kdtest::config_document(2, 2, 8));
      const std::string before = value_of("c.xml");
      // Exit status: the call's result, offset so that -24 and -1 both fit.
      int status = kdtest::in_child([&] {
        c.before();
        // Only the soft limit: valgrind, for one, refuses any change of the
        // hard limit of descriptors.
        struct rlimit lim;
        if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 255;
        lim.rlim_cur = static_cast<rlim_t>(base + spare);
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 255;
        return 128 + c.call();
      });
      ASSERT_NE(255, status) << "setrlimit refused";
      ASSERT_NE(-1, status) << c.what << " with " << spare << " spare descriptors did not exit";
      const int rc = status - 128;
      EXPECT_TRUE(rc == 0 || rc == -1)
          << c.what << " with " << spare << " spare descriptors gave " << rc;
      if (rc == -1) shortage_seen = true;
      EXPECT_EQ(1, kd_check_signcfg(nullptr, "c.xml")) << c.what << ", " << spare << " spare";
      const std::string after = value_of("c.xml");
      EXPECT_TRUE(after == before || (rc == 0 && after == "new"))
          << c.what << ", " << spare << " spare: " << after;
    }
    EXPECT_TRUE(shortage_seen) << c.what << " never ran short";
  }
}

}  // namespace
