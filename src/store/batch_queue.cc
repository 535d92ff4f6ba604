// The process's queue of batched edits: its table, its edits' memory and
// its mutexes.
#include "store/batch_queue.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/diagnostics.h"
#include "foundation/fork.h"
#include "foundation/owners.h"
#include "foundation/reason.h"
#include "kdconf.h"

namespace kdconf {

// Copies edits into heap items and chains them, oldest first, on the slot that carries their
// configuration file's name. add() builds an item before taking the table's lock, then links it;
// an Application later walks the same chain under that lock and unlinks what has been dealt with.
// A slot's name doubles as its in-use mark, so a name is set when the first edit is linked and
// cleared once the chain is empty. add() and Application::lock() refuse when the table's lock is
// busy, while has() and discard() wait for it.
BatchQueue batch_queue;

struct BatchQueue::Item {
  char group[kItemNameSize];
  char key[kItemNameSize];
  char *value;      // heap copy, NUL-terminated
  uint32_t length;  // the length the caller passed
  // Embedded in the item, so queueing an edit needs no further allocation and cannot fail once a
  // slot is found.
  ListNode link;
};

namespace {

// The moment `wait` from now, on the clock of timed mutex and condition
// waits.
struct timespec deadline_after(LockWait wait) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  t.tv_sec += static_cast<time_t>(wait.ms / 1000);
  t.tv_nsec += static_cast<long>(wait.ms % 1000) * 1000000;
  if (t.tv_nsec >= 1000000000) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000;
  }
  return t;
}

// Takes `m`, waiting for it until `deadline` (not at all with a wait of
// 0): 0, or EBUSY when another thread held it all that time.
int lock_by(pthread_mutex_t &m, LockWait wait, const struct timespec &deadline) {
  int rc = wait.ms == 0 ? pthread_mutex_trylock(&m) : pthread_mutex_timedlock(&m, &deadline);
  return rc == ETIMEDOUT ? EBUSY : rc;
}

// Holds a mutex taken within a wait.
class WaitedLockHold {
 public:
  WaitedLockHold(pthread_mutex_t &m, LockWait wait)
      : m_(&m), rc_(lock_by(m, wait, deadline_after(wait))) {}
  ~WaitedLockHold() {
    if (rc_ == 0) pthread_mutex_unlock(m_);
  }
  WaitedLockHold(const WaitedLockHold &) = delete;
  WaitedLockHold &operator=(const WaitedLockHold &) = delete;
  int error() const { return rc_; }

 private:
  pthread_mutex_t *m_;
  int rc_;
};

}  // namespace

void BatchQueue::list_init(ListNode *node) {
  node->next = node;
  node->prev = node;
}

// The head's prev is the tail, so no walk is needed: adding B to head, A gives head, A, B and back
// to head.
void BatchQueue::list_add_tail(ListNode *node, ListNode *head) {
  ListNode *prev = head->prev;
  head->prev = node;
  node->next = head;
  node->prev = prev;
  prev->next = node;
}

void BatchQueue::list_del_init(ListNode *node) {
  node->next->prev = node->prev;
  node->prev->next = node->next;
  list_init(node);
}

// Valid only for a node inside an Item. A list head sits in a Slot or an Application, so loops
// must stop before converting it.
BatchQueue::Item *BatchQueue::item_of(ListNode *node) {
  return reinterpret_cast<Item *>(reinterpret_cast<char *>(node) - offsetof(Item, link));
}

void BatchQueue::free_item(Item *item) {
  if (!item) return;
  std::free(item->value);
  std::free(item);
}

// Passing `head` itself as `stop` empties the list. Any other `stop` must be on this list, or the
// loop would run past the last edit and treat the head as an item.
void BatchQueue::drop_until(ListNode *head, ListNode *stop) {
  while (head->next != stop) {
    ListNode *done = head->next;
    list_del_init(done);
    free_item(item_of(done));
  }
}

// add() calls this before it takes the table's lock, and the initialisation mutex is released on
// return, so the two are not nested there.
void BatchQueue::ensure_initialised() {
  MutexHold init(init_lk_);
  if (initialised_) return;
  for (Slot &slot : slots_) {
    std::memset(slot.name, 0, sizeof slot.name);
    list_init(&slot.pending);
  }
  initialised_ = true;
}

