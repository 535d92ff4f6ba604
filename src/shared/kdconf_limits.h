// The limits and rules that the library keeps and that the kdconf tool
// explains, as plain constants and pure functions: the one private header
// both build from, so that each lives once.  It holds no types and declares
// nothing of the library.  Its siblings: kdconf_files.h (how files are
// opened and locked) and kdconf_text.h (the text of a document's values).
#ifndef KDCONF_SHARED_LIMITS_H
#define KDCONF_SHARED_LIMITS_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace kdconf {

// ---- The configuration root and its names ------------------------------------

// The configuration root when KD_CFG_ROOT is not set.
constexpr char kDefaultRoot[] = "/kd_cfg";

// Configuration names of at most 118 characters; the path of a
// configuration file (root, "/", name) is formed in 128 bytes.
constexpr std::size_t kMaxCfgName = 118;
constexpr std::size_t kCfgPathSize = 128;
// Group and key names of a batched edit: at most 64 characters.
constexpr std::size_t kMaxBatchName = 64;

// MD2 chains stepped at once (kd_check_signcfg_many digests its files in
// groups of this many; the tool's export hands it groups of this size).
constexpr int kMd2Lanes = 4;

// The store writes a file through a temporary file beside it, the file's
// name with this suffix; the temporary files of an interrupted write carry
// it too, followed by "." and more.
constexpr char kTemporarySuffix[] = ".kdconf-tmp";

constexpr bool ends_with(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// True for the name (one path component) of a temporary file of the store.
constexpr bool is_temporary_name(std::string_view name) {
  return ends_with(name, kTemporarySuffix) || name.find(".kdconf-tmp.") != std::string_view::npos;
}

// A directory planted at a temporary or pending name, which a writer may
// not remove (it is not empty), is moved beside it, to its name with this
// suffix (and "." and a number when that is taken).
constexpr char kPlantedSuffix[] = ".kdconf-planted";

// True for the name (one path component) of something a writer moved out
// of its way.
constexpr bool is_planted_name(std::string_view name) {
  return name.find(kPlantedSuffix) != std::string_view::npos;
}

// ---- Signatures ----------------------------------------------------------------

// The signature of configuration name NAME is ROOT "/sig/" FLAT ".sig":
// FLAT is the first kFlatNameLength characters of NAME with every '/' as
// '_', so two names that agree that far share one signature file.  A write
// leaves the new digest in FLAT ".sig.pending" first.
constexpr std::size_t kFlatNameLength = 127;
constexpr std::size_t kFlatNameSize = kFlatNameLength + 1;  // with its NUL
constexpr char kSignatureSuffix[] = ".sig";
constexpr char kPendingSuffix[] = ".pending";
constexpr char kPendingSignatureSuffix[] = ".sig.pending";

// kd_signcfg and kd_check_signcfg form the configuration file's path (root,
// "/", name) and the signature path (signature directory, "/", FLAT, ".sig")
// in kSignedPathSize bytes each, the signature directory (root, "/sig") in
// kSignatureDirSize bytes: a root of at most 123 characters, and a name as
// long as fits beside it.  They do not limit the name otherwise.
constexpr std::size_t kSignedPathSize = 280;
constexpr std::size_t kSignatureDirSize = 128;

// FLAT of the at most kFlatNameLength first characters of `name` (up to
// its NUL), into `flat`, zero-filled after it.
inline void flatten_name(const char *name, char (&flat)[kFlatNameSize]) {
  std::size_t i = 0;
  for (; i < kFlatNameLength && name[i]; ++i) flat[i] = name[i] == '/' ? '_' : name[i];
  for (; i < kFlatNameSize; ++i) flat[i] = '\0';
}

// True for the name of a pending signature in the signature directory, or
// of a temporary file made from one ("FLAT.sig.pending" followed by "."
// and more).
constexpr bool is_pending_signature_name(std::string_view name) {
  return ends_with(name, kPendingSignatureSuffix) ||
         name.find(".sig.pending.") != std::string_view::npos;
}

// ---- Values and key access ---------------------------------------------------

// The longest value a configuration file holds: the longest text node that
// libxml2's parser accepts without XML_PARSE_HUGE (XML_MAX_TEXT_LENGTH).
constexpr std::size_t kMaxValueLength = 10000000;

// Key access forms the expression "//" KEY in kKeyExpressionSize bytes:
// keys of at most 61 bytes.
constexpr std::size_t kKeyExpressionSize = 64;

// ---- The product specification -------------------------------------------------

// The document is the override file whenever that exists, else
// ROOT "/" kProdspecBelowRoot.
constexpr char kProdspecOverridePath[] = "/data/.odm/.custom_file//prodspec.xml";
constexpr char kProdspecBelowRoot[] = "prodspec/prodspec.xml";

// A card's "type" attribute as the lookups read it, and every hexadecimal
// value of the document: strtol's reading of base-16 text (white space, a
// sign, an optional 0x), reduced to its low 32 bits as a signed integer.
inline int hex_value(const char *text) {
  const long v = std::strtol(text, nullptr, 16);
  return static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long>(v)));
}
// The same of libxml2's text (unsigned bytes).
inline int hex_value(const unsigned char *text) {
  return hex_value(reinterpret_cast<const char *>(text));
}

// ---- Entity expansion ------------------------------------------------------------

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
  const std::size_t scaled =
      document_size <= SIZE_MAX / kExpansionFactor ? document_size * kExpansionFactor : SIZE_MAX;
  // libxml2 measures strings in int.
  return scaled < kExpansionFloor                       ? kExpansionFloor
         : scaled < static_cast<std::size_t>(INT32_MAX) ? scaled
                                                        : static_cast<std::size_t>(INT32_MAX);
}

}  // namespace kdconf

#endif  // KDCONF_SHARED_LIMITS_H
