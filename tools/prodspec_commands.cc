// The product-specification questions of `kdconf prodspec` and the device
// identity of `kdconf identity`.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "common.h"
#include "kdconf.h"
#include "kdconf_limits.h"
#include "kdconf_text.h"

namespace kdtool {

namespace {

// ---- Arguments ---------------------------------------------------------------

struct Serial {
  int n[4];
  std::string text() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", n[0], n[1], n[2], n[3]);
    return buf;
  }
};

// Reads one number at `p` and leaves `p` on the first character after it, so that a caller can go
// on to a separator or insist on the end of the text. On failure `p` stays where it was, but `out`
// may have been overwritten.
bool parse_long(const char *&p, int base, long &out) {
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would otherwise look like a failure here.
  errno = 0;
  char *end = nullptr;
  out = std::strtol(p, &end, base);
  if (end == p || errno) return false;
  p = end;
  return true;
}

// Accepts exactly four decimal numbers joined by dots, with nothing after the last. When it
// returns false, the leading parts of `s` may already be filled, so `s` is to be used only after
// true.
bool parse_serial(const std::string &text, Serial &s) {
  const char *p = text.c_str();
  for (int i = 0; i < 4; ++i) {
    // For a text that ends early, such as 1.2.3, this reads the terminator, finds that it is no
    // dot and returns before anything beyond it is looked at.
    if (i > 0 && *p++ != '.') return false;
    // strtol itself would skip leading blanks and take a plus sign, so these are refused before
    // each part: "1. 2.3.4" and "1.+2.3.4" both fail.
    if (*p == ' ' || *p == '\t' || *p == '+') return false;
    long v;
    // Where long is wider than int, strtol accepts numbers that the cast below would cut off,
    // hence the range check in addition to the errno check in parse_long().
    if (!parse_long(p, 10, v) || v < INT_MIN || v > INT_MAX) return false;
    s.n[i] = static_cast<int>(v);
  }
  return *p == '\0';
}

// A card type in hexadecimal, with or without 0x, as the document writes it.
bool parse_type(const std::string &text, int &type) {
  const char *p = text.c_str();
  // A minus sign is refused here, unlike in parse_decimal(), because a type is an unsigned 32-bit
  // pattern and strtol would read -1 as a negative number.
  if (*p == ' ' || *p == '\t' || *p == '-' || *p == '+') return false;
  long v;
  // Base 16 makes strtol accept an optional 0x, so 1a and 0x1a both give 26. The test of `*p`
  // refuses trailing characters, as in 1ag.
  if (!parse_long(p, 16, v) || *p || v > 0xffffffffL) return false;
  // Types above 0x7fffffff become negative ints: ffffffff is stored as -1. type_text() casts back
  // to unsigned, so it prints as 0xffffffff again.
  type = static_cast<int>(static_cast<unsigned int>(v));
  return true;
}

// The whole text must be one number within the range of int. A minus sign is allowed, and leading
// zeros are dropped: 007 gives 7.
bool parse_decimal(const std::string &text, int &out) {
  const char *p = text.c_str();
  if (*p == ' ' || *p == '\t' || *p == '+') return false;
  long v;
  if (!parse_long(p, 10, v) || *p || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

// The inverse of parse_type(): 26 gives 0x1a, which that function reads back as 26. The longest
// result is 0x and eight digits, 11 bytes with the terminator.
std::string type_text(int type) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned int>(type));
  return buf;
}

// ---- Why a value is absent -------------------------------------------------

std::string prodspec_path() {
  struct stat st;
  // The override wins as soon as something exists at its path. The choice is made anew at each
  // call, so a file that appears there later takes effect at the next one.
  if (stat(kdconf::kProdspecOverridePath, &st) == 0) return kdconf::kProdspecOverridePath;
  return config_root() + "/" + kdconf::kProdspecBelowRoot;
}

// Texts of the product specification read as the library reads them: text
// and CDATA, entity references expanded, within the library's bound of one
// lookup for a document of this size.  libxml2's own functions would expand
// any number of references.
class Texts {
 public:
  // Keeps the document pointer without owning it: explain_absence() frees the document, and a
  // Texts object must not be used after that.
  Texts(xmlDocPtr doc, std::size_t doc_size)
      : doc_(doc), limit_(kdconf::expansion_limit(doc_size)) {}
  xmlDocPtr doc() const { return doc_; }

