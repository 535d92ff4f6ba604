// The tests' view of the process's queue of batched edits, read through the
// queue's own testing calls: the table slot by slot as texts, and a hold of
// the table's lock on a thread of its own.
#ifndef KDCONF_TESTS_SUPPORT_BATCH_QUEUE_VIEW_H
#define KDCONF_TESTS_SUPPORT_BATCH_QUEUE_VIEW_H

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/batch_queue.h"

namespace kdtest {

// A queued edit as "group/key=value", with "#length" (the length the caller
// passed) when `with_length`.
inline std::string edit_text(const kdconf::BatchQueue::EditView &e, bool with_length = true) {
  std::string out = e.group + "/" + e.key + "=" + e.value;
  if (with_length) out += "#" + std::to_string(e.length);
  return out;
}

// The table as (slot name, its edits' texts), slot by slot.
using QueueTable = std::vector<std::pair<std::string, std::vector<std::string>>>;

inline QueueTable queue_table(bool with_length = true) {
  QueueTable t;
  for (const kdconf::BatchQueue::SlotView &slot : kdconf::batch_queue.snapshot_for_testing()) {
    std::vector<std::string> edits;
    for (const auto &e : slot.edits) edits.push_back(edit_text(e, with_length));
    t.emplace_back(slot.name, edits);
  }
  return t;
}

// The edits queued for `name`, oldest first.
inline std::vector<std::string> queued_edits(const std::string &name, bool with_length = true) {
  for (auto &slot : queue_table(with_length))
    if (slot.first == name) return slot.second;
  return {};
}

// The names that hold a slot.
inline std::set<std::string> queued_names() {
  std::set<std::string> names;
  for (auto &slot : queue_table())
    if (!slot.first.empty()) names.insert(slot.first);
  return names;
}

// Takes the queue's table lock on a thread of its own, as another thread's
// finalize holds it, until release().
class QueueTableHolder {
 public:
  void start() {
    thread_ = std::thread([this] {
      while (state_ != 1) std::this_thread::yield();
      kdconf::batch_queue.lock_table_for_testing();
      state_ = 2;
      while (state_ != 3) std::this_thread::yield();
      kdconf::batch_queue.unlock_table_for_testing();
    });
  }
  // Asks the thread to lock and waits until it has.
  void lock() {
    state_ = 1;
    while (state_ != 2) std::this_thread::yield();
  }
  void release() {
    if (thread_.joinable()) {
      if (state_ == 0) lock();
      state_ = 3;
      thread_.join();
    }
  }
  ~QueueTableHolder() { release(); }
  bool requested() const { return state_ != 0; }

 private:
  std::thread thread_;
  std::atomic<int> state_{0};
};

}  // namespace kdtest

#endif  // KDCONF_TESTS_SUPPORT_BATCH_QUEUE_VIEW_H
