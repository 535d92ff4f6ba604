#include "store/file_lock.h"

#include <fcntl.h>

#include "kdconf.h"

namespace kdconf {

int cfg_file_rdlock(int fd) { return lock_whole_file(fd, F_RDLCK); }
int cfg_file_wrlock(int fd) { return lock_whole_file(fd, F_WRLCK); }
int cfg_file_unlock(int fd) { return lock_whole_file(fd, F_UNLCK); }

}  // namespace kdconf

// A setting, not a call of the store: it cannot fail and leaves the
// thread's kd_last_error() as it was, so that a program may set it between
// a failed call and the question why.
extern "C" unsigned int kd_set_lock_wait(unsigned int ms) {
  return kdconf::set_thread_lock_wait(ms);
}
