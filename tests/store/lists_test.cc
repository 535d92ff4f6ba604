// Repeated groups and keys as lists: edits by position compared byte for
// byte with the file they leave, reads by position, values kept as given,
// keys holding elements left alone, and the one rule by which listings,
// reads by position and edits find groups and keys (element children by
// the name as written) beside the any-node rule of kd_getcfg and kd_setcfg.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kdconf.h"
#include "support/store_root.h"

namespace {

using kdtest::read_file;
using kdtest::StoreRoot;

// A list of servers and three rules with comments between them, indented by
// two spaces.
const char kLists[] =
    "<?xml version=\"1.0\"?>\n"
    "<config>\n"
    "  <ntp>\n"
    "    <server>a.example</server>\n"
    "    <server>b.example</server>\n"
    "  </ntp>\n"
    "  <rule>\n"
    "    <port>22</port>\n"
    "  </rule>\n"
    "  <!-- web -->\n"
    "  <rule>\n"
    "    <port>80</port>\n"
    "  </rule>\n"
    "  <!-- mail -->\n"
    "  <rule>\n"
    "    <port>25</port>\n"
    "  </rule>\n"
    "  <log>\n"
    "    <level>info</level>\n"
    "  </log>\n"
    "</config>\n";

// One rule, indented by tabs.
const char kTabs[] =
    "<?xml version=\"1.0\"?>\n<config>\n\t<rule>\n\t\t<port>22</port>\n\t</rule>\n"
    "\t<log>\n\t\t<level>info</level>\n\t</log>\n</config>\n";

// A position that adds an occurrence when setting. Reads refuse it with KD_EINVAL, both for the
// group and for the key, as there is nothing yet to read.
constexpr unsigned kNew = KD_NTH_NEW;
// Stands for whichever occurrence is last when a step is applied, not when it is queued. After a
// step has added a fourth rule, it means that fourth one. For a name that does not occur it fails
// instead of making one.
constexpr unsigned kLast = KD_NTH_LAST;

// One call on the edit, written as data. The fields serve the three operations differently: a move
// uses group_nth as the source and key_nth as the target and leaves key null, and only a set has a
// value. Positions count from 1, so the 0 given as key_nth when a whole group is deleted names no
// key.
struct Step {
  char op;  // 's' set, 'd' delete, 'm' move (key_nth is the target)
  const char *group;
  unsigned group_nth;
  const char *key;  // delete: null for the whole group
  unsigned key_nth;
  const char *value;
};

// One row of the table: a starting file, the steps of a single edit, and what the commit must
// leave behind. A null result covers both a failed commit and a successful one with nothing to
// change; reason tells the two apart.
struct ListCase {
  const char *name;
  const char *doc;
  std::vector<Step> steps;
  int reason;          // of the commit: KD_OK, or why it fails
  const char *result;  // the whole file afterwards; null: as it was
};

// Lets gtest print the short name where it would otherwise dump the bytes of the struct. It is
// found through the argument's namespace, so it has to stay in the same namespace as ListCase.
void PrintTo(const ListCase &c, std::ostream *os) { *os << c.name; }

class ListTable : public ::testing::TestWithParam<ListCase> {};

// Runs one row: signs the starting file, queues the steps, commits once, and compares the outcome
// byte for byte. White space and comments count as much as values, so a change in how new elements
// are indented shows up here.
TEST_P(ListTable, CommitLeavesExactlyThisFile) {
  const ListCase &c = GetParam();
  StoreRoot root;
  root.add("a.xml", c.doc);
  // Kept so that an edit which writes nothing can be shown to leave the signature file alone too,
  // and not merely to produce another valid one.
  const std::string sig_before = read_file(root.sig("a.xml"));
  kd_edit *e = kd_edit_begin("a.xml");
  ASSERT_NE(nullptr, e);
  for (const Step &s : c.steps) {
    // The length is taken from the value only for a set; deletes and moves carry a null value,
    // which strlen must not see.
    int rc = s.op == 's'   ? kd_edit_set_at(e, s.group, s.group_nth, s.key, s.key_nth, s.value,
                                            static_cast<unsigned>(std::strlen(s.value)))
             : s.op == 'd' ? kd_edit_delete_at(e, s.group, s.group_nth, s.key, s.key_nth)
                           : kd_edit_move_group(e, s.group, s.group_nth, s.key_nth);
    // Queuing succeeds even for positions the file does not have. In
    // position_past_the_last_group_fails, rule 5 of three is accepted here and is refused only by
    // the commit.
    ASSERT_EQ(0, rc) << s.op << " " << s.group;
  }
  const int rc = kd_edit_commit(e);
  EXPECT_EQ(c.reason == KD_OK ? 0 : -1, rc);
  // Read straight after the commit, before kd_check_signcfg is called, so that the reason belongs
  // to the commit. A commit that succeeds has to report KD_OK.
  EXPECT_EQ(c.reason, kd_last_error());
  // With no result given, the file must equal the starting document. For a commit that fails at
  // its second step this also shows that the first step was not written: the server "c" queued
  // before the bad rule position must not appear.
  EXPECT_EQ(c.result ? c.result : c.doc, read_file(root.path("a.xml")));
  EXPECT_EQ(1, kd_check_signcfg(nullptr, "a.xml"));
  if (!c.result) {
    EXPECT_EQ(sig_before, read_file(root.sig("a.xml")));
  }
  // The edit stays the caller's after a commit, whether it succeeded or failed, and is released
  // here.
  kd_edit_free(e);
}

// Steps of a row apply in order, each to what the earlier ones left. In
// unindented_file_new_move_delete the ports go from 1, 2 to 1, 2, 3 by the set, to 3, 1, 2 by the
// move, and to 3, 2 by the delete. Position 1 of a missing name makes the element, but with two
// servers position 3 fails with KD_ENOKEY: adding to an existing list takes kNew.
const ListCase kListCases[] = {
    {"append_a_list_value",
     kLists,
     {{'s', "ntp", 1, "server", kNew, "c.example"}},
     KD_OK,
     "<?xml version=\"1.0\"?>\n<config>\n  <ntp>\n    <server>a.example</server>\n"
     "    <server>b.example</server>\n    <server>c.example</server>\n  </ntp>\n"
     "  <rule>\n    <port>22</port>\n  </rule>\n  <!-- web -->\n  <rule>\n    <port>80</port>\n"
     "  </rule>\n  <!-- mail -->\n  <rule>\n    <port>25</port>\n  </rule>\n  <log>\n"
     "    <level>info</level>\n  </log>\n</config>\n"},
    {"set_and_delete_list_values_by_position",
     kLists,
     {{'s', "ntp", 1, "server", 2, "B"}, {'d', "ntp", 1, "server", 1, nullptr}},
     KD_OK,
     "<?xml version=\"1.0\"?>\n<config>\n  <ntp>\n    <server>B</server>\n  </ntp>\n"
     "  <rule>\n    <port>22</port>\n  </rule>\n  <!-- web -->\n  <rule>\n    <port>80</port>\n"
     "  </rule>\n  <!-- mail -->\n  <rule>\n    <port>25</port>\n  </rule>\n  <log>\n"
     "    <level>info</level>\n  </log>\n</config>\n"},
    // The new rule goes after the last rule, not after the last group.
    {"new_occurrence_then_the_last_fills_it",
     kLists,
     {{'s', "rule", kNew, "port", 1, "443"}, {'s', "rule", kLast, "proto", 1, "tcp"}},
     KD_OK,
     "<?xml version=\"1.0\"?>\n<config>\n  <ntp>\n    <server>a.example</server>\n"
     "    <server>b.example</server>\n  </ntp>\n  <rule>\n    <port>22</port>\n  </rule>\n"
     "  <!-- web -->\n  <rule>\n    <port>80</port>\n  </rule>\n  <!-- mail -->\n  <rule>\n"
     "    <port>25</port>\n  </rule>\n  <rule>\n    <port>443</port>\n    <proto>tcp</proto>\n"
     "  </rule>\n  <log>\n    <level>info</level>\n  </log>\n</config>\n"},
    // Comments between occurrences stay where they are.
    {"delete_a_middle_occurrence",
     kLists,
     {{'d', "rule", 2, nullptr, 0, nullptr}},
     KD_OK,
     "<?xml version=\"1.0\"?>\n<config>\n  <ntp>\n    <server>a.example</server>\n"
     "    <server>b.example</server>\n  </ntp>\n  <rule>\n    <port>22</port>\n  </rule>\n"
     "  <!-- web -->\n  <!-- mail -->\n  <rule>\n    <port>25</port>\n  </rule>\n  <log>\n"
     "    <level>info</level>\n  </log>\n</config>\n"},
    {"delete_the_last",
     kLists,
     {{'d', "rule", kLast, nullptr, 0, nullptr}, {'d', "ntp", 1, "server", kLast, nullptr}},
     KD_OK,
     "<?xml version=\"1.0\"?>\n<config>\n  <ntp>\n    <server>a.example</server>\n  </ntp>\n"
     "  <rule>\n    <port>22</port>\n  </rule>\n  <!-- web -->\n  <rule>\n    <port>80</port>\n"
     "  </rule>\n  <!-- mail -->\n  <log>\n    <level>info</level>\n  </log>\n</config>\n"},
    {"move_the_last_to_the_front",
     kLists,
     {{'m', "rule", 3, nullptr, 1, nullptr}},
     KD_OK,
     "<?xml version=\"1.0\"?>\n<config>\n  <ntp>\n    <server>a.example</server>\n"
     "    <server>b.example</server>\n  </ntp>\n  <rule>\n    <port>25</port>\n  </rule>\n"
     "  <rule>\n    <port>22</port>\n  </rule>\n  <!-- web -->\n  <rule>\n    <port>80</port>\n"
     "  </rule>\n  <!-- mail -->\n  <log>\n    <level>info</level>\n  </log>\n</config>\n"},
    {"move_the_first_behind_the_last",
     kLists,
     {{'m', "rule", 1, nullptr, kLast, nullptr}},
     KD_OK,
     "<?xml version=\"1.0\"?>\n<config>\n  <ntp>\n    <server>a.example</server>\n"
     "    <server>b.example</server>\n  </ntp>\n  <!-- web -->\n  <rule>\n    <port>80</port>\n"
     "  </rule>\n  <!-- mail -->\n  <rule>\n    <port>25</port>\n  </rule>\n  <rule>\n"
     "    <port>22</port>\n  </rule>\n  <log>\n    <level>info</level>\n  </log>\n</config>\n"},
    {"insert_by_adding_and_moving_with_tabs",
     kTabs,
     {{'s', "rule", kNew, "port", 1, "443"}, {'m', "rule", kLast, nullptr, 1, nullptr}},
     KD_OK,
     "<?xml version=\"1.0\"?>\n<config>\n\t<rule>\n\t\t<port>443</port>\n\t</rule>\n"
     "\t<rule>\n\t\t<port>22</port>\n\t</rule>\n\t<log>\n\t\t<level>info</level>\n\t</log>\n"
     "</config>\n"},
    {"new_occurrences_in_an_empty_parent",
     "<?xml version=\"1.0\"?>\n<config/>\n",
     {{'s', "rule", kNew, "port", 1, "80"}, {'s', "rule", kNew, "port", 1, "81"}},
     KD_OK,
     "<?xml version=\"1.0\"?>\n<config>\n  <rule>\n    <port>80</port>\n  </rule>\n  <rule>\n"
     "    <port>81</port>\n  </rule>\n</config>\n"},
    {"first_occurrence_of_a_missing_name_is_made",
     "<?xml version=\"1.0\"?>\n<config></config>\n",
     {{'s', "rule", 1, "port", 1, "80"}},
     KD_OK,
     "<?xml version=\"1.0\"?>\n<config>\n  <rule>\n    <port>80</port>\n  </rule>\n</config>\n"},
    // Laid out by the serializer: no white space of the edit's own.
    {"unindented_file_new_move_delete",
     "<?xml version=\"1.0\"?>\n<config><rule><port>1</port></rule><rule><port>2</port></rule>"
     "<x/></config>\n",
     {{'s', "rule", kNew, "port", 1, "3"},
      {'m', "rule", 3, nullptr, 1, nullptr},
      {'d', "rule", 2, nullptr, 0, nullptr}},
     KD_OK,
     "<?xml version=\"1.0\"?>\n<config>\n  <rule>\n    <port>3</port>\n  </rule>\n  <rule>\n"
     "    <port>2</port>\n  </rule>\n  <x/>\n</config>\n"},
    {"values_are_stored_as_given",
     kTabs,
     {{'s', "rule", 1, "pass", 1, "p&amp;ss <&#65;>"}},
     KD_OK,
     "<?xml version=\"1.0\"?>\n<config>\n\t<rule>\n\t\t<port>22</port>\n"
     "\t\t<pass>p&amp;amp;ss &lt;&amp;#65;&gt;</pass>\n\t</rule>\n\t<log>\n"
     "\t\t<level>info</level>\n\t</log>\n</config>\n"},
    {"position_past_the_last_group_fails",
     kLists,
     {{'s', "ntp", 1, "server", kNew, "c"}, {'s', "rule", 5, "port", 1, "1"}},
     KD_ENOGROUP,
     nullptr},
    {"position_past_the_last_key_fails",
     kLists,
     {{'s', "ntp", 1, "server", 3, "c"}},
     KD_ENOKEY,
     nullptr},
    {"the_last_of_a_name_not_there_fails",
     kLists,
     {{'s', "route", kLast, "via", 1, "x"}},
     KD_ENOGROUP,
     nullptr},
    {"delete_past_the_last_fails",
     kLists,
     {{'d', "rule", 4, nullptr, 0, nullptr}},
     KD_ENOGROUP,
     nullptr},
    {"move_past_the_last_fails",
     kLists,
     {{'m', "rule", 1, nullptr, 4, nullptr}},
     KD_ENOGROUP,
     nullptr},
    {"move_to_the_same_place_writes_nothing",
     kLists,
     {{'m', "rule", 2, nullptr, 2, nullptr}, {'s', "ntp", 1, "server", 2, "b.example"}},
     KD_OK,
     nullptr},
    // A key holding elements is never replaced, unless the value is its text.
    {"key_holding_elements_is_not_replaced",
     "<?xml version=\"1.0\"?>\n<c>\n  <g>\n    <k>on<sub>x</sub></k>\n  </g>\n</c>\n",
     {{'s', "g", 1, "k", 1, "off"}},
     KD_EVALUE,
     nullptr},
    {"key_holding_elements_set_to_its_text_writes_nothing",
     "<?xml version=\"1.0\"?>\n<c>\n  <g>\n    <k>on<sub>x</sub></k>\n  </g>\n</c>\n",
     {{'s', "g", 1, "k", 1, "on"}},
     KD_OK,
     nullptr},
    {"key_holding_elements_deleted_and_set_anew",
     "<?xml version=\"1.0\"?>\n<c>\n  <g>\n    <k>on<sub>x</sub></k>\n  </g>\n</c>\n",
     {{'d', "g", 1, "k", 1, nullptr}, {'s', "g", 1, "k", 1, "off"}},
     KD_OK,
     "<?xml version=\"1.0\"?>\n<c>\n  <g>\n    <k>off</k>\n  </g>\n</c>\n"},
    // Equal once references are expanded: nothing to write.
    {"value_equal_to_the_expanded_text_writes_nothing",
     "<?xml version=\"1.0\"?>\n<c>\n  <g>\n    <k>a&amp;b</k>\n  </g>\n</c>\n",
     {{'s', "g", 1, "k", 1, "a&b"}},
     KD_OK,
     nullptr},
    {"prefixed_names_match_as_written",
     "<?xml version=\"1.0\"?>\n<c xmlns:p=\"urn:p\">\n  <p:g>\n    <p:k>1</p:k>\n  </p:g>\n"
     "  <g>\n    <k>2</k>\n  </g>\n</c>\n",
     {{'s', "p:g", 1, "p:k", 1, "9"}, {'s', "g", 1, "k", 1, "8"}},
     KD_OK,
     "<?xml version=\"1.0\"?>\n<c xmlns:p=\"urn:p\">\n  <p:g>\n    <p:k>9</p:k>\n  </p:g>\n"
     "  <g>\n    <k>8</k>\n  </g>\n</c>\n"},
};

// The name of a row becomes part of the test's name, so it must be unique in the table and consist
// of letters, digits and underscores, without spaces or hyphens.
INSTANTIATE_TEST_SUITE_P(Positions, ListTable, ::testing::ValuesIn(kListCases),
                         [](const ::testing::TestParamInfo<ListCase> &p) { return p.param.name; });

// ---- Reads by position --------------------------------------------------------

// kd_getcfg_at's value, or its reason of failure as "!N".
std::string read_at(const char *group, unsigned group_nth, const char *key, unsigned key_nth) {
  // Both outcomes are folded into one string so that a table can hold either. That works as long
  // as no value in these tests begins with "!".
  char *value = nullptr;
  size_t len = 0;
  if (kd_getcfg_at("a.xml", group, group_nth, key, key_nth, &value, &len) != 0)
    return "!" + std::to_string(kd_last_error());
  // Copied by length before the buffer is freed, so bytes after a zero byte inside the value would
  // not be lost. The buffer belongs to the caller and is released with free.
  std::string out(value, len);
  EXPECT_EQ('\0', value[len]);
  std::free(value);
  return out;
}

TEST(ReadAt, PositionsTheLastAndWhatIsNotThere) {
  StoreRoot root;
  root.add("a.xml", kLists);
  // The group is looked up before the key, which decides the reason: "proto" in the last rule
  // gives KD_ENOKEY, while "via" in the absent "route" gives KD_ENOGROUP. Unlike a set, a read
  // past the end or of a missing name never makes anything, and kNew is refused as an argument.
  struct {
    const char *group;
    unsigned group_nth;
    const char *key;
    unsigned key_nth;
    std::string expected;
  } cases[] = {
      {"ntp", 1, "server", 1, "a.example"},
      {"ntp", 1, "server", 2, "b.example"},
      {"ntp", kLast, "server", kLast, "b.example"},
      {"rule", 2, "port", 1, "80"},
      {"rule", kLast, "port", 1, "25"},
      {"rule", 4, "port", 1, "!" + std::to_string(KD_ENOGROUP)},
      {"ntp", 1, "server", 3, "!" + std::to_string(KD_ENOKEY)},
      {"rule", kLast, "proto", kLast, "!" + std::to_string(KD_ENOKEY)},
      {"route", kLast, "via", 1, "!" + std::to_string(KD_ENOGROUP)},
      {"rule", kNew, "port", 1, "!" + std::to_string(KD_EINVAL)},
      {"rule", 1, "port", kNew, "!" + std::to_string(KD_EINVAL)},
  };
  // Twice: read from the file, then from what the cache keeps of it.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto &c : cases)
      EXPECT_EQ(c.expected, read_at(c.group, c.group_nth, c.key, c.key_nth))
          << c.group << "[" << c.group_nth << "]." << c.key << "[" << c.key_nth << "] pass "
          << pass;
  }
  char *value = nullptr;
  // An arbitrary value that must still be there after the refused calls, just as value must still
  // be null.
  size_t len = 7;
  EXPECT_EQ(-1, kd_getcfg_at("a.xml", "ntp", 1, "server", 1, nullptr, &len));
  EXPECT_EQ(-1, kd_getcfg_at(nullptr, "ntp", 1, "server", 1, &value, &len));
  EXPECT_EQ(nullptr, value);
  EXPECT_EQ(7u, len);
}

