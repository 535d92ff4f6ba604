#include "store/file_lock.h"

#include <fcntl.h>

namespace kdconf {

int cfg_file_rdlock(int fd) { return lock_whole_file(fd, F_RDLCK); }
int cfg_file_wrlock(int fd) { return lock_whole_file(fd, F_WRLCK); }
int cfg_file_unlock(int fd) { return lock_whole_file(fd, F_UNLCK); }

}  // namespace kdconf
