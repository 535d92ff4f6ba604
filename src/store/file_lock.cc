#include "store/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/files.h"

namespace kdconf {

namespace {

struct LockedFile {
  dev_t dev;
  ino_t ino;
  UniqueFd fd;  // the description that carries the process's lock
  int shared;
  int exclusive;
};

pthread_mutex_t table_lk = PTHREAD_MUTEX_INITIALIZER;
// Exists only while some file is locked, so that nothing the store
// allocates outlives the operations that use it.
std::vector<LockedFile> *table = nullptr;

LockedFile *find(dev_t dev, ino_t ino) {
  if (!table) return nullptr;
  for (LockedFile &f : *table) {
    if (f.dev == dev && f.ino == ino) return &f;
  }
  return nullptr;
}

// Enters a newly locked file; on an allocation failure the file (and its
// lock, with the descriptor) is dropped and the exception passes on.
LockedFile *insert(LockedFile &&f) {
  std::unique_ptr<std::vector<LockedFile>> fresh;
  if (!table) fresh.reset(new std::vector<LockedFile>());
  std::vector<LockedFile> &t = table ? *table : *fresh;
  t.push_back(std::move(f));
  if (fresh) table = fresh.release();
  return &table->back();
}

void forget(LockedFile *f) {
  std::size_t i = static_cast<std::size_t>(f - table->data());
  (*table)[i] = std::move(table->back());
  table->pop_back();
  if (table->empty()) {
    delete table;
    table = nullptr;
  }
}

}  // namespace

int cfg_file_rdlock(int fd) { return lock_whole_file(fd, F_RDLCK); }
int cfg_file_wrlock(int fd) { return lock_whole_file(fd, F_WRLCK); }
int cfg_file_unlock(int fd) { return lock_whole_file(fd, F_UNLCK); }

int FileLockHold::acquire(int fd, const struct stat &st, LockKind kind) {
  release();
  MutexHold hold(table_lk);
  LockedFile *f = find(st.st_dev, st.st_ino);
  if (!f) {
    UniqueFd own(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own.valid()) return -1;  // no descriptor: not a refused lock
    int rc = kind == LockKind::exclusive ? cfg_file_wrlock(own.get()) : cfg_file_rdlock(own.get());
    if (rc != 0) return rc;
    f = insert(LockedFile{st.st_dev, st.st_ino, std::move(own), 0, 0});
  } else if (kind == LockKind::exclusive && f->exclusive == 0) {
    // Upgrade in place: on refusal the shared lock stays as it was.
    int rc = cfg_file_wrlock(f->fd.get());
    if (rc != 0) return rc;
  }
  (kind == LockKind::exclusive ? f->exclusive : f->shared) += 1;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  kind_ = kind;
  held_ = true;
  return 0;
}

int FileLockHold::adopt(UniqueFd fd) {
  release();
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return -errno;
  MutexHold hold(table_lk);
  LockedFile *f = find(st.st_dev, st.st_ino);
  if (f) {
    // Cannot happen for a new file while the old one is held open; keep the
    // table's description and let this one close.
    if (f->exclusive == 0 && cfg_file_wrlock(f->fd.get()) != 0) return -EAGAIN;
  } else {
    f = insert(LockedFile{st.st_dev, st.st_ino, std::move(fd), 0, 0});
  }
  f->exclusive += 1;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  kind_ = LockKind::exclusive;
  held_ = true;
  return 0;
}

void FileLockHold::release() {
  if (!held_) return;
  held_ = false;
  MutexHold hold(table_lk);
  LockedFile *f = find(dev_, ino_);
  if (!f) return;
  (kind_ == LockKind::exclusive ? f->exclusive : f->shared) -= 1;
  if (f->exclusive == 0 && f->shared == 0) {
    cfg_file_unlock(f->fd.get());
    forget(f);
  } else if (kind_ == LockKind::exclusive && f->exclusive == 0) {
    // The last writer leaves while readers remain: back to a shared lock,
    // atomically, so the readers are never without one.
    cfg_file_rdlock(f->fd.get());
  }
}

}  // namespace kdconf
