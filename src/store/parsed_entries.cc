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
#include "shared/kdconf_elements.h"
#include "shared/kdconf_limits.h"

namespace kdconf {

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
    auto add_name = [&](const std::string &text) {
      auto found = name_at.find(text);
      if (found != name_at.end()) return found->second;
      const auto at = static_cast<std::uint32_t>(pool.size());
      pool.append(text);
      pool.push_back('\0');
      name_at.emplace(text, at);
      return at;
    };
    // Offsets and indexes stay below kNotElement.
    const std::size_t room = std::min<std::size_t>(budget, kNotElement - 1);
    auto over_budget = [&] {
      return pool.size() + out->groups_.size() * sizeof(ListedGroup) +
                 out->keys_.size() * sizeof(ListedKey) +
                 (out->group_index_.size() + out->key_index_.size()) * sizeof(Match) >
             room;
    };
    auto by_name = [](const ParsedEntries &e, bool groups) {
      return [&e, groups](const Match &a, const Match &b) {
        if (a.hash != b.hash) return a.hash < b.hash;
        return groups ? std::strcmp(e.group_name(a), e.group_name(b)) < 0
                      : std::strcmp(e.key_name(a), e.key_name(b)) < 0;
      };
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
    std::unordered_set<std::string> groups_seen, keys_seen;
    std::unordered_map<std::string, std::uint32_t> group_counts, key_counts;
    for (xmlNodePtr g = root->children; g; g = g->next) {
      if (!g->name) continue;
      const char *group_name = reinterpret_cast<const char *>(g->name);
      // Reads take the first child of the name, of whatever kind.
      const bool first_group = groups_seen.insert(group_name).second;
      if (g->type == XML_ELEMENT_NODE) {
        // Listed by the name as written; a prefixed one is found by reads
        // through the parsed document, which matches its local name.
        const std::string listed = written_name(g);
        const bool prefixed = listed.size() != std::strlen(group_name);
        ListedGroup group{add_name(listed),
                          ++group_counts[listed],
                          static_cast<std::uint32_t>(out->keys_.size()),
                          0,
                          static_cast<std::uint32_t>(out->key_index_.size()),
                          0};
        key_counts.clear();
        keys_seen.clear();
        for (xmlNodePtr k = g->children; k; k = k->next) {
          if (!k->name) continue;
          const char *key_name = reinterpret_cast<const char *>(k->name);
          const bool first_key = first_group && !prefixed && keys_seen.insert(key_name).second;
          if (k->type == XML_ELEMENT_NODE) {
            const std::string listed_key = written_name(k);
            ListedKey key{add_name(listed_key), 0, 0, ++key_counts[listed_key]};
            key.value = static_cast<std::uint32_t>(pool.size());
            bool any = false;
            if (!append_list_text(doc.get(), k->children, limit, spent, pool, any)) return nullptr;
            key.value_len = static_cast<std::uint32_t>(pool.size() - key.value);
            pool.push_back('\0');
            if (first_key && listed_key.size() != std::strlen(key_name)) {
              out->key_index_.push_back({hash_of(key_name), add_name(key_name) | kNotElement});
            } else if (first_key) {
              out->key_index_.push_back(
                  {hash_of(key_name), static_cast<std::uint32_t>(out->keys_.size())});
            }
            out->keys_.push_back(key);
          } else if (first_key) {
            out->key_index_.push_back({hash_of(key_name), add_name(key_name) | kNotElement});
          }
          if (over_budget()) return nullptr;
        }
        group.key_count = static_cast<std::uint32_t>(out->keys_.size()) - group.first_key;
        if (first_group && prefixed) {
          out->group_index_.push_back({hash_of(group_name), add_name(group_name) | kNotElement});
        } else if (first_group) {
          group.match_count =
              static_cast<std::uint32_t>(out->key_index_.size()) - group.first_match;
          std::sort(out->key_index_.begin() + group.first_match, out->key_index_.end(),
                    by_name(*out, false));
          out->group_index_.push_back(
              {hash_of(group_name), static_cast<std::uint32_t>(out->groups_.size())});
        }
        out->groups_.push_back(group);
      } else if (first_group) {
        out->group_index_.push_back({hash_of(group_name), add_name(group_name) | kNotElement});
      }
      if (over_budget()) return nullptr;
    }
    std::sort(out->group_index_.begin(), out->group_index_.end(), by_name(*out, true));
    out->pool_.shrink_to_fit();
    out->groups_.shrink_to_fit();
    out->keys_.shrink_to_fit();
    out->group_index_.shrink_to_fit();
    out->key_index_.shrink_to_fit();
    out->bytes_ = sizeof(ParsedEntries) + out->pool_.capacity() +
                  out->groups_.capacity() * sizeof(ListedGroup) +
                  out->keys_.capacity() * sizeof(ListedKey) +
                  (out->group_index_.capacity() + out->key_index_.capacity()) * sizeof(Match);
    return out;
  } catch (...) {
    return nullptr;
  }
}

const char *ParsedEntries::group_name(const Match &m) const {
  return (m.at & kNotElement) ? &pool_[m.at & ~kNotElement] : &pool_[groups_[m.at].name];
}

const char *ParsedEntries::key_name(const Match &m) const {
  return (m.at & kNotElement) ? &pool_[m.at & ~kNotElement] : &pool_[keys_[m.at].name];
}

template <typename NameOf>
const ParsedEntries::Match *ParsedEntries::find_match(const std::vector<Match> &matches,
                                                      std::size_t first, std::size_t count,
                                                      const char *name, NameOf &&name_of) {
  const std::uint32_t hash = hash_of(name);
  auto begin = matches.begin() + static_cast<std::ptrdiff_t>(first);
  auto end = begin + static_cast<std::ptrdiff_t>(count);
  auto at = std::lower_bound(begin, end, hash,
                             [](const Match &m, std::uint32_t h) { return m.hash < h; });
  for (; at != end && at->hash == hash; ++at) {
    if (std::strcmp(name_of(*at), name) == 0) return &*at;
  }
  return nullptr;
}

ParsedEntries::Found ParsedEntries::find(const char *group, const char *key) const {
  Found found;
  const Match *g = find_match(group_index_, 0, group_index_.size(), group,
                              [this](const Match &m) { return group_name(m); });
  if (!g) {
    found.answer = Answer::group_missing;
    return found;
  }
  if (g->at & kNotElement) return found;
  const ListedGroup &listed = groups_[g->at];
  const Match *k = find_match(key_index_, listed.first_match, listed.match_count, key,
                              [this](const Match &m) { return key_name(m); });
  if (!k) {
    found.answer = Answer::key_missing;
    return found;
  }
  if (k->at & kNotElement) return found;
  found.answer = Answer::value;
  found.text = &pool_[keys_[k->at].value];
  return found;
}

}  // namespace kdconf