TEST(ReadAt, GivesBackTheBytesSetWholeAndUntruncated) {
  StoreRoot root;
  root.add("a.xml", kTabs);
  // Text that would change if it were taken for markup: "&amp;" must not come back as "&", nor
  // "&#65;" as "A". The carriage return matters as well, because an XML parser turns a literal CR
  // LF into LF, so it survives only if it is written as a reference. The 100,000 further bytes
  // would show a value cut to some fixed size.
  const std::string exact = "p&amp;ss &#65; <x> \r\n" + std::string(100000, 'v');
  kd_edit *e = kd_edit_begin("a.xml");
  ASSERT_EQ(0, kd_edit_set(e, "rule", "pass", exact.c_str(), static_cast<unsigned>(exact.size())));
  // kTabs has no "pass", so the set before this one makes the first, and kNew then adds a second
  // beside it within the same edit. With position 1 this step would replace the long value.
  ASSERT_EQ(0, kd_edit_set_at(e, "rule", 1, "pass", kNew, "b", 1));
  ASSERT_EQ(0, kd_edit_commit(e));
  kd_edit_free(e);
  EXPECT_EQ(exact, read_at("rule", 1, "pass", 1));
  EXPECT_EQ("b", read_at("rule", 1, "pass", kLast));
  // The listing gives the same bytes.
  std::vector<std::string> listed;
  // The lambda captures nothing, as it has to convert to a plain function pointer; the vector
  // therefore travels through ctx.
  ASSERT_EQ(0, kd_foreachcfg(
                   "a.xml", "rule",
                   [](void *ctx, const char *, unsigned, const char *key, unsigned,
                      const char *value, size_t len) {
                     // The rule also holds "port", which is passed over. The key is tested first
                     // because a group without keys is reported with a null one, which strcmp must
                     // not be given.
                     if (key && std::strcmp(key, "pass") == 0)
                       static_cast<std::vector<std::string> *>(ctx)->emplace_back(value, len);
                     return 0;
                   },
                   &listed));
  EXPECT_EQ((std::vector<std::string>{exact, "b"}), listed);
}

