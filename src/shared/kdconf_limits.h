// The limits that the library keeps and that the kdconf tool explains, as
// plain constants: the one private header both build from.  It holds no
// types and declares nothing of the library.
#ifndef KDCONF_SHARED_LIMITS_H
#define KDCONF_SHARED_LIMITS_H

#include <cstddef>
#include <cstdint>

namespace kdconf {

// Configuration names of at most 118 characters; the path of a
// configuration file (root, "/", name) is formed in 128 bytes.
constexpr std::size_t kMaxCfgName = 118;
constexpr std::size_t kCfgPathSize = 128;
// Group and key names of a batched edit: at most 64 characters.
constexpr std::size_t kMaxBatchName = 64;

// Bound of the text that one read or lookup builds by expanding entity
// references, after libxml2's amplification guard: up to 1,000,000 bytes
// always, beyond that no more than 5 times the size of the document, each
// reference costing 20 bytes besides its text.
constexpr std::size_t kExpansionFloor = 1000000;
constexpr std::size_t kExpansionFactor = 5;
constexpr std::size_t kEntityReferenceCost = 20;
// Entities nest at most this deep: libxml2's parser refuses nesting deeper
// than about 40 levels, so only a tree changed after its parse goes further.
constexpr int kMaxEntityDepth = 64;

// The bound for a document of `document_size` bytes.
constexpr std::size_t expansion_limit(std::size_t document_size) {
  const std::size_t scaled = document_size <= SIZE_MAX / kExpansionFactor
                                 ? document_size * kExpansionFactor
                                 : SIZE_MAX;
  // libxml2 measures strings in int.
  return scaled < kExpansionFloor                           ? kExpansionFloor
         : scaled < static_cast<std::size_t>(INT32_MAX) ? scaled
                                                          : static_cast<std::size_t>(INT32_MAX);
}

}  // namespace kdconf

#endif  // KDCONF_SHARED_LIMITS_H
