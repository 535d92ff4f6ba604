// The groups and keys of a verified configuration document.
#include "store/parsed_entries.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>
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
    // Each name once in the pool: documents repeat their key names from
    // group to group.
    std::unordered_map<std::string, std::uint32_t> name_at;
    auto add_name = [&](const xmlChar *name) {
      const char *text = reinterpret_cast<const char *>(name);
      auto found = name_at.find(text);
      if (found != name_at.end()) return found->second;
      const auto at = static_cast<std::uint32_t>(pool.size());
      pool.append(text);
      pool.push_back('\0');
      name_at.emplace(text, at);
      return at;
    };
    auto over_budget = [&] {
      return pool.size() + out->listing_.size() * sizeof(Listed) +
                 (out->groups_.size() + out->keys_.size()) * sizeof(Name) >
             std::min<std::size_t>(budget, kNoText);
    };
    // One bound for the values of the whole listing, as a listing of the
    // file holds them: the bound of a single read, charged per key, would
    // let the entries of a small document grow to hundreds of megabytes.
    const std::size_t limit = expansion_limit(bytes.size());
    std::size_t spent = 0;
    // Values beyond the bound give no entries; the read or listing then
    // parses the document, which reports it.  What the texts report here is
    // dropped.
    DiagnosticHold quiet;
    std::unordered_set<std::string> groups_seen;
    std::unordered_map<std::string, std::uint32_t> group_counts;
    std::unordered_map<std::string, std::uint32_t> key_counts;
    std::unordered_set<std::string> keys_seen;
    for (xmlNodePtr g = root->children; g; g = g->next) {
      if (!g->name) continue;
      const char *group_name = reinterpret_cast<const char *>(g->name);
      // Reads take the first child of the name, of whatever kind.
      const bool first_group = groups_seen.insert(group_name).second;
      const bool element = g->type == XML_ELEMENT_NODE;
      Name group{hash_of(group_name), 0, static_cast<std::uint32_t>(out->keys_.size()), 0,
                 element ? kElement : kNotElement};
      if (element) {
        Listed e{add_name(g->name), kNoText, kNoText, 0, ++group_counts[group_name], 0};
        group.name = e.group;
        key_counts.clear();
        keys_seen.clear();
        bool any_key = false;
        for (xmlNodePtr k = g->children; k; k = k->next) {
          if (!k->name) continue;
          const char *key_name = reinterpret_cast<const char *>(k->name);
          const bool first_key = first_group && keys_seen.insert(key_name).second;
          Name key{hash_of(key_name), 0, 0, 0, kNotElement};
          if (k->type == XML_ELEMENT_NODE) {
            any_key = true;
            e.key = key.name = add_name(k->name);
            e.key_nth = ++key_counts[key_name];
            e.value = static_cast<std::uint32_t>(pool.size());
            bool any = false;
            if (!append_list_text(doc.get(), k->children, limit, spent, pool, any)) return nullptr;
            e.value_len = static_cast<std::uint32_t>(pool.size() - e.value);
            pool.push_back('\0');
            out->listing_.push_back(e);
            key.kind = any ? kElement : kEmpty;
            key.first = e.value;
          } else if (first_key) {
            key.name = add_name(k->name);
          }
          if (first_key) out->keys_.push_back(key);
          if (over_budget()) return nullptr;
        }
        if (!any_key) {
          e.key = e.value = kNoText;
          e.value_len = e.key_nth = 0;
          out->listing_.push_back(e);
        }
      } else if (first_group) {
        group.name = add_name(g->name);
      }
      if (first_group) {
        group.count = static_cast<std::uint32_t>(out->keys_.size() - group.first);
        auto by_name = [&pool](const Name &a, const Name &b) {
          return a.hash != b.hash ? a.hash < b.hash
                                  : std::strcmp(&pool[a.name], &pool[b.name]) < 0;
        };
        std::sort(out->keys_.begin() + group.first, out->keys_.end(), by_name);
        out->groups_.push_back(group);
      }
      if (over_budget()) return nullptr;
    }
    std::sort(out->groups_.begin(), out->groups_.end(), [&pool](const Name &a, const Name &b) {
      return a.hash != b.hash ? a.hash < b.hash : std::strcmp(&pool[a.name], &pool[b.name]) < 0;
    });
    out->pool_.shrink_to_fit();
    out->listing_.shrink_to_fit();
    out->groups_.shrink_to_fit();
    out->keys_.shrink_to_fit();
    out->bytes_ = sizeof(ParsedEntries) + out->pool_.capacity() +
                  out->listing_.capacity() * sizeof(Listed) +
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
  } else if (k->kind == kEmpty) {
    found.answer = Answer::value;
  }
  return found;
}

}  // namespace kdconf
