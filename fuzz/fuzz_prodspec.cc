// Arbitrary bytes as prodspec.xml through every lookup and the reverse
// search.
//
// The library parses the document once per process and holds it; here each
// input is parsed as the library parses the file, held under prodspec_lk in
// its place, and freed again afterwards.  The arguments of the lookups are
// taken from the document itself (serial ids, card types, set numbers,
// languages, element names, card names), so that the walks reach every level,
// plus values that match nothing.  Every heap result is freed (LeakSanitizer
// checks), and the locked and unlocked reverse searches must agree.  Every
// input runs twice, once with the document's index and once walking it
// without one: the two must give the same results.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/owners.h"
#include "foundation/xml.h"
#include "fuzz_support.h"
#include "kdconf.h"
#include "prodspec/prodspec.h"
#include "shared/kdconf_limits.h"

namespace {

constexpr size_t kMaxEach = 6;  // arguments of one kind taken per input

struct Serial {
  int a = 0, b = 0, c = 0, d = 0;
};

struct Arguments {
  std::vector<Serial> serials;
  std::vector<int> types;
  std::vector<int> sets;
  std::vector<std::string> langs;
  std::vector<std::string> names;       // element names met on the way
  std::vector<std::string> card_names;  // text of card/name
  std::vector<std::string> oid_ids;
  std::vector<int> compat_ids;
};

// The attribute's text, with the library's bound on entity expansion (a
// hostile document must not make the harness itself slow).
std::string attr(xmlNodePtr node, const char *name) {
  xmlAttrPtr prop = xmlHasProp(node, BAD_CAST name);
  if (!prop || prop->type != XML_ATTRIBUTE_NODE) return "";
  kdconf::XmlString v;
  if (!kdconf::list_text(node->doc, prop->children,
                         kdconf::expansion_limit(kdconf::prodspec_doc_size), v))
    return "";
  return v ? reinterpret_cast<const char *>(v.get()) : "";
}

template <typename T>
void add(std::vector<T> &to, T v) {
  if (to.size() < kMaxEach) to.push_back(std::move(v));
}

bool is(xmlNodePtr n, const char *name) {
  return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0;
}

void names_below(xmlNodePtr parent, Arguments &args) {
  for (xmlNodePtr n = parent->children; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE)
      add(args.names, std::string(reinterpret_cast<const char *>(n->name)));
  }
}

Arguments collect(xmlNodePtr root) {
  Arguments args;
  for (xmlNodePtr sect = root->children; sect; sect = sect->next) {
    if (is(sect, "serinfo")) {
      for (xmlNodePtr s = sect->children; s; s = s->next) {
        if (!is(s, "serial")) continue;
        Serial id;
        std::sscanf(attr(s, "id").c_str(), "%d.%d.%d.%d", &id.a, &id.b, &id.c, &id.d);
        add(args.serials, id);
        names_below(s, args);
        for (xmlNodePtr card = s->children; card; card = card->next) {
          if (!is(card, "card")) continue;
          add(args.types, kdconf::hex_value(BAD_CAST attr(card, "type").c_str()));
          names_below(card, args);
          xmlNodePtr name = xml_parse_keyword(card, BAD_CAST "name");
          kdconf::XmlString text;
          if (name)
            kdconf::node_text(name->doc, name, kdconf::expansion_limit(kdconf::prodspec_doc_size),
                              text);
          if (text) add(args.card_names, std::string(reinterpret_cast<const char *>(text.get())));
        }
      }
    } else if (is(sect, "prodinfo")) {
      for (xmlNodePtr s = sect->children; s; s = s->next) {
        if (!is(s, "ser0")) continue;
        add(args.sets, std::atoi(attr(s, "id").c_str()));
        names_below(s, args);
        for (xmlNodePtr l = s->children; l; l = l->next) {
          if (!is(l, "lang")) continue;
          add(args.langs, attr(l, "type"));
          names_below(l, args);
        }
      }
    } else if (is(sect, "oidtree")) {
      for (xmlNodePtr o = sect->children; o; o = o->next)
        if (is(o, "oidpre")) add(args.oid_ids, attr(o, "id"));
    } else if (is(sect, "compatible")) {
      for (xmlNodePtr o = sect->children; o; o = o->next)
        if (is(o, "ser1")) add(args.compat_ids, std::atoi(attr(o, "id").c_str()));
    } else if (is(sect, "global")) {
      names_below(sect, args);
    }
  }
  // Arguments that match nothing.
  args.serials.push_back(Serial{-7, 0, 0, 0});
  args.types.push_back(-1);
  args.sets.push_back(-2);
  args.names.push_back("no-such-element");
  args.card_names.push_back("");
  return args;
}

// What the lookups gave, in order: compared between the run with the
// index and the run without it.
std::vector<std::string> transcript;

void drop(char *s) {
  transcript.push_back(s ? s : "<null>");
  std::free(s);
}

void note(int v) { transcript.push_back(std::to_string(v)); }