// The caller holds the table's lock, and the pointer is good only while it does. Free slots are
// skipped, so an empty name finds nothing.
BatchQueue::Slot *BatchQueue::slot_named(const char *name) {
  for (Slot &slot : slots_) {
    if (slot.name[0] && std::strcmp(slot.name, name) == 0) return &slot;
  }
  return nullptr;
}

int BatchQueue::add(const char *label, const char *cfgname, const char *group, const char *key,
                    const char *value, unsigned int len, LockWait wait) {
  ensure_initialised();
  struct ItemDeleter {
    void operator()(Item *item) const { free_item(item); }
  };
  std::unique_ptr<Item, ItemDeleter> item(static_cast<Item *>(std::calloc(1, sizeof(Item))));
  if (!item) {
    note_reason(KD_ENOMEM);
    kdconf_err("%s: malloc failed\n", label);
    return -1;
  }
  std::strcpy(item->group, group);
  std::strcpy(item->key, key);
  item->value = copy_prefix(value, len).release();
  if (!item->value) {
    note_reason(KD_ENOMEM);
    kdconf_err("%s: malloc failed\n", label);
    return -1;
  }
  item->length = len;
  list_init(&item->link);

  WaitedLockHold table(table_lk_, wait);
  if (table.error() != 0) {
    kdconf_err("%s: lock setcfg_lk failed\n", label);
    return -table.error();
  }
  Slot *slot = nullptr;
  Slot *free_slot = nullptr;
  for (Slot &s : slots_) {
    if (!s.name[0]) {
      if (!free_slot) free_slot = &s;
    } else if (std::strcmp(s.name, cfgname) == 0) {
      slot = &s;
      break;
    }
  }
  if (!slot) slot = free_slot;
  if (!slot) {
    // The table is the memory the queue may use: out of it.
    note_reason(KD_ENOMEM);
    // Printed whatever KDCONF_DEBUG says (when the call ends, with the
    // table's lock released): the caller must finalize first.
    report_always("%s: there are too much data in the buffer now, please do finalization first.\n",
                  label);
    return -1;
  }
  list_add_tail(&item.release()->link, &slot->pending);
  if (!slot->name[0]) std::strcpy(slot->name, cfgname);
  return 0;
}

bool BatchQueue::has(const char *cfgname) {
  MutexHold scan(table_lk_);
  return slot_named(cfgname) != nullptr;
}

bool BatchQueue::discard(const char *cfgname) {
  MutexHold table(table_lk_);
  Slot *slot;
  while ((slot = slot_named(cfgname)) && slot->applying)
    pthread_cond_wait(&applied_cv_, &table_lk_);
  if (!slot) return false;
  drop_until(&slot->pending, &slot->pending);
  std::memset(slot->name, 0, sizeof slot->name);
  return true;
}

void BatchQueue::before_fork() {
  pthread_mutex_lock(&init_lk_);
  pthread_mutex_lock(&table_lk_);
}

void BatchQueue::after_fork_parent() {
  pthread_mutex_unlock(&table_lk_);
  pthread_mutex_unlock(&init_lk_);
}

// The child's only thread holds both: released by their holder, they are as
// fresh as at load time.  The edits queued stay the child's; the
// applications that the parent's threads were saving are not the child's.
void BatchQueue::after_fork_child() {
  for (Slot &slot : slots_) slot.applying = false;
  const pthread_cond_t fresh = PTHREAD_COND_INITIALIZER;
  std::memcpy(&applied_cv_, &fresh, sizeof fresh);
  pthread_mutex_unlock(&table_lk_);
  pthread_mutex_unlock(&init_lk_);
}

void BatchQueue::applied(Slot *slot) {
  slot->applying = false;
  pthread_cond_broadcast(&applied_cv_);
}

namespace {
// Plain functions that forward to the global queue, for the handler table below.
void queue_before_fork() { batch_queue.before_fork(); }
void queue_after_fork_parent() { batch_queue.after_fork_parent(); }
void queue_after_fork_child() { batch_queue.after_fork_child(); }
const ForkHandlers queue_fork = {queue_before_fork, queue_after_fork_parent,
                                 queue_after_fork_child};
const ForkStageEntry queue_fork_stage(ForkStage::batch, queue_fork);
}  // namespace

