// Owners of the library's resources: descriptors (UniqueFd, closed through
// close_descriptor), libxml2 objects and heap strings (XmlDoc, XmlString,
// XPathObject, XPathContext, CString), a held pthread mutex (MutexHold),
// and copy_prefix, which makes a bounded heap copy of a string.
// close_descriptor is in lock_table.cc, copy_prefix in owners.cc.
#ifndef KDCONF_FOUNDATION_OWNERS_H
#define KDCONF_FOUNDATION_OWNERS_H

#include <pthread.h>

#include <cstddef>
#include <cstdlib>
#include <memory>

#include <libxml/tree.h>
#include <libxml/xmlmemory.h>
#include <libxml/xpath.h>

#include "foundation/xml_section.h"

namespace kdconf {

// Closes `fd` (negative: nothing); errno is kept.  While the process holds
// a classic record lock on the file, the descriptor is kept open until the
// lock goes instead (foundation/lock_table.h).
void close_descriptor(int fd) noexcept;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
  UniqueFd &operator=(UniqueFd &&o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes through close_descriptor(), so that a descriptor of a file the
  // process holds a classic record lock on waits for the lock to go.
  void reset(int fd = -1) {
    close_descriptor(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct XmlDocDeleter {
  void operator()(xmlDoc *d) const {
    if (!d) return;
    XmlSection section;  // frees the document's dictionary
    xmlFreeDoc(d);
  }
};
struct XmlCharDeleter {
  void operator()(xmlChar *s) const { xmlFree(s); }
};
struct XPathObjectDeleter {
  void operator()(xmlXPathObject *o) const { xmlXPathFreeObject(o); }
};
struct XPathContextDeleter {
  void operator()(xmlXPathContext *c) const { xmlXPathFreeContext(c); }
};
struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};

using XmlDoc = std::unique_ptr<xmlDoc, XmlDocDeleter>;
using XmlString = std::unique_ptr<xmlChar, XmlCharDeleter>;
using XPathObject = std::unique_ptr<xmlXPathObject, XPathObjectDeleter>;
using XPathContext = std::unique_ptr<xmlXPathContext, XPathContextDeleter>;
using CString = std::unique_ptr<char, FreeDeleter>;

// Holds a pthread mutex for a scope.  Lock results are not examined: the
// mutexes are statically initialised default mutexes used in a fixed order.
class MutexHold {
 public:
  explicit MutexHold(pthread_mutex_t &m) : m_(&m) { pthread_mutex_lock(m_); }
  ~MutexHold() {
    if (m_) pthread_mutex_unlock(m_);
  }
  MutexHold(const MutexHold &) = delete;
  MutexHold &operator=(const MutexHold &) = delete;

 private:
  pthread_mutex_t *m_;
};

// A NUL-terminated heap copy (malloc family) of at most `len` bytes of
// `value`, stopping at its NUL; null when it cannot be allocated.  Sized by
// what is copied, so no length, however large, can overflow the size.
CString copy_prefix(const char *value, std::size_t len);

}  // namespace kdconf

#endif  // KDCONF_FOUNDATION_OWNERS_H