void serial_lookups(const Arguments &args) {
  for (const Serial &s : args.serials) {
    for (const std::string &name : args.names) {
      const char *k = name.c_str();
      drop(kdconf_series_specinfo_char(k, s.a, s.b, s.c, s.d));
      note(kdconf_series_specinfo_int(k, s.a, s.b, s.c, s.d));
      for (int t : args.types) {
        drop(kdconf_card_specinfo(k, s.a, s.b, s.c, s.d, t));
        drop(kdconf_card_specinfo_char(k, s.a, s.b, s.c, s.d, t));
        note(kdconf_card_specinfo_int(k, s.a, s.b, s.c, s.d, t));
        note(kdconf_card_type_level_hex(s.a, s.b, s.c, s.d, t, k));
      }
    }
    note(kdconf_card_projectid(s.a, s.b, s.c, s.d));
    for (int t : args.types) {
      int support = -5;
      drop(kdconf_card_descriptor(s.a, s.b, s.c, s.d, t, &support));
      drop(kdconf_card_descriptor(s.a, s.b, s.c, s.d, t, nullptr));
      if (support != -5 && support != 0 && support != 1) kdfuzz::fail("support is not 0 or 1");
      note(support);
      drop(kdconf_card_serinfo_hostname(s.a, s.b, s.c, s.d, t));
      note(kdconf_card_oid(s.a, s.b, s.c, s.d, t));
      note(kdconf_card_srvtype(s.a, s.b, s.c, s.d, t));
      char *lang = kdconf_card_lang(s.a, s.b, s.c, s.d, t);
      if (!lang || (std::strcmp(lang, "CHINESE") != 0 && std::strcmp(lang, "ENGLISH") != 0))
        kdfuzz::fail("language is neither CHINESE nor ENGLISH");
      drop(lang);
      drop(kdconf_card_oidpre(s.a, s.b, s.c, s.d, t));
      note(kdconf_card_velmor_product(s.a, s.b, s.c, s.d, t));
      note(kdconf_card_oui(s.a, s.b, s.c, s.d, t));
      drop(kdconf_card_description(s.a, s.b, s.c, s.d, t));
      drop(kdconf_card_series(s.a, s.b, s.c, s.d, t));
      drop(kdconf_card_ac_domain_name(s.a, s.b, s.c, s.d, t));
    }
  }
}

void set_lookups(const Arguments &args) {
  for (int id : args.sets) {
    drop(kdconf_card_swname(id));
    drop(kdconf_card_mfgname(id));
    drop(kdconf_card_copyright(id));
    drop(kdconf_card_sysname(id));
    drop(kdconf_card_hostname(id));
    drop(kdconf_card_vendorid(id));
    for (const std::string &name : args.names) {
      drop(kdconf_card_prodinfo_char(id, name.c_str()));
      for (const std::string &lang : args.langs)
        drop(kdconf_card_prodinfo_lang_char(id, lang.c_str(), name.c_str()));
    }
  }
}

void table_lookups(const Arguments &args) {
  for (const std::string &name : args.names) {
    drop(kdconf_card_global_char(name.c_str()));
    note(kdconf_card_global_int(name.c_str()));
  }
  for (const std::string &id : args.oid_ids) drop(kdconf_card_oidpre_byid(id.c_str()));
  drop(kdconf_card_oidpre_byid("no-such-id"));
  for (int id : args.compat_ids) {
    for (int other : args.compat_ids) {
      int r = kdconf_card_compatible(id, other);
      if (r != 0 && r != 1) kdfuzz::fail("compatibility is not 0 or 1");
      note(r);
    }
    note(kdconf_card_compatible(id, id));
  }
}

void reverse_search(const Arguments &args) {
  for (const std::string &name : args.card_names) {
    int v[5] = {11, 12, 13, 14, 15};
    int w[5] = {11, 12, 13, 14, 15};
    int locked = kdconf_card_idx_by_name(name.c_str(), &v[0], &v[1], &v[2], &v[3], &v[4]);
    int unlocked = __kdconf_card_idx_by_name(name.c_str(), &w[0], &w[1], &w[2], &w[3], &w[4]);
    if (locked != unlocked || (locked == 0 && std::memcmp(v, w, sizeof v) != 0))
      kdfuzz::fail("locked and unlocked reverse searches differ");
    note(locked);
    for (int x : v) note(x);
  }
}

// Runs every lookup on `data` held as the document, with or without its
// index; the transcript of what they gave.
std::vector<std::string> run_lookups(const uint8_t *data, size_t size, bool indexed) {
  transcript.clear();
  const char *path = "/kd_cfg/prodspec/prodspec.xml";
  xmlDocPtr doc = kdconf::xml_doc_from_bytes(reinterpret_cast<const char *>(data), size, path);
  if (!doc) return transcript;
  {
    kdconf::MutexHold hold(kdconf::prodspec_lk);
    kdconf::prodspec_doc_size = size;
    kdconf::prodspec_hold(doc, indexed);
  }
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (root) {
    Arguments args = collect(root);
    serial_lookups(args);
    set_lookups(args);
    table_lookups(args);
    reverse_search(args);
  }
  {
    kdconf::MutexHold hold(kdconf::prodspec_lk);
    kdconf::prodspec_forget_for_testing();
  }
  return std::move(transcript);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // An empty root: nothing but the input is ever parsed.
  setenv("KD_CFG_ROOT", kdfuzz::scratch_dir().c_str(), 1);
  unsetenv("KDCONF_DEBUG");
  kdfuzz::quiet_libxml2();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> indexed = run_lookups(data, size, true);
  std::vector<std::string> walked = run_lookups(data, size, false);
  if (indexed != walked) kdfuzz::fail("the index and the walk give different results");
  return 0;
}