  // The text of `node`'s children into `out`; false once it passes the bound.
  bool element(xmlNodePtr node, std::string &out) const { return list(node->children, out); }

  // Attribute `name` of `node` into `out` (its declared default when the
  // element lacks it).
  enum Attribute { kAbsent, kRead, kPastBound };
  Attribute attribute(xmlNodePtr node, const char *name, std::string &out) const {
    // Cleared first, so that an absent attribute leaves an empty text and not the value of the
    // sibling read before it into the same string.
    out.clear();
    xmlAttrPtr prop = xmlHasProp(node, BAD_CAST name);
    if (!prop) return kAbsent;
    // For an attribute that only the DTD supplies, xmlHasProp() returns the declaration, cast to
    // xmlAttrPtr. The type field tells the two apart and has to be tested before `children` is
    // used as an attribute's value.
    if (prop->type == XML_ATTRIBUTE_DECL) {
      const xmlChar *def = reinterpret_cast<xmlAttributePtr>(prop)->defaultValue;
      if (def) out = reinterpret_cast<const char *>(def);
      return kRead;
    }
    return list(prop->children, out) ? kRead : kPastBound;
  }

 private:
  bool list(xmlNodePtr nodes, std::string &out) const {
    out.clear();
    // The count starts at zero for each text, so the bound applies to one element or attribute at
    // a time and does not add up over a search through many siblings.
    std::size_t spent = 0;
    bool any = false;
    return kdconf::append_expanded_text(doc_, nodes, limit_, 0, out, spent, any);
  }
  xmlDocPtr doc_;
  std::size_t limit_;
};

// The words for attribute `attr` of a `name` element that passes the bound.
std::string past_bound(const char *name, const char *attr) {
  return std::string("the ") + attr + " of a " + name +
         " element expands entity references beyond the bound of one lookup";
}

// The first child of `parent` named `name` whose attribute `attr` reads
// `value`, searched as the library's lookups search: a child without the
// attribute is passed over, and one whose attribute passes the bound ends
// the search, which then finds nothing and says so in `why`.
xmlNodePtr child_with_attr(const Texts &texts, xmlNodePtr parent, const char *name,
                           const char *attr, const std::string &value, std::string &why) {
  std::string got;
  for (xmlNodePtr c = parent->children; c; c = c->next) {
    // The child list also holds text nodes and comments, such as the line breaks between elements;
    // the comparison of names passes over them.
    if (xmlStrcmp(c->name, BAD_CAST name) != 0) continue;
    const Texts::Attribute read = texts.attribute(c, attr, got);
    // A null result therefore has two meanings, told apart by `why`: set here when the bound ended
    // the search, left untouched when no child matched. Callers pass an empty `why` and test it
    // afterwards.
    if (read == Texts::kPastBound) {
      why = past_bound(name, attr);
      return nullptr;
    }
    if (read == Texts::kRead && got == value) return c;
  }
  return nullptr;
}

// Walks a fresh parse of the document with `look`, which returns the reason
// a value is absent (or "" when it found nothing amiss).
std::string explain_absence(const std::function<std::string(const Texts &, xmlNodePtr)> &look) {
  QuietLibrary quiet;
  const std::string path = prodspec_path();
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return "the product specification " + path + " " +
           (errno == ENOENT ? std::string("does not exist")
                            : "cannot be reached: " + error_text(errno));
  // The size passed to Texts below comes from the stat() above, so that call serves both to
  // explain a missing file and to set the expansion bound.
  xmlDocPtr doc = xml_get_doc(path.c_str());
  if (!doc) return "the product specification " + path + " is not well-formed XML";
  std::string why;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  // `look` may rely on a root element that exists and is named prodspec; without this check it
  // would report a missing section for a document of another kind.
  if (!root || xmlStrcmp(root->name, BAD_CAST "prodspec") != 0)
    why = "the root element of " + path + " is not prodspec";
  else
    why = look(Texts(doc, static_cast<std::size_t>(st.st_size)), root);
  // Every node that `look` visited dies here. That is why it returns its reason as a string and
  // must not keep a node pointer.
  xmlFreeDoc(doc);
  // An empty reason means that this walk found the value after all, for example because the file
  // was replaced after the library's lookup failed. The caller still gets a sentence to print.
  if (why.empty()) why = "the product specification has no such value";
  return why;
}

// The reason the text of `node` (`what`) gives nothing: empty, or beyond
// the bound; "" when it has text.
std::string text_problem(const Texts &texts, xmlNodePtr node, const std::string &what) {
  std::string text;
  if (!texts.element(node, text))
    return what + " expands entity references beyond the bound of one lookup";
  return text.empty() ? what + " is empty" : "";
}

// The reason a value element below `parent` gives nothing.
std::string value_problem(const Texts &texts, xmlNodePtr parent, const std::string &key,
                          const std::string &where) {
  // Only the presence of the element is tested here; an element that exists but is empty, or
  // passes the bound, is reported by text_problem().
  xmlNodePtr v = xml_parse_keyword(parent, BAD_CAST key.c_str());
  if (!v) return where + " has no value \"" + key + "\"";
  return text_problem(texts, v, "\"" + key + "\" of " + where);
}

std::string series_where(const Serial &s) { return "series " + s.text(); }
std::string card_where(const Serial &s, int type) {
  return "card " + type_text(type) + " of series " + s.text();
}

// Finds the serial element (or sets `why`).
xmlNodePtr find_series(const Texts &texts, xmlNodePtr root, const Serial &s, std::string &why) {
  xmlNodePtr serinfo = xml_parse_keyword(root, BAD_CAST "serinfo");
  if (!serinfo) {
    why = "the product specification has no serinfo section";
    return nullptr;
  }
  const std::string id = s.text();
  xmlNodePtr serial = child_with_attr(texts, serinfo, "serial", "id", id, why);
  // Keeps the more exact reason when child_with_attr() stopped at the expansion bound.
  if (!serial && why.empty()) why = "the product specification has no series " + id;
  return serial;
}

xmlNodePtr find_card(const Texts &texts, xmlNodePtr root, const Serial &s, int type,
                     std::string &why) {
  xmlNodePtr serial = find_series(texts, root, s, why);
  if (!serial) return nullptr;
  std::string t;
  for (xmlNodePtr c = serial->children; c; c = c->next) {
    if (xmlStrcmp(c->name, BAD_CAST "card") != 0) continue;
    const Texts::Attribute read = texts.attribute(c, "type", t);
    if (read == Texts::kPastBound) {
      why = past_bound("card", "type") + " (" + series_where(s) + ")";
      return nullptr;
    }
    if (read == Texts::kRead && kdconf::hex_value(t.c_str()) == type) return c;
  }
  why = series_where(s) + " has no card " + type_text(type);
  return nullptr;
}

// Called once a lookup has failed: follows the path from serinfo to the serial element to the key
// and names the first step that is missing. The lambda may capture by reference because
// explain_absence() runs it before returning.
std::string explain_series_value(const Serial &s, const std::string &key) {
  return explain_absence([&](const Texts &texts, xmlNodePtr root) {
    std::string why;
    xmlNodePtr serial = find_series(texts, root, s, why);
    return serial ? value_problem(texts, serial, key, series_where(s)) : why;
  });
}

// One level deeper than explain_series_value(): the value is sought below the card and not below
// the series.
std::string explain_card_value(const Serial &s, int type, const std::string &key) {
  return explain_absence([&](const Texts &texts, xmlNodePtr root) {
    std::string why;
    xmlNodePtr card = find_card(texts, root, s, type, why);
    return card ? value_problem(texts, card, key, card_where(s, type)) : why;
  });
}

std::string explain_section_value(const std::string &section, const std::string &key) {
  return explain_absence([&](const Texts &texts, xmlNodePtr root) {
    xmlNodePtr sec = xml_parse_keyword(root, BAD_CAST section.c_str());
    if (!sec) return "the product specification has no " + section + " section";
    return value_problem(texts, sec, key, "the " + section + " section");
  });
}

// `lang` is null when the question named no language; the value is then sought directly below the
// set, otherwise below its matching lang element.
std::string explain_info_value(int id, const std::string &key, const std::string *lang) {
  // The return type is spelled out because the returns mix string literals and std::string, from
  // which the compiler cannot deduce one type.
  return explain_absence([&](const Texts &texts, xmlNodePtr root) -> std::string {
    xmlNodePtr prodinfo = xml_parse_keyword(root, BAD_CAST "prodinfo");
    if (!prodinfo) return "the product specification has no prodinfo section";
    // The id attribute is compared with the number written afresh, so the argument 007 looks for
    // the id 7.
    const std::string ids = std::to_string(id);
    std::string why;
    xmlNodePtr set = child_with_attr(texts, prodinfo, "ser0", "id", ids, why);
    const std::string where = "product-information set " + ids;
    if (!set) return why.empty() ? "the product specification has no " + where : why;
    if (!lang) return value_problem(texts, set, key, where);
    if (xmlNodePtr l = child_with_attr(texts, set, "lang", "type", *lang, why))
      return value_problem(texts, l, key, "language " + *lang + " of " + where);
    return why.empty() ? where + " has no language \"" + *lang + "\"" : why;
  });
}

std::string explain_oidtree(const std::string &id, const std::string &named_by) {
  return explain_absence([&](const Texts &texts, xmlNodePtr root) -> std::string {
    xmlNodePtr tree = xml_parse_keyword(root, BAD_CAST "oidtree");
    if (!tree) return "the product specification has no oidtree section";
    std::string why;
    xmlNodePtr e = child_with_attr(texts, tree, "oidpre", "id", id, why);
    if (!e) return why.empty() ? "the oidtree has no entry \"" + id + "\"" + named_by : why;
    return text_problem(texts, e, "the oidtree entry \"" + id + "\"");
  });
}

// Prints a heap string from the library and releases it, or reports `why()`
// (which names what is missing).
int answer(char *value, const std::function<std::string()> &why) {
  // `why` is a function and not a finished string so that the document is parsed a second time
  // only after a failure. On success nothing is explained.
  if (!value) return fail(why());
  emit(std::string(value) + "\n");
  std::free(value);
  return kOk;
}

// ---- Questions ---------------------------------------------------------------

int bad(const char *q, const std::string &what) {
  // Puts the question's name behind "prodspec", so a usage error names the full command, and
  // returns the status so that callers can return it directly.
  return usage_error(std::string("prodspec ") + q, what);
}

int q_series(const Options &, const Args &a) {
  Serial s;
  if (a.size() != 2) return bad("series", "expects SERIAL KEY");
  // The number of arguments is checked before this line; indexing `a` depends on that order.
  if (!parse_serial(a[0], s)) return bad("series", "SERIAL must be four numbers a.b.c.d");
  return answer(kdconf_series_specinfo_char(a[1].c_str(), s.n[0], s.n[1], s.n[2], s.n[3]),
                [&] { return explain_series_value(s, a[1]); });
}

// Parses SERIAL TYPE at the start of `a`.
bool card_args(const char *q, const Args &a, std::size_t count, const char *expects, Serial &s,
               int &type, int &status) {
  // `count` is the question's full number of arguments, so a[0] and a[1] exist in the branches
  // below. `status` is set only when the result is false.
  if (a.size() != count) {
    status = bad(q, std::string("expects ") + expects);
  } else if (!parse_serial(a[0], s)) {
    status = bad(q, "SERIAL must be four numbers a.b.c.d");
  } else if (!parse_type(a[1], type)) {
    status = bad(q, "TYPE must be a hexadecimal number such as 1a or 0x1a");
  } else {
    return true;
  }
  return false;
}

int q_card(const Options &, const Args &a) {
  Serial s;
  // `status` is overwritten whenever card_args() refuses the arguments; the initial value only
  // keeps it defined.
  int type = 0, status = kUsage;
  if (!card_args("card", a, 3, "SERIAL TYPE KEY", s, type, status)) return status;
  return answer(kdconf_card_specinfo_char(a[2].c_str(), s.n[0], s.n[1], s.n[2], s.n[3], type),
                [&] { return explain_card_value(s, type, a[2]); });
}

int q_descriptor(const Options &, const Args &a) {
  Serial s;
  int type = 0, status = kUsage;
  if (!card_args("descriptor", a, 2, "SERIAL TYPE", s, type, status)) return status;
  int support = 0;
  char *name = kdconf_card_descriptor(s.n[0], s.n[1], s.n[2], s.n[3], type, &support);
  // Without a name there is no line to print, so the explanation is that of the card's name value,
  // whatever the support value is.
  if (!name) return fail(explain_card_value(s, type, "name"));
  emit(std::string(name) + "\t" + (support ? "supported" : "unsupported") + "\n");
  std::free(name);
  return kOk;
}

int q_lang(const Options &, const Args &a) {
  Serial s;
  int type = 0, status = kUsage;
  if (!card_args("lang", a, 2, "SERIAL TYPE", s, type, status)) return status;
  // A card without a language still has an answer, CHINESE, as the help text says. A null is
  // therefore reported as lack of memory and the document is not searched for a reason.
  return answer(kdconf_card_lang(s.n[0], s.n[1], s.n[2], s.n[3], type),
                [] { return std::string("out of memory"); });
}

int q_oidpre(const Options &, const Args &a) {
  Serial s;
  int type = 0, status = kUsage;
  if (!card_args("oidpre", a, 2, "SERIAL TYPE", s, type, status)) return status;
  // The answer takes two steps, from the card to its oidpre value and from there to the oidtree
  // entry. The explanation repeats the first step to find out which of them failed.
  return answer(kdconf_card_oidpre(s.n[0], s.n[1], s.n[2], s.n[3], type), [&] {
    QuietLibrary quiet;
    char *id = kdconf_card_specinfo_char("oidpre", s.n[0], s.n[1], s.n[2], s.n[3], type);
    // The first step failed: the series, the card or its oidpre value is the thing to report, and
    // the oidtree does not matter yet.
    if (!id) return explain_card_value(s, type, "oidpre");
    // Copied so that the library's string can be released before the second search, which may
    // return from several places.
    std::string named = id;
    std::free(id);
    return explain_oidtree(named, " (named by " + card_where(s, type) + ")");
  });
}

int q_oidtree(const Options &, const Args &a) {
  if (a.size() != 1) return bad("oidtree", "expects ID");
  return answer(kdconf_card_oidpre_byid(a[0].c_str()), [&] { return explain_oidtree(a[0], ""); });
}

int q_info(const Options &, const Args &a) {
  int id = 0;
  if (a.size() != 2 && a.size() != 3) return bad("info", "expects ID KEY [LANG]");
  // Negative numbers pass here; whether a set with such an id exists is left to the lookup.
  if (!parse_decimal(a[0], id)) return bad("info", "ID must be a decimal number");
  const std::string &key = a[1];
  if (a.size() == 2)
    return answer(kdconf_card_prodinfo_char(id, key.c_str()),
                  [&] { return explain_info_value(id, key, nullptr); });
  const std::string &lang = a[2];
  // The library takes the language before the key, while the command line has the key first.
  return answer(kdconf_card_prodinfo_lang_char(id, lang.c_str(), key.c_str()),
                [&] { return explain_info_value(id, key, &lang); });
}

int q_global(const Options &, const Args &a) {
  if (a.size() != 1) return bad("global", "expects KEY");
  return answer(kdconf_card_global_char(a[0].c_str()),
                [&] { return explain_section_value("global", a[0]); });
}

int q_compatible(const Options &, const Args &a) {
  int id = 0, other = 0;
  if (a.size() != 2) return bad("compatible", "expects ID OTHER");
  if (!parse_decimal(a[0], id) || !parse_decimal(a[1], other))
    return bad("compatible", "ID and OTHER must be decimal numbers");
  // Only a return value of 1 counts as yes; any other one is reported as no.
  const bool yes = kdconf_card_compatible(id, other) == 1;
  emit(yes ? "yes\n" : "no\n");
  // A no is an answer and not an error, so it gives the failure status without going through
  // fail().
  return yes ? kOk : kFailed;
}

int q_find(const Options &, const Args &a) {
  if (a.size() != 1) return bad("find", "expects NAME");
  Serial s{};
  int type = 0;
  // The card's place is written into `s` and `type`, which are printed only when the call returns
  // 0.
  if (kdconf_card_idx_by_name(a[0].c_str(), &s.n[0], &s.n[1], &s.n[2], &s.n[3], &type) != 0)
    return fail(explain_absence([&](const Texts &, xmlNodePtr) {
      return "no card of the product specification is named \"" + a[0] +
             "\" (with a series id of four numbers)";
    }));
  emit(s.text() + " " + type_text(type) + "\n");
  return kOk;
}

// ---- Identity ------------------------------------------------------------------

// Reads one identity file the way the library does, to name the file that
// made a read come out short.
bool identity_file_ok(const char *path, const char *format) {
  int fd = open_regular_file(path, O_RDONLY);
  if (fd < 0) return false;
  // Zero-filled and read one byte short of its size, so the text is terminated for sscanf() even
  // when the file is longer than 31 bytes.
  char buf[32] = {0};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  unsigned int v;
  // An empty file and a failed read both fail the first test; text that does not start with a
  // number fails the second.
  return n > 0 && std::sscanf(buf, format, &v) == 1;
}

int cmd_identity(const Options &, const Args &a) {
  if (!a.empty()) return usage_error("identity", "takes no arguments");
  Serial s{};
  unsigned int product = 0;
  // The product ID decides success: without it nothing is printed on standard output. An
  // unreadable serial file only leads to the warning below.
  if (kdconf_get_my_ser_type(&s.n[0], &s.n[1], &s.n[2], &s.n[3], &product) != 0) {
    struct stat st;
    const char *path = "/proc/setmac/ProductID";
    std::string why = stat(path, &st) != 0 ? std::string(path) + ": " + error_text(errno)
                                           : std::string(path) + " holds no hexadecimal number";
    return fail("cannot read the device's product ID: " + why);
  }
  for (int k = 0; k < 4; ++k) {
    std::string path = "/proc/setmac/serial" + std::to_string(k);
    if (!identity_file_ok(path.c_str(), "%d")) {
      // Flushes what is already waiting for standard output, so that the warning appears after it
      // when both streams go to the same place.
      std::fflush(stdout);
      std::fprintf(stderr,
                   "kdconf: warning: %s is missing or holds no number; the serial id reads 0 "
                   "from there on\n",
                   path.c_str());
      // One warning is enough, as its text covers the later parts too: with serial2 missing, an id
      // that starts 1.2 is printed as 1.2.0.0. The exit status stays kOk.
      break;
    }
  }
  // The cast to int keeps all 32 bits for type_text(), which turns them back into an unsigned
  // number.
  emit(s.text() + " " + type_text(static_cast<int>(product)) + "\n");
  return kOk;
}

}  // namespace

