#include "store/file_lock.h"

#include <fcntl.h>

#include "foundation/reason.h"

namespace kdconf {

int cfg_file_rdlock(int fd) { return lock_whole_file(fd, F_RDLCK); }
int cfg_file_wrlock(int fd) { return lock_whole_file(fd, F_WRLCK); }
int cfg_file_unlock(int fd) { return lock_whole_file(fd, F_UNLCK); }

}  // namespace kdconf

extern "C" unsigned int kd_set_lock_wait(unsigned int ms) {
  kdconf::ReasonScope reason;
  unsigned int previous = kdconf::set_thread_lock_wait(ms);
  reason.finish_ok(true);
  return previous;
}
