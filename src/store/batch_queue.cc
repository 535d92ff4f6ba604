// The process's queue of batched edits: its table, its edits' memory and
// its mutexes.
#include "store/batch_queue.h"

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

BatchQueue batch_queue;

struct BatchQueue::Item {
  char group[kItemNameSize];
  char key[kItemNameSize];
  char *value;      // heap copy, NUL-terminated
  uint32_t length;  // the length the caller passed
  ListNode link;
};

namespace {

// Holds a mutex taken by a successful trylock.
class TryLockHold {
 public:
  explicit TryLockHold(pthread_mutex_t &m) : m_(&m), rc_(pthread_mutex_trylock(&m)) {}
  ~TryLockHold() {
    if (rc_ == 0) pthread_mutex_unlock(m_);
  }
  TryLockHold(const TryLockHold &) = delete;
  TryLockHold &operator=(const TryLockHold &) = delete;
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

BatchQueue::Item *BatchQueue::item_of(ListNode *node) {
  return reinterpret_cast<Item *>(reinterpret_cast<char *>(node) - offsetof(Item, link));
}

void BatchQueue::free_item(Item *item) {
  if (!item) return;
  std::free(item->value);
  std::free(item);
}

void BatchQueue::drop_until(ListNode *head, ListNode *stop) {
  while (head->next != stop) {
    ListNode *done = head->next;
    list_del_init(done);
    free_item(item_of(done));
  }
}

void BatchQueue::ensure_initialised() {
  MutexHold init(init_lk_);
  if (initialised_) return;
  for (Slot &slot : slots_) {
    std::memset(slot.name, 0, sizeof slot.name);
    list_init(&slot.pending);
  }
  initialised_ = true;
}

BatchQueue::Slot *BatchQueue::slot_named(const char *name) {
  for (Slot &slot : slots_) {
    if (slot.name[0] && std::strcmp(slot.name, name) == 0) return &slot;
  }
  return nullptr;
}

int BatchQueue::add(const char *label, const char *cfgname, const char *group, const char *key,
                    const char *value, unsigned int len) {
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

  TryLockHold table(table_lk_);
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
  Slot *slot = slot_named(cfgname);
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
// fresh as at load time.  The edits queued stay the child's.
void BatchQueue::after_fork_child() {
  pthread_mutex_unlock(&table_lk_);
  pthread_mutex_unlock(&init_lk_);
}

namespace {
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
      view.edits.push_back({item->group, item->key, item->value, item->length, item, item->value});
    }
    out.push_back(std::move(view));
  }
  return out;
}

void BatchQueue::clear_for_testing() {
  MutexHold table(table_lk_);
  for (Slot &slot : slots_) {
    if (slot.pending.next) drop_until(&slot.pending, &slot.pending);
    std::memset(slot.name, 0, sizeof slot.name);
  }
}

void BatchQueue::lock_table_for_testing() { pthread_mutex_lock(&table_lk_); }
void BatchQueue::unlock_table_for_testing() { pthread_mutex_unlock(&table_lk_); }

bool BatchQueue::unlocked_for_testing() {
  bool free = true;
  for (pthread_mutex_t *m : {&init_lk_, &table_lk_}) {
    if (pthread_mutex_trylock(m) != 0) {
      free = false;
    } else {
      pthread_mutex_unlock(m);
    }
  }
  return free;
}

BatchQueue::Application::Application(BatchQueue &queue, const char *cfgname)
    : queue_(queue), cfgname_(cfgname), head_(&none_) {
  list_init(&none_);
}

BatchQueue::Application::~Application() {
  if (locked_) pthread_mutex_unlock(&queue_.table_lk_);
}

int BatchQueue::Application::lock() {
  // Held already: a second try would fail and forget the hold.
  if (locked_) return 0;
  int rc = pthread_mutex_trylock(&queue_.table_lk_);
  locked_ = rc == 0;
  return rc;
}

int BatchQueue::Application::apply_each(EachEdit each, void *context) {
  slot_ = queue_.slot_named(cfgname_);
  if (slot_) head_ = &slot_->pending;
  for (ListNode *node = head_->next; node != head_; node = node->next) {
    Item *item = item_of(node);
    if (int rc = each(context, item->group, item->key, item->value, item->length)) {
      failed_ = node;
      return rc;
    }
  }
  return 0;
}

void BatchQueue::Application::drop_applied() {
  if (failed_) drop_until(head_, failed_);
}

void BatchQueue::Application::drop_all() {
  drop_until(head_, head_);
  if (slot_) std::memset(slot_->name, 0, sizeof slot_->name);
}

}  // namespace kdconf
