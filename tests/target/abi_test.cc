// What the device's ABI (64-bit big-endian MIPS, n64) fixes for the library's
// interface: the public MD2 context as C and C++ callers lay it out and fill
// it, the width of MD2_Update's length, the record-lock description and
// commands that the guarded reads and writes use, and the errno values with
// which a refused record lock comes back.  The values are printed so that a
// run on the target shows them; the checks that only hold for the device are
// compiled for it alone.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "kdconf.h"
#include "support/child.h"
#include "support/test_support.h"
#include "target/abi_c.h"

#if defined(__mips__) && defined(_MIPS_SIM) && defined(_ABI64) && _MIPS_SIM == _ABI64
#define KDTEST_DEVICE_ABI 1
// The device's interface, fixed at compile time for the cross build.
static_assert(__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__, "the device is big-endian");
static_assert(sizeof(long) == 8 && sizeof(void *) == 8, "n64 is LP64");
static_assert(F_SETLK == 6, "F_SETLK is 6 on the MIPS interface");
static_assert(sizeof(struct flock) == 32, "n64 struct flock is 32 bytes");
#else
#define KDTEST_DEVICE_ABI 0
#endif

static_assert(std::is_same<decltype(&MD2_Update),
                           void (*)(MD2_Context *, const void *, unsigned long)>::value,
              "MD2_Update takes its length as unsigned long");
static_assert(sizeof(unsigned long) == 8, "the length of MD2_Update is 64 bits wide");

namespace {

bool under_emulation() {
  const char *v = std::getenv("KDCONF_UNDER_EMULATION");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

TEST(TargetAbi, ByteOrderAndDataModel) {
  const uint32_t word = 0x01020304u;
  unsigned char bytes[4];
  std::memcpy(bytes, &word, sizeof bytes);
  const bool big = bytes[0] == 0x01;
  std::printf(
      "byte order: %s; sizeof(long) %zu, sizeof(void *) %zu, sizeof(unsigned long) %zu; "
      "emulated: %s\n",
      big ? "big-endian" : "little-endian", sizeof(long), sizeof(void *), sizeof(unsigned long),
      under_emulation() ? "yes" : "no");
  EXPECT_EQ(big, __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
  if (KDTEST_DEVICE_ABI) {
    EXPECT_TRUE(big) << "the device build runs big-endian";
  }
}

TEST(TargetAbi, Md2ContextLayoutIsTheSameInCAndCxx) {
  size_t c[6];
  kdtest_c_md2_layout(c);
  const size_t cxx[6] = {sizeof(MD2_Context),
                         alignof(MD2_Context),
                         offsetof(MD2_Context, pending_count),
                         offsetof(MD2_Context, pending),
                         offsetof(MD2_Context, checksum),
                         offsetof(MD2_Context, state)};
  std::printf("MD2_Context: size %zu, alignment %zu, offsets %zu %zu %zu %zu\n", cxx[0], cxx[1],
              cxx[2], cxx[3], cxx[4], cxx[5]);
  const char *what[6] = {"size", "alignment", "pending_count", "pending", "checksum", "state"};
  // The documented interface: 148 bytes, 4-byte alignment, fields at 0, 4, 20, 84.
  const size_t documented[6] = {148, 4, 0, 4, 20, 84};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(c[i], cxx[i]) << what[i] << " differs between C and C++";
    EXPECT_EQ(cxx[i], documented[i]) << what[i];
  }
}

// The context's words carry byte values and the pending block keeps input
// order, whatever the byte order of the words.
TEST(TargetAbi, Md2ContextHoldsByteValuesInInputOrder) {
  unsigned char input[37];
  for (size_t i = 0; i < sizeof input; ++i) input[i] = static_cast<unsigned char>(0xA5 ^ (i * 29));
  MD2_Context ctx;
  std::memset(&ctx, 0x5A, sizeof ctx);
  MD2_Init(&ctx);
  MD2_Update(&ctx, input, sizeof input);
  ASSERT_EQ(ctx.pending_count, static_cast<int32_t>(sizeof input % 16));
  EXPECT_EQ(0, std::memcmp(ctx.pending, input + 32, sizeof input % 16));
  bool any_checksum = false, any_state = false;
  for (int i = 0; i < 16; ++i) {
    EXPECT_LE(ctx.checksum[i], 255u) << "checksum word " << i;
    EXPECT_LE(ctx.state[i], 255u) << "state word " << i;
    any_checksum = any_checksum || ctx.checksum[i] != 0;
    any_state = any_state || ctx.state[i] != 0;
  }
  EXPECT_TRUE(any_checksum);
  EXPECT_TRUE(any_state);

  // Feeding the same bytes in pieces ends in the same digest.
  unsigned char whole[16], pieces[16];
  MD2_Final(whole, &ctx);
  MD2_Init(&ctx);
  MD2_Update(&ctx, input, 3);
  MD2_Update(&ctx, input + 3, 0);
  MD2_Update(&ctx, input + 3, 20);
  MD2_Update(&ctx, input + 23, sizeof input - 23);
  MD2_Final(pieces, &ctx);
  EXPECT_EQ(0, std::memcmp(whole, pieces, sizeof whole));
}

TEST(TargetAbi, RecordLockInterface) {
  std::printf(
      "fcntl: F_GETLK %d, F_SETLK %d, F_SETLKW %d, "
      "F_OFD_GETLK %d, F_OFD_SETLK %d, F_OFD_SETLKW %d\n",
      F_GETLK, F_SETLK, F_SETLKW, F_OFD_GETLK, F_OFD_SETLK, F_OFD_SETLKW);
  std::printf("lock types: F_RDLCK %d, F_WRLCK %d, F_UNLCK %d; SEEK_SET %d\n", F_RDLCK, F_WRLCK,
              F_UNLCK, SEEK_SET);
  std::printf(
      "struct flock: size %zu; l_type %zu/%zu, l_whence %zu/%zu, l_start %zu/%zu, l_len %zu/%zu, "
      "l_pid %zu/%zu (offset/size)\n",
      sizeof(struct flock), offsetof(struct flock, l_type),
      sizeof(((struct flock *)nullptr)->l_type), offsetof(struct flock, l_whence),
      sizeof(((struct flock *)nullptr)->l_whence), offsetof(struct flock, l_start),
      sizeof(((struct flock *)nullptr)->l_start), offsetof(struct flock, l_len),
      sizeof(((struct flock *)nullptr)->l_len), offsetof(struct flock, l_pid),
      sizeof(((struct flock *)nullptr)->l_pid));
  std::printf("errno: EAGAIN %d, EACCES %d, EWOULDBLOCK %d, EBUSY %d, EDEADLK %d, ENOLCK %d\n",
              EAGAIN, EACCES, EWOULDBLOCK, EBUSY, EDEADLK, ENOLCK);
  // A whole-file lock needs 64-bit offsets and a start and length of zero.
  EXPECT_EQ(sizeof(((struct flock *)nullptr)->l_start), 8u);
  EXPECT_EQ(sizeof(((struct flock *)nullptr)->l_len), 8u);
  EXPECT_NE(F_SETLK, F_SETLKW);
  EXPECT_NE(F_SETLK, F_GETLK);
}

// A child process holds a write lock on the whole file; the parent's
// non-waiting attempts fail at once with the target's EAGAIN or EACCES, and
// F_GETLK describes the child's lock (the emulator converts the description
// between the target's and the build machine's layouts).
class TargetAbiRefusedLock : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "locked.xml";
    kdtest::write_file(path_, "<config/>\n");
    holder_.emplace(path_, F_WRLCK);
    ASSERT_TRUE(holder_->held()) << "the child could not take its lock";
  }
  void TearDown() override { holder_.reset(); }
  static struct flock whole(short type) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fl;
  }

  kdtest::TempDir dir_;
  std::string path_;
  std::optional<kdtest::HeldElsewhere> holder_;
};

