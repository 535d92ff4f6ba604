/* Runs a program as on a kernel without open-file-description locks: a
 * seccomp filter answers EINVAL to fcntl with F_OFD_GETLK, F_OFD_SETLK and
 * F_OFD_SETLKW, as kernels before 3.15 do, and lets every other system call
 * through.  Before it runs the program it checks on a scratch file that the
 * filter works: the open-file-description commands fail with EINVAL, classic
 * record locks work.
 *
 *   refuse_ofd_locks [--errno=ENOLCK] PROGRAM [ARGUMENT...]
 *
 * The program inherits KDCONF_EXPECT_LOCKS=classic, by which the tests check
 * that the library chose its classic locks.  With --errno=ENOLCK the
 * commands fail with ENOLCK instead, an error that is no refusal of the
 * command, and the program inherits KDCONF_EXPECT_LOCKS=ENOLCK.  Under user-mode emulation the
 * emulator is the PROGRAM: the filter then answers the emulator's own fcntl
 * calls, made for the emulated program. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__) && !defined(__ILP32__)
#define FILTER_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define FILTER_ARCH AUDIT_ARCH_AARCH64
#else
#error "no seccomp architecture for this build machine"
#endif

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define LOW_WORD 0
#else
#define LOW_WORD 4
#endif

/* On 64-bit machines fcntl is the one system call for record locks. */
#ifndef __NR_fcntl
#error "no fcntl system call"
#endif

static int refusal = EINVAL;

static int install_filter(void) {
  struct sock_filter code[] = {
      /* Another system call convention than the one checked below (x32, a
       * 32-bit compatibility call) could bypass the filter: end the process. */
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FILTER_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fcntl, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      /* The command is an int: its low 32 bits decide. */
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1]) + LOW_WORD),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_OFD_GETLK, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_OFD_SETLK, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_OFD_SETLKW, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((unsigned)refusal & SECCOMP_RET_DATA)),
  };
  struct sock_fprog prog = {(unsigned short)(sizeof code / sizeof code[0]), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    perror("refuse_ofd_locks: PR_SET_NO_NEW_PRIVS");
    return -1;
  }
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    perror("refuse_ofd_locks: PR_SET_SECCOMP");
    return -1;
  }
  return 0;
}

static int lock_with(int fd, int cmd, short type) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  return fcntl(fd, cmd, &fl) == 0 ? 0 : errno;
}

/* 0 when the open-file-description commands fail with the refusal's errno
 * and classic record locks work on a scratch file. */
static int check_filter(void) {
  const char *dir = getenv("TMPDIR");
  char path[4096];
  snprintf(path, sizeof path, "%s/refuse_ofd_locks-XXXXXX", dir && *dir ? dir : "/tmp");
  int fd = mkstemp(path);
  if (fd < 0) {
    perror("refuse_ofd_locks: scratch file");
    return -1;
  }
  unlink(path);
  int bad = 0;
  const struct {
    int cmd;
    const char *name;
  } refused[] = {
      {F_OFD_GETLK, "F_OFD_GETLK"}, {F_OFD_SETLK, "F_OFD_SETLK"}, {F_OFD_SETLKW, "F_OFD_SETLKW"}};
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    int err = lock_with(fd, refused[i].cmd, F_WRLCK);
    if (err != refusal) {
      fprintf(stderr, "refuse_ofd_locks: %s gave %s, not %s\n", refused[i].name,
              err ? strerror(err) : "success", strerror(refusal));
      bad = 1;
    }
  }
  int err = lock_with(fd, F_SETLK, F_WRLCK);
  if (err == 0) err = lock_with(fd, F_SETLKW, F_RDLCK);
  if (err == 0) err = lock_with(fd, F_GETLK, F_WRLCK);
  if (err == 0) err = lock_with(fd, F_SETLK, F_UNLCK);
  if (err != 0) {
    fprintf(stderr, "refuse_ofd_locks: classic record locks fail: %s\n", strerror(err));
    bad = 1;
  }
  close(fd);
  return bad ? -1 : 0;
}

int main(int argc, char **argv) {
  int first = 1;
  const char *expect = "classic";
  if (argc > 1 && strcmp(argv[1], "--errno=ENOLCK") == 0) {
    refusal = ENOLCK;
    expect = "ENOLCK";
    first = 2;
  }
  if (argc <= first) {
    fprintf(stderr, "usage: refuse_ofd_locks [--errno=ENOLCK] PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  if (install_filter() != 0 || check_filter() != 0) return 1;
  if (setenv("KDCONF_EXPECT_LOCKS", expect, 1) != 0) return 1;
  execvp(argv[first], argv + first);
  fprintf(stderr, "refuse_ofd_locks: cannot run %s: %s\n", argv[first], strerror(errno));
  return 127;
}