// ---- One document through the two rules ------------------------------------------

// Children whose names libxml2 gives node kinds other than elements: the
// blank text ("text"), a comment ("comment"), a processing instruction (its
// target), and prefixed elements (local name "g" and "k").
const char kNodeKinds[] =
    "<?xml version=\"1.0\"?>\n"
    "<c xmlns:p=\"urn:p\">\n"
    "  <!-- note -->\n"
    "  <?cfg hint?>\n"
    "  <g>\n"
    "    <!-- inside -->\n"
    "    <text>t1</text>\n"
    "    <k>plain</k>\n"
    "  </g>\n"
    "  <p:g>\n"
    "    <p:k>prefixed</p:k>\n"
    "  </p:g>\n"
    "</c>\n";

struct Listed {
  std::vector<std::string> names;  // "group.key" as listed
};

// A callback for kd_foreachcfg that keeps names alone; ctx must point to a Listed. A group without
// keys is stored as its name and a dot, so such a call would still show up in the comparison.
int collect_names(void *ctx, const char *group, unsigned, const char *key, unsigned, const char *,
                  size_t) {
  static_cast<Listed *>(ctx)->names.push_back(std::string(group) + "." + (key ? key : ""));
  return 0;
}

// Takes the same names through three ways in: the listing, the two reads together with kd_setcfg,
// and an edit. Where the two rules part, the expected results differ: "p:g" is found by position
// under its full name, but kd_getcfg, which goes by the local name "g", reports no such group.
TEST(NodeKinds, ReadListingAndEditEachByItsRule) {
  StoreRoot root;
  root.add("a.xml", kNodeKinds);
  // The listing: elements only, by their names as written.
  Listed listed;
  ASSERT_EQ(0, kd_foreachcfg("a.xml", nullptr, collect_names, &listed));
  EXPECT_EQ((std::vector<std::string>{"g.text", "g.k", "p:g.p:k"}), listed.names);

  // For the names "text", "comment" and "cfg" used as groups both rules end in KD_ENOGROUP, though
  // nodes of those names stand directly under the root. Inside <g> they differ: kd_getcfg reads
  // "text" as the empty string, while the read by position finds the element holding "t1".
  struct Row {
    const char *group, *key;
    std::string getcfg;   // kd_getcfg: the any-node rule ("!N": failed with reason N)
    std::string read_at;  // kd_getcfg_at: the element rule
    int setcfg_reason;    // kd_setcfg's reason (KD_OK: written)
  } rows[] = {
      // The first child of <g> named "text" is the blank text before the comment.
      {"g", "text", "", "t1", KD_ENOKEY},
      {"g", "comment", "", "!" + std::to_string(KD_ENOKEY), KD_ENOKEY},
      {"text", "k", "!" + std::to_string(KD_ENOGROUP), "!" + std::to_string(KD_ENOGROUP),
       KD_ENOGROUP},
      {"comment", "k", "!" + std::to_string(KD_ENOGROUP), "!" + std::to_string(KD_ENOGROUP),
       KD_ENOGROUP},
      {"cfg", "k", "!" + std::to_string(KD_ENOGROUP), "!" + std::to_string(KD_ENOGROUP),
       KD_ENOGROUP},
      {"g", "k", "plain", "plain", KD_OK},
      {"p:g", "p:k", "!" + std::to_string(KD_ENOGROUP), "prefixed", KD_ENOGROUP},
  };
  for (const Row &r : rows) {
    char buf[64];
    // Filled so that a missing terminator would show as trailing x characters; strnlen keeps the
    // scan inside buf even then.
    std::memset(buf, 'x', sizeof buf);
    std::string got = kd_getcfg("a.xml", r.group, r.key, buf, sizeof buf) == 0
                          ? std::string(buf, strnlen(buf, sizeof buf))
                          : "!" + std::to_string(kd_last_error());
    EXPECT_EQ(r.getcfg, got) << "kd_getcfg " << r.group << "/" << r.key;
    EXPECT_EQ(r.read_at, read_at(r.group, 1, r.key, 1)) << r.group << "/" << r.key;
    const std::string before = read_file(root.path("a.xml"));
    // The one row that succeeds, g/k, sets the value it already has. The document therefore stays
    // as kNodeKinds gives it, for the rows after it and for the edit at the end.
    const int rc = kd_setcfg("a.xml", r.group, r.key, "plain", 5);
    EXPECT_EQ(r.setcfg_reason == KD_OK ? 0 : -1, rc) << "kd_setcfg " << r.group << "/" << r.key;
    EXPECT_EQ(r.setcfg_reason, kd_last_error()) << "kd_setcfg " << r.group << "/" << r.key;
    if (rc != 0) {
      // A refused kd_setcfg must leave the bytes as they were, and in particular must not add the
      // key it failed to find.
      EXPECT_EQ(before, read_file(root.path("a.xml")));
    }
  }

  // An edit sets what the listing shows, and never a node of another kind:
  // "text" and "comment" become keys of their own.
  kd_edit *e = kd_edit_begin("a.xml");
  // Changes the element <text>, not the blank text in front of it, which kd_getcfg would have
  // found first.
  ASSERT_EQ(0, kd_edit_set(e, "g", "text", "t2", 2));
  // <g> has a comment node but no element of that name, so a new key is added after <k>, and the
  // comment stays where it was.
  ASSERT_EQ(0, kd_edit_set(e, "g", "comment", "c", 1));
  ASSERT_EQ(0, kd_edit_set(e, "p:g", "p:k", "P", 1));
  ASSERT_EQ(0, kd_edit_commit(e));
  kd_edit_free(e);
  EXPECT_EQ(
      "<?xml version=\"1.0\"?>\n<c xmlns:p=\"urn:p\">\n  <!-- note -->\n  <?cfg hint?>\n"
      "  <g>\n    <!-- inside -->\n    <text>t2</text>\n    <k>plain</k>\n"
      "    <comment>c</comment>\n  </g>\n  <p:g>\n    <p:k>P</p:k>\n  </p:g>\n</c>\n",
      read_file(root.path("a.xml")));
  // The key made by the edit is now found by the same call that gave KD_ENOKEY for it in the table
  // above.
  EXPECT_EQ("c", read_at("g", 1, "comment", 1));
  EXPECT_EQ("P", read_at("p:g", 1, "p:k", 1));
}

}  // namespace
