// The groups and keys of a verified configuration document.
#include "store/parsed_entries.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_set>

#include "foundation/diagnostics.h"
#include "foundation/owners.h"
#include "foundation/xml.h"
#include "shared/kdconf_limits.h"

namespace kdconf {

namespace {

std::uint32_t hash_of(const char *s) {  // FNV-1a
  std::uint32_t h = 2166136261u;
  for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
  return h;
}

}  // namespace

std::shared_ptr<const ParsedEntries> ParsedEntries::build(const std::string &bytes,
                                                          const char *path, std::size_t budget) {
  try {
    bool raised = false;
    XmlDoc doc(xml_doc_from_bytes_noting(bytes.data(), bytes.size(), path, raised));
    if (!doc || raised) return nullptr;
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (!root) return nullptr;
    auto out = std::make_shared<ParsedEntries>();
    std::string &pool = out->pool_;
    auto add_name = [&pool](const xmlChar *name) {
      const std::size_t at = pool.size();
      pool.append(reinterpret_cast<const char *>(name));
      pool.push_back('\0');
      return at;
    };
    auto over_budget = [&] {
      return pool.size() + (out->groups_.size() + out->keys_.size()) * sizeof(Name) > budget;
    };
    // One bound for the texts of every key together, as for one read of
    // all of them: the bound of a single read, charged per key, would let
    // the entries of a small document grow to hundreds of megabytes.
    const std::size_t limit = expansion_limit(bytes.size());
    std::size_t spent = 0;
    // A text beyond the bound gives no entries; the read then parses the
    // document, which reports it.  What the texts report here is dropped.
    DiagnosticHold quiet;
    std::unordered_set<std::string> groups_seen;
    for (xmlNodePtr g = root->children; g; g = g->next) {
      if (!g->name || !groups_seen.insert(reinterpret_cast<const char *>(g->name)).second) continue;
      Name group{hash_of(reinterpret_cast<const char *>(g->name)),
                 static_cast<std::uint32_t>(add_name(g->name)),
                 static_cast<std::uint32_t>(out->keys_.size()), 0,
                 g->type == XML_ELEMENT_NODE ? kElement : kNotElement};
      if (group.kind == kElement) {
        std::unordered_set<std::string> keys_seen;
        for (xmlNodePtr k = g->children; k; k = k->next) {
          if (!k->name || !keys_seen.insert(reinterpret_cast<const char *>(k->name)).second)
            continue;
          Name key{hash_of(reinterpret_cast<const char *>(k->name)),
                   static_cast<std::uint32_t>(add_name(k->name)), 0, 0, kNotElement};
          if (k->type == XML_ELEMENT_NODE) {
            const std::size_t at = pool.size();
            bool any = false;
            if (!append_list_text(doc.get(), k->children, limit, spent, pool, any)) return nullptr;
            if (!any) {
              key.kind = kNoText;
            } else {
              // The text as a read copies it: up to its first NUL.
              pool.resize(at + std::strlen(&pool[at]));
              pool.push_back('\0');
              key.kind = kElement;
              key.first = static_cast<std::uint32_t>(at);
            }
          }
          out->keys_.push_back(key);
          if (over_budget()) return nullptr;
        }
        group.count = static_cast<std::uint32_t>(out->keys_.size() - group.first);
        auto by_name = [&pool](const Name &a, const Name &b) {
          return a.hash != b.hash ? a.hash < b.hash
                                  : std::strcmp(&pool[a.name], &pool[b.name]) < 0;
        };
        std::sort(out->keys_.begin() + group.first, out->keys_.end(), by_name);
      }
      out->groups_.push_back(group);
      if (over_budget()) return nullptr;
    }
    if (pool.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
    std::sort(out->groups_.begin(), out->groups_.end(), [&pool](const Name &a, const Name &b) {
      return a.hash != b.hash ? a.hash < b.hash : std::strcmp(&pool[a.name], &pool[b.name]) < 0;
    });
    out->pool_.shrink_to_fit();
    out->groups_.shrink_to_fit();
    out->keys_.shrink_to_fit();
    out->bytes_ = sizeof(ParsedEntries) + out->pool_.capacity() +
                  (out->groups_.capacity() + out->keys_.capacity()) * sizeof(Name);
    return out;
  } catch (...) {
    return nullptr;
  }
}

const ParsedEntries::Name *ParsedEntries::lookup(const std::vector<Name> &names,
                                                 std::size_t first, std::size_t count,
                                                 std::uint32_t hash, const char *name,
                                                 const std::string &pool) {
  auto begin = names.begin() + static_cast<std::ptrdiff_t>(first);
  auto end = begin + static_cast<std::ptrdiff_t>(count);
  auto at = std::lower_bound(begin, end, hash,
                             [](const Name &n, std::uint32_t h) { return n.hash < h; });
  for (; at != end && at->hash == hash; ++at) {
    if (std::strcmp(&pool[at->name], name) == 0) return &*at;
  }
  return nullptr;
}

ParsedEntries::Found ParsedEntries::find(const char *group, const char *key) const {
  Found found;
  const Name *g = lookup(groups_, 0, groups_.size(), hash_of(group), group, pool_);
  if (!g) {
    found.answer = Answer::group_missing;
    return found;
  }
  if (g->kind != kElement) return found;
  const Name *k = lookup(keys_, g->first, g->count, hash_of(key), key, pool_);
  if (!k) {
    found.answer = Answer::key_missing;
    return found;
  }
  if (k->kind == kElement) {
    found.answer = Answer::value;
    found.text = &pool_[k->first];
  } else if (k->kind == kNoText) {
    found.answer = Answer::value;
  }
  return found;
}

}  // namespace kdconf
