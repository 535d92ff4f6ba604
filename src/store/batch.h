// The per-process table of pending edits: 64 slots, one per configuration
// file with queued edits, each holding its edits oldest first.
#ifndef KDCONF_STORE_BATCH_H
#define KDCONF_STORE_BATCH_H

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "shared/kdconf_limits.h"

namespace kdconf {

// A link of an intrusive circular doubly linked list; a list is a head
// node, empty when it points to itself.
struct list_node {
  list_node *next;
  list_node *prev;
};

void list_init(list_node *node);
void list_add_tail(list_node *node, list_node *head);
void list_del_init(list_node *node);

constexpr std::size_t kSlotNameSize = kMaxCfgName + 1;    // the name and its NUL
constexpr std::size_t kItemNameSize = kMaxBatchName + 1;  // the name and its NUL
constexpr std::size_t kSlotCount = 64;

struct setcfg_item {
  char group[kItemNameSize];
  char key[kItemNameSize];
  char *value;      // heap copy, NUL-terminated
  uint32_t length;  // the length the caller passed
  list_node link;
};

struct setcfg_slot {
  char name[kSlotNameSize];  // empty: the slot is free
  list_node pending;
};

extern setcfg_slot setcfg_table[kSlotCount];
extern pthread_mutex_t setcfg_lk;
extern pthread_mutex_t setcfg_init_lk;

void setcfg_table_init();

// The item that holds `node`.
inline setcfg_item *item_of(list_node *node) {
  return reinterpret_cast<setcfg_item *>(reinterpret_cast<char *>(node) -
                                         offsetof(setcfg_item, link));
}

}  // namespace kdconf

#endif  // KDCONF_STORE_BATCH_H
