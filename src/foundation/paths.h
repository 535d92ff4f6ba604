// The configuration root (config_root), bounded path forming
// (format_bounded) and the check that keeps a name inside its root
// (has_parent_component).  Their bodies are in paths.cc.
#ifndef KDCONF_FOUNDATION_PATHS_H
#define KDCONF_FOUNDATION_PATHS_H

#include <cstddef>

namespace kdconf {

// The configuration root: KD_CFG_ROOT read afresh, else "/kd_cfg".
const char *config_root();
// `explicit_root` when not null, else config_root().
const char *config_root(const char *explicit_root);

// snprintf into a zero-filled buffer of `size` bytes.  Returns false (and
// leaves the buffer empty) when the text does not fit: no path is ever used
// cut short.
bool format_bounded(char *buf, std::size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// True when `name` has ".." as one of its '/'-separated components, so that
// joining it to a root would address a file outside that root.
bool has_parent_component(const char *name);

}  // namespace kdconf

#endif  // KDCONF_FOUNDATION_PATHS_H