const std::vector<Command> &prodspec_commands() {
  // Built at the first call and kept until the program ends, so callers may hold on to the
  // reference. Each row gives the name, the argument words, a short line, the long help and the
  // handler. The argument words also stand in the handler's own "expects" message, so a change of
  // arguments has to be made in both places.
  static const std::vector<Command> table = {
      {"card", "SERIAL TYPE KEY", "a card's value",
       "Prints value KEY of card TYPE in series SERIAL (name, description, oid,\n"
       "srvtype, oui, hostname, ... as the document writes them).\n",
       q_card},
      {"descriptor", "SERIAL TYPE", "a card's name and whether it is supported",
       "Prints the card's name, a tab, and \"supported\" when its support value is\n"
       "above 0, else \"unsupported\".\n",
       q_descriptor},
      {"lang", "SERIAL TYPE", "a card's language",
       "Prints CHINESE or ENGLISH: the card's lang value, CHINESE when it has none\n"
       "or another one.\n",
       q_lang},
      {"oidpre", "SERIAL TYPE", "a card's OID prefix",
       "Prints the OID prefix that the card's oidpre value names in the oidtree.\n", q_oidpre},
      {"oidtree", "ID", "the OID prefix with this id", "Prints the oidtree entry whose id is ID.\n",
       q_oidtree},
      {"series", "SERIAL KEY", "a series' value",
       "Prints value KEY of series SERIAL (projectid, ...).\n", q_series},
      {"info", "ID KEY [LANG]", "a product-information value",
       "Prints value KEY of product-information set ID (swname, mfgname,\n"
       "copyright, sysname, hostname, vendorid, ...); with LANG, the value KEY of\n"
       "that language of the set (LANG as the set's lang type attribute writes it).\n",
       q_info},
      {"global", "KEY", "a global value", "Prints value KEY of the global section.\n", q_global},
      {"compatible", "ID OTHER", "whether OTHER is compatible with ID",
       "Prints yes when OTHER is in the compatibility list of ID (without a list\n"
       "for ID, when OTHER equals ID), else no; the exit status is 0 for yes and 1\n"
       "for no, so that `if kdconf prodspec compatible ID OTHER >/dev/null` works.\n",
       q_compatible},
      {"find", "NAME", "the series and type of the card called NAME",
       "Prints \"SERIAL TYPE\" of the first card whose name is NAME, in the form\n"
       "that the card questions take.\n",
       q_find},
  };
  return table;
}

const Command &identity_command() {
  // The empty second field says that the command takes no arguments, which cmd_identity() enforces
  // itself.
  static const Command c = {
      "identity", "", "print this device's serial id and product ID",
      "Prints \"SERIAL TYPE\": the serial id from /proc/setmac/serial0..3 and the\n"
      "product ID from /proc/setmac/ProductID in hexadecimal, the form the card\n"
      "questions take:  kdconf prodspec card $(kdconf identity) name\n",
      cmd_identity};
  return c;
}

}  // namespace kdtool
