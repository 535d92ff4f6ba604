// Batched edits: queue group/key values per configuration file in the
// calling process, then apply a file's whole queue in one guarded pass with
// one parse, one save and one signing.
#include "store/batch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "foundation/guard.h"
#include "foundation/owners.h"
#include "foundation/paths.h"
#include "foundation/reason.h"
#include "foundation/xml.h"
#include "kdconf.h"
#include "shared/kdconf_limits.h"
#include "store/store.h"

namespace kdconf {

setcfg_slot setcfg_table[kSlotCount];
pthread_mutex_t setcfg_lk = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t setcfg_init_lk = PTHREAD_MUTEX_INITIALIZER;

namespace {
int setcfg_table_initialised = 0;  // guarded by setcfg_init_lk

void free_item(setcfg_item *item) {
  if (!item) return;
  std::free(item->value);
  std::free(item);
}

struct ItemDeleter {
  void operator()(setcfg_item *item) const { free_item(item); }
};
using ItemOwner = std::unique_ptr<setcfg_item, ItemDeleter>;

setcfg_slot *slot_named(const char *name) {
  for (setcfg_slot &slot : setcfg_table) {
    if (slot.name[0] && std::strcmp(slot.name, name) == 0) return &slot;
  }
  return nullptr;
}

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

void list_init(list_node *node) {
  node->next = node;
  node->prev = node;
}

void list_add_tail(list_node *node, list_node *head) {
  list_node *prev = head->prev;
  head->prev = node;
  node->next = head;
  node->prev = prev;
  prev->next = node;
}

void list_del_init(list_node *node) {
  node->next->prev = node->prev;
  node->prev->next = node->next;
  list_init(node);
}

void setcfg_table_init() {
  std::memset(setcfg_table, 0, sizeof setcfg_table);
  for (setcfg_slot &slot : setcfg_table) list_init(&slot.pending);
}

}  // namespace kdconf

using namespace kdconf;

extern "C" int kd_prepare_setcfg(const char *cfgname, const char *group, const char *key,
                                 const char *value, unsigned int len) {
  return guard_status([&] {
    const char *label = "kd_prepare_setcfg";
    if (!cfgname || !*cfgname || !group || !key || !value || has_parent_component(cfgname)) {
      note_reason(KD_EINVAL);
      kdconf_err("%s: Invalid argument\n", label);
      return -1;
    }
    if (std::strlen(cfgname) >= kSlotNameSize || std::strlen(group) >= kItemNameSize ||
        std::strlen(key) >= kItemNameSize) {
      note_reason(KD_EINVAL);
      kdconf_err("%s: argument name too long\n", label);
      return -1;
    }
    // Only values a file can store are queued; the queue stays as it was.
    if (!storable_value(value, len, label)) return -1;
    {
      MutexHold init(setcfg_init_lk);
      if (!setcfg_table_initialised) {
        setcfg_table_init();
        setcfg_table_initialised = 1;
      }
    }
    ItemOwner item(static_cast<setcfg_item *>(std::calloc(1, sizeof(setcfg_item))));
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

    TryLockHold table(setcfg_lk);
    if (table.error() != 0) {
      kdconf_err("%s: lock setcfg_lk failed\n", label);
      return -table.error();
    }
    setcfg_slot *slot = nullptr;
    setcfg_slot *free_slot = nullptr;
    for (setcfg_slot &s : setcfg_table) {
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
      // Printed whatever KDCONF_DEBUG says: the caller must finalize first.
      std::printf("%s: there are too much data in the buffer now, please do finalization first.\n",
                  label);
      return -1;
    }
    list_add_tail(&item.release()->link, &slot->pending);
    if (!slot->name[0]) std::strcpy(slot->name, cfgname);
    return 0;
  });
}

extern "C" int kd_finalize_setcfg(const char *cfgname) {
  return guard_status([&] {
    const char *label = "kd_finalize_setcfg";
    if (!cfgname || !*cfgname || std::strlen(cfgname) >= kSlotNameSize ||
        has_parent_component(cfgname)) {
      note_reason(KD_EINVAL);
      kdconf_err("%s: Invalid argument\n", label);
      return -1;
    }
    bool queued;
    {
      MutexHold scan(setcfg_lk);
      queued = slot_named(cfgname) != nullptr;
    }
    if (!queued) {
      note_reason(KD_EINVAL);  // nothing queued under the name
      kdconf_err("%s: No match cfg\n", label);
      return -1;
    }
    char path[kCfgPathSize];
    SignaturePaths sig;
    if (!form_store_paths(label, cfgname, path, sig)) return -1;

    std::optional<TryLockHold> table;
    setcfg_slot *slot = nullptr;
    list_node none;
    list_init(&none);
    list_node *head = &none;
    list_node *failed = nullptr;  // the edit that could not be applied
    GuardedWrite w;
    w.label = label;
    w.save_label = label;
    w.open_flags = O_RDWR | O_CREAT;
    // The edits are applied and the document serialized before the check;
    // the queue changes only after it has passed.
    w.make = [&](const std::string &bytes, NewContent &next) {
      table.emplace(setcfg_lk);
      if (table->error() != 0) {
        kdconf_err("%s: lock setcfg_lk failed\n", label);
        next.rc = -table->error();
        return;
      }
      XmlDoc doc(xml_doc_from_bytes(bytes.data(), bytes.size(), path));
      if (!doc) {
        next.unparsable = true;
        kdconf_err("%s: xml_get_doc failed\n", label);
        return;
      }
      // The slot may have been freed and taken by another name since the
      // scan.  With no slot the queue is empty and the document is saved as
      // it is.
      slot = slot_named(cfgname);
      if (slot) head = &slot->pending;
      for (list_node *node = head->next; node != head; node = node->next) {
        setcfg_item *item = item_of(node);
        int rc = kd_write_setcfg(doc.get(), item->group, item->key, item->value, item->length);
        if (rc != 0) {
          kdconf_err("%s: write setcfg failed\n", label);
          failed = node;
          next.rc = rc;
          return;
        }
      }
      if (!serialize_document(doc, path, next.text, next.len)) {
        kdconf_err("%s: save failed, cfgpath %s\n", label, path);
        return;
      }
      next.rc = 0;
    };
    w.checked = [&] {
      if (!failed) return;
      // The edits ahead of the failing one were applied only to the
      // discarded document: they are dropped; it and those behind stay.
      while (head->next != failed) {
        list_node *done = head->next;
        list_del_init(done);
        free_item(item_of(done));
      }
    };
    // Nothing leaves the queue until the file holds the edits: a save that
    // fails keeps every edit queued for another attempt.
    if (int rc = guarded_write(path, sig, w)) return rc;
    while (head->next != head) {
      list_node *done = head->next;
      list_del_init(done);
      free_item(item_of(done));
    }
    if (slot) std::memset(slot->name, 0, sizeof slot->name);
    return 0;
  });
}

extern "C" int kd_discard_setcfg(const char *cfgname) {
  return guard(-1, [&] {
    ReasonScope reason;
    const char *label = "kd_discard_setcfg";
    if (!cfgname || !*cfgname || std::strlen(cfgname) >= kSlotNameSize ||
        has_parent_component(cfgname)) {
      note_reason(KD_EINVAL);
      kdconf_err("%s: Invalid argument\n", label);
      return reason.finish(-1);
    }
    // Waits for a finalize that is applying edits: it holds the table.
    MutexHold table(setcfg_lk);
    setcfg_slot *slot = slot_named(cfgname);
    if (!slot) {
      note_reason(KD_EINVAL);
      kdconf_err("%s: No match cfg\n", label);
      return reason.finish(-1);
    }
    while (slot->pending.next != &slot->pending) {
      list_node *done = slot->pending.next;
      list_del_init(done);
      free_item(item_of(done));
    }
    std::memset(slot->name, 0, sizeof slot->name);
    return reason.finish(0);
  });
}
