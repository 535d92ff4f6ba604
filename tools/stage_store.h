// Staged changes (stage_commands.cc): where a user's sessions live, and the
// form of a session on disk.  A session holds, per configuration file, the
// changes staged for it in order and, for every group name they touch, the
// entries of that name as the file held them when the first of those
// changes was staged: a commit compares them with the file before it writes.
#ifndef KDCONF_TOOL_STAGE_STORE_H
#define KDCONF_TOOL_STAGE_STORE_H

#include <string>
#include <vector>

#include "common.h"
#include "edit_commands.h"
#include "entry_diff.h"

namespace kdtool {

// Every occurrence of group name `name` in the file when it was staged
// (entries in document order; none when the file had no such group).
struct StagedGroup {
  std::string name;
  Entries entries;
};

struct StagedFile {
  std::string cfg;
  std::vector<StagedGroup> base;
  std::vector<Change> changes;
};

struct Session {
  std::string root;  // the configuration root the changes are for (resolved)
  std::vector<StagedFile> files;
};

// The session used without --session.
extern const char kDefaultSession[];

// True for a session name the tool accepts: 1 to 64 letters, digits, '_',
// '-' and '.', not beginning with '.'.
bool valid_session_name(const std::string &name);

// The session in text form, and back: false with `why` for text that is
// not a whole session of this version.
std::string session_text(const Session &s);
bool parse_session(const std::string &text, Session &s, std::string &why);

// The calling user's staging directory: RUNTIME/kdconf-stage-UID, RUNTIME
// being $KDCONF_STAGE_DIR, else $XDG_RUNTIME_DIR, else /run for root and
// /tmp for other users.  It is made 0700 when missing, and used only while
// it is a directory (no link) of the effective user that no other user may
// enter.  Its sessions are files of that user, mode 0600, replaced
// atomically (written aside, flushed, renamed, the directory flushed).
// Processes of the user take turns on it: open() takes an exclusive flock
// of the directory, waiting up to the --wait time, held until destruction.
class StageDir {
 public:
  StageDir() = default;
  ~StageDir();
  StageDir(const StageDir &) = delete;
  StageDir &operator=(const StageDir &) = delete;

  // kOk; else the status after reporting why the directory is refused.
  int open(const Options &opts);
  // Session `name` into `s` (empty when there is none); kOk or the status
  // after reporting.
  int load(const std::string &name, Session &s);
  // Replaces session `name` with `s`; a session without files is removed.
  int save(const std::string &name, const Session &s);
  const std::string &path() const { return path_; }
  // Closes the directory, which ends the turn.
  void close();

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace kdtool

#endif  // KDCONF_TOOL_STAGE_STORE_H