std::vector<BatchQueue::SlotView> BatchQueue::snapshot_for_testing() {
  std::vector<SlotView> out;
  MutexHold table(table_lk_);
  for (Slot &slot : slots_) {
    SlotView view;
    view.name = slot.name;
    // Before the table's set-up its list heads are still null.
    for (ListNode *n = slot.pending.next; n && n != &slot.pending; n = n->next) {
      const Item *item = item_of(n);
      // The strings are copies that outlast the lock; the two addresses serve to identify the
      // allocations and may dangle once the edit is dropped.
      view.edits.push_back({item->group, item->key, item->value, item->length, item, item->value});
    }
    out.push_back(std::move(view));
  }
  return out;
}

void BatchQueue::clear_for_testing() {
  MutexHold table(table_lk_);
  for (Slot &slot : slots_) {
    // A null head means add() has not yet run its set-up; drop_until() would then dereference
    // null.
    if (slot.pending.next) drop_until(&slot.pending, &slot.pending);
    std::memset(slot.name, 0, sizeof slot.name);
  }
}

void BatchQueue::lock_table_for_testing() { pthread_mutex_lock(&table_lk_); }
void BatchQueue::unlock_table_for_testing() { pthread_mutex_unlock(&table_lk_); }

bool BatchQueue::unlocked_for_testing() {
  bool free = true;
  for (pthread_mutex_t *m : {&init_lk_, &table_lk_}) {
    // A trylock also fails when the calling thread itself holds the mutex, so its own holds are
    // reported too.
    if (pthread_mutex_trylock(m) != 0) {
      free = false;
    } else {
      pthread_mutex_unlock(m);
    }
  }
  return free;
}

// Starts on a private empty list, so applying or dropping does nothing when the name has no slot.
// Since head_ points into the object, a copy would refer to the wrong list.
BatchQueue::Application::Application(BatchQueue &queue, const char *cfgname)
    : queue_(queue), cfgname_(cfgname), head_(&none_) {
  list_init(&none_);
}

BatchQueue::Application::~Application() {
  if (!slot_) {
    if (locked_) pthread_mutex_unlock(&queue_.table_lk_);
    return;
  }
  if (!locked_) pthread_mutex_lock(&queue_.table_lk_);
  queue_.applied(slot_);
  pthread_mutex_unlock(&queue_.table_lk_);
}

int BatchQueue::Application::lock(LockWait wait) {
  // Held already: a second try would fail and forget the hold.
  if (locked_) return 0;
  const struct timespec deadline = deadline_after(wait);
  if (int rc = lock_by(queue_.table_lk_, wait, deadline)) return rc;
  // Another application of the name is saving what it applied: the edits
  // it leaves are known only once it has dropped them.
  for (Slot *slot; (slot = queue_.slot_named(cfgname_)) && slot->applying;) {
    int rc = wait.ms == 0
                 ? ETIMEDOUT
                 : pthread_cond_timedwait(&queue_.applied_cv_, &queue_.table_lk_, &deadline);
    if (rc == ETIMEDOUT) {
      pthread_mutex_unlock(&queue_.table_lk_);
      return EBUSY;
    }
  }
  locked_ = true;
  return 0;
}

int BatchQueue::Application::apply_each(EachEdit each, void *context) {
  slot_ = queue_.slot_named(cfgname_);
  if (slot_) {
    head_ = &slot_->pending;
    slot_->applying = true;
  }
  for (ListNode *node = head_->next; node != head_; node = node->next) {
    Item *item = item_of(node);
    if (int rc = each(context, item->group, item->key, item->value, item->length)) {
      failed_ = node;
      return rc;
    }
  }
  last_ = head_->prev;
  return 0;
}

void BatchQueue::Application::set_aside() {
  if (!locked_) return;
  pthread_mutex_unlock(&queue_.table_lk_);
  locked_ = false;
}

void BatchQueue::Application::drop_applied() {
  if (!failed_) return;
  set_aside();
  MutexHold table(queue_.table_lk_);
  drop_until(head_, failed_);
}

void BatchQueue::Application::drop_all() {
  set_aside();
  MutexHold table(queue_.table_lk_);
  // The edits applied, up to the last one (none when the queue was empty
  // or no slot was left for the name); those queued behind it stay.
  if (last_ && last_ != head_) {
    ListNode *stop = last_->next;
    drop_until(head_, stop);
  }
  if (slot_ && head_->next == head_) std::memset(slot_->name, 0, sizeof slot_->name);
}

}  // namespace kdconf