TEST_F(TargetAbiRefusedLock, SetlkFailsAtOnceWithEagainOrEacces) {
  int fd = open(path_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock rd = whole(F_RDLCK);
  errno = 0;
  EXPECT_EQ(-1, fcntl(fd, F_SETLK, &rd));
  int rd_err = errno;
  struct flock wr = whole(F_WRLCK);
  errno = 0;
  EXPECT_EQ(-1, fcntl(fd, F_SETLK, &wr));
  int wr_err = errno;
  std::printf("refused F_SETLK: read lock errno %d (%s), write lock errno %d (%s)\n", rd_err,
              std::strerror(rd_err), wr_err, std::strerror(wr_err));
  EXPECT_TRUE(rd_err == EAGAIN || rd_err == EACCES) << rd_err;
  EXPECT_TRUE(wr_err == EAGAIN || wr_err == EACCES) << wr_err;

  struct flock probe = whole(F_RDLCK);
  ASSERT_EQ(0, fcntl(fd, F_GETLK, &probe)) << std::strerror(errno);
  EXPECT_EQ(F_WRLCK, probe.l_type);
  EXPECT_EQ(SEEK_SET, probe.l_whence);
  EXPECT_EQ(0, probe.l_start);
  EXPECT_EQ(0, probe.l_len);
  EXPECT_EQ(holder_->pid(), probe.l_pid);
  close(fd);
}

TEST_F(TargetAbiRefusedLock, OpenFileDescriptionLockIsRefusedToo) {
  int fd = open(path_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock rd = whole(F_RDLCK);
  errno = 0;
  int rc = fcntl(fd, F_OFD_SETLK, &rd);
  int err = errno;
  close(fd);
  if (rc == -1 && err == EINVAL && under_emulation()) {
    GTEST_SKIP() << "qemu-user does not translate F_OFD_SETLK (EINVAL)";
  }
  std::printf("refused F_OFD_SETLK: errno %d (%s)\n", err, std::strerror(err));
  EXPECT_EQ(-1, rc);
  EXPECT_TRUE(err == EAGAIN || err == EACCES) << err;
}

}  // namespace
