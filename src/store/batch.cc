// Batched edits: queue group/key values per configuration file in the
// calling process, then apply a file's whole queue in one guarded pass with
// one parse, one save and one signing.
#include <fcntl.h>

#include <cstring>

#include "foundation/guard.h"
#include "foundation/owners.h"
#include "foundation/paths.h"
#include "foundation/reason.h"
#include "foundation/xml.h"
#include "kdconf.h"
#include "shared/kdconf_limits.h"
#include "store/batch_queue.h"
#include "store/store.h"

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
    if (std::strlen(cfgname) >= BatchQueue::kSlotNameSize ||
        std::strlen(group) >= BatchQueue::kItemNameSize ||
        std::strlen(key) >= BatchQueue::kItemNameSize) {
      note_reason(KD_EINVAL);
      kdconf_err("%s: argument name too long\n", label);
      return -1;
    }
    // Only values a file can store are queued; the queue stays as it was.
    if (!storable_value(value, len, label)) return -1;
    return batch_queue.add(label, cfgname, group, key, value, len, thread_lock_wait());
  });
}

namespace {

// The name checks of kd_finalize_setcfg and kd_discard_setcfg.
bool queued_name_ok(const char *label, const char *cfgname) {
  if (!cfgname || !*cfgname || std::strlen(cfgname) >= BatchQueue::kSlotNameSize ||
      has_parent_component(cfgname)) {
    note_reason(KD_EINVAL);
    kdconf_err("%s: Invalid argument\n", label);
    return false;
  }
  return true;
}

}  // namespace

extern "C" int kd_finalize_setcfg(const char *cfgname) {
  return guard_status([&] {
    const char *label = "kd_finalize_setcfg";
    if (!queued_name_ok(label, cfgname)) return -1;
    if (!batch_queue.has(cfgname)) {
      note_reason(KD_EINVAL);  // nothing queued under the name
      kdconf_err("%s: No match cfg\n", label);
      return -1;
    }
    char path[kCfgPathSize];
    SignaturePaths sig;
    if (!form_store_paths(label, cfgname, path, sig)) return -1;

    BatchQueue::Application batch(batch_queue, cfgname);
    GuardedWrite w;
    w.label = label;
    w.save_label = label;
    w.open_flags = O_RDWR | O_CREAT;
    // The edits are applied and the document serialized before the check;
    // the queue changes only after it has passed.
    w.make = [&](const std::string &bytes, NewContent &next) {
      if (int error = batch.lock(thread_lock_wait())) {
        kdconf_err("%s: lock setcfg_lk failed\n", label);
        next.rc = -error;
        return;
      }
      // With no slot left for the name the queue is empty and the document
      // is saved as it is.
      auto apply = [&](xmlDocPtr doc) {
        int rc = batch.apply(
            [&](const char *group, const char *key, const char *value, uint32_t length) {
              int edit_rc = kd_write_setcfg(doc, group, key, value, length);
              if (edit_rc != 0) kdconf_err("%s: write setcfg failed\n", label);
              return edit_rc;
            });
        if (rc == 0) return EditResult::changed;
        next.rc = rc;
        return EditResult::refused;
      };
      edit_content(bytes, path, label, apply, next);
      // The table is not held while the file is saved: the process's other
      // batches go on meanwhile.
      batch.set_aside();
    };
    // The edits ahead of a failing one were applied only to the discarded
    // document: they are dropped; it and those behind stay.
    w.checked = [&] { batch.drop_applied(); };
    // Nothing leaves the queue until the file holds the edits: a save that
    // fails keeps every edit queued for another attempt.
    if (int rc = guarded_write(path, sig, w)) return rc;
    batch.drop_all();
    return 0;
  });
}

extern "C" int kd_discard_setcfg(const char *cfgname) {
  return guard(-1, [&] {
    ReasonScope reason;
    const char *label = "kd_discard_setcfg";
    if (!queued_name_ok(label, cfgname)) return reason.finish(-1);
    // Waits for a finalize that is applying edits: it holds the table.
    if (!batch_queue.discard(cfgname)) {
      note_reason(KD_EINVAL);
      kdconf_err("%s: No match cfg\n", label);
      return reason.finish(-1);
    }
    return reason.finish(0);
  });
}
