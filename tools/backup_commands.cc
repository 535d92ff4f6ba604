// kdconf export, import and diff: the whole root as one JSON document, and
// configuration files compared entry by entry.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "backup.h"
#include "common.h"
#include "entry_diff.h"
#include "json.h"
#include "kdconf.h"
#include "kdconf_chars.h"
#include "kdconf_limits.h"

namespace kdtool {

// ---- Shared pieces -------------------------------------------------------------

void walk_root(const std::string &root, const std::string &below, RootWalk &found) {
  // Recursion passes `below` down and `root` unchanged, so recorded names stay relative: with root
  // "/r" and below "a", the directory opened is "/r/a" and a file b in it is recorded as "a/b".
  const std::string dir = below.empty() ? root : root + "/" + below;
  DIR *d = opendir(dir.c_str());
  if (!d) {
    // A directory that does not open ends this branch only, and the caller's walk goes on with its
    // next entry. For the root itself, where `below` is empty, the recorded name is "/".
    found.unreadable.push_back(below + "/");
    return;
  }
  found.dirs.push_back(below);
  // The names are collected and the directory closed before any recursion, so a deep tree holds
  // one directory stream open at a time, not one for each level.
  std::vector<std::string> entries;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // The test on `below` limits this to the top: "a/sig" is walked like any other directory.
    if (below.empty() && (n == "sig" || n == "prodspec")) continue;
    entries.push_back(n);
  }
  closedir(d);
  for (const std::string &n : entries) {
    const std::string name = below.empty() ? n : below + "/" + n;
    const std::string path = root + "/" + name;
    struct stat st;
    // lstat shows a link as a link, so the S_ISDIR test below is false for a link to a directory
    // and the walk does not enter it.
    if (lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
    // This comes before the directory test, so a directory with a temporary name is listed here
    // and not walked.
    if (is_temporary_name(n)) {
      found.temporaries.push_back(name);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      walk_root(root, name, found);
      continue;
    }
    // A link counts when it leads to a regular file.
    if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) {
      if (found.dangling_links) found.files.push_back(name);
      continue;
    }
    // For a link, the stat above has replaced `st` with what it leads to. A link to a directory
    // therefore drops out here, as do sockets, pipes and devices.
    if (S_ISREG(st.st_mode)) found.files.push_back(name);
  }
}

std::vector<std::string> configuration_files(const std::string &root,
                                             std::vector<std::string> *dirs,
                                             const std::string &below) {
  RootWalk found;
  walk_root(root, below, found);
  // Appended, not assigned: what the caller's list already holds stays in front.
  if (dirs) dirs->insert(dirs->end(), found.dirs.begin(), found.dirs.end());
  // readdir promises no order, so sorting is what makes the result the same from run to run.
  std::sort(found.files.begin(), found.files.end());
  // A member of a local object is not moved from implicitly on return; without std::move the whole
  // list would be copied.
  return std::move(found.files);
}

std::string failed_state(const std::string &root, const std::string &name) {
  const std::string path = root + "/" + name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return "absent";
  int fd = kd_opencfg(root.c_str(), name.c_str(), O_RDONLY);
  if (fd < 0) return "unreadable";
  close(fd);
  if (signature_link_refused(root)) return "linked-sig";
  if (stat(signature_path(root, name).c_str(), &st) != 0 && errno == ENOENT) return "unsigned";
  return "mismatch";
}

namespace {

bool read_fd(int fd, std::string &bytes) {
  // The string may hold bytes of an earlier read, as when read_verified goes round again.
  bytes.clear();
  return read_all(fd, bytes);
}

}  // namespace

bool read_whole_file(const std::string &path, std::string &bytes) {
  int fd = open_regular_file(path, O_RDONLY);
  if (fd < 0) return false;
  bool ok = read_fd(fd, bytes);
  // close may change errno, and callers build their message from the errno of the read.
  int err = errno;
  close(fd);
  errno = err;
  return ok;
}

bool read_config_file(const std::string &name, std::string &bytes) {
  int fd = kd_opencfg(nullptr, name.c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool ok = read_fd(fd, bytes);
  close(fd);
  return ok;
}

int read_verified(const Options &opts, const std::string &name, std::string &bytes) {
  // The check and the read must see the same file: a write replaces the
  // file under a new inode, so a name that still refers to the locked file
  // after the read means the read got what the check found signed.  The
  // bytes are read through the locked descriptor.
  for (int attempt = 0; attempt < 10; ++attempt) {
    HeldLock lock;
    int rc = lock.acquire(opts, name, false);
    if (rc != 0) return rc;
    if (kd_check_signcfg(nullptr, name.c_str()) != 1) return -1;
    if (!read_fd(lock.fd(), bytes)) return -1;
    if (lock.still_names(name)) return 0;
  }
  return -1;
}

std::string md2_hex(const std::string &bytes) {
  MD2_Context ctx;
  MD2_Init(&ctx);
  // The input goes in by pieces of at most 1048576 bytes, so each length fits the unsigned long
  // parameter whatever the size of the string. 2.5 MiB takes three updates, the last of 524288
  // bytes; empty input takes none and yields the digest of the empty message.
  const std::size_t step = 1 << 20;
  for (std::size_t at = 0; at < bytes.size(); at += step)
    MD2_Update(&ctx, reinterpret_cast<const unsigned char *>(bytes.data()) + at,
               static_cast<unsigned long>(std::min(step, bytes.size() - at)));
  return finish_md2_hex(ctx);
}

int read_config(const Options &, const std::string &name, std::string &bytes, int &reason) {
  char *data = nullptr;
  std::size_t len = 0;
  int rc = kd_readcfg(name.c_str(), &data, &len);
  // Fetched directly after the read, before another library call can put its own reason in place
  // of this one.
  reason = kd_last_error();
  if (rc != 0) return rc;
  // Copied by length, so zero bytes inside the file survive. The buffer belongs to the caller of
  // kd_readcfg and is freed here; on failure `bytes` is left as it was.
  bytes.assign(data, len);
  std::free(data);
  return 0;
}

int store_failure(const Options &opts, const std::string &what, int rc, int reason,
                  const std::string &name) {
  const int status = lock_refused(rc) ? kLocked : exit_status(reason);
  return fail(status,
              what + ": " + explain_store_failure(opts, rc, name, nullptr, nullptr, true, reason));
}

namespace {

// ---- The export document --------------------------------------------------------

constexpr const char *kFormat = "kdconf-export";
// load_document accepts exactly this number, so raising it makes it refuse the documents exported
// until then.
constexpr int kVersion = 1;

// True when `s` is UTF-8 as JSON text may carry it: no overlong forms, no
// surrogates, nothing above U+10FFFF, no sequence cut short.
bool valid_utf8(const std::string &s) {
  // The decoder sets `size` to the length of the sequence it read, and the loop advances by that.
  // An empty string passes.
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  for (std::size_t i = 0, size = 0; i < s.size(); i += size)
    if (kdconf::decode_utf8(p + i, s.size() - i, size) == kdconf::kInvalidChar) return false;
  return true;
}

// The position of a character is its six-bit value, 'A' being 0 and '/' 63. The encoder indexes
// the table and the decoder searches it, so its order must not change.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(const std::string &in) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  const auto *p = reinterpret_cast<const unsigned char *>(in.data());
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Three bytes become one 24-bit number that is cut into four six-bit indexes. "Man" is
    // 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  // One or two bytes remain, the missing ones counting as zero bits, and '=' fills the group: "Ma"
  // gives "TWE=", "M" gives "TQ==".
  if (i < in.size()) {
    unsigned v = p[i] << 16;
    if (i + 1 < in.size()) v |= p[i + 1] << 8;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict base64 (padding required, no blanks); false for anything else.
bool base64_decode(const std::string &in, std::string &out) {
  out.clear();
  // Input that is no whole number of groups is refused. Empty input passes and decodes to no
  // bytes, which an empty file needs.
  if (in.size() % 4) return false;
  auto value = [](char c) -> int {
    const char *at = std::strchr(kBase64, c);
    // strchr also finds the zero that ends the table, so without the test of `c` a zero byte would
    // count as the value 64.
    return c && at ? static_cast<int>(at - kBase64) : -1;
  };
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      // Padding is accepted only in the last two places of the last group. Elsewhere '=' reaches
      // value(), which does not know it, so "T===" is refused.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once a '=' has been seen, only another may follow: "TQ=a" stops here.
      if (pad) return false;
      v[k] = value(c);
      if (v[k] < 0) return false;
    }
    unsigned bits = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                    (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    // Each '=' takes one byte off the three. "TQ==" has the values 19, 16, 0 and 0, bits 0x4D0000,
    // and yields the single byte 'M'.
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 255);
    if (pad < 1) out += static_cast<char>(bits & 255);
  }
  return true;
}

std::string utc_time(time_t t) {
  struct tm tm;
  char text[32];
  // A time that cannot be converted gives an empty string, not an error; time 0 gives
  // "1970-01-01T00:00:00Z".
  if (!gmtime_r(&t, &tm) || !std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm)) return "";
  return text;
}

}  // namespace

// The checks every name of a document passes before anything is written:
// a relative path inside the root, no "..", "." or empty component, not in
// sig/ or prodspec/ at the top, not a temporary name, no longer than the
// library's names.  "" when it passes, else why not.
std::string name_problem(const std::string &name) {
  if (name.empty()) return "the name is empty";
  // A JSON string can carry a zero byte, but the file calls take C strings and would stop at it,
  // so the file used would not be the one named.
  if (name.find('\0') != std::string::npos) return "the name holds a zero byte";
  if (name[0] == '/') return "the name is an absolute path";
  if (name.size() > kdconf::kMaxCfgName)
    return "the name is longer than " + std::to_string(kdconf::kMaxCfgName) + " characters";
  // Goes through the components one by one. "a//b" fails on its second, and "a/" fails too,
  // because the part after the last slash is empty.
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    std::size_t slash = name.find('/', start);
    const std::string part =
        name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty()) return "the name has an empty component";
    if (part == "." || part == "..") return "the name has a \"" + part + "\" component";
    // Only the first component is compared, matching walk_root, which leaves these two out at the
    // top alone: "a/sig/x" passes.
    if (first && slash != std::string::npos && (part == "sig" || part == "prodspec"))
      return "the name is inside " + part + "/, which holds no configuration files";
    // Asked of every component, not just the last, because walk_root does not enter directories
    // with such names and would not find a file placed below one.
    if (is_temporary_name(part)) return "the name is one of the store's temporary files";
    if (slash == std::string::npos) break;
    start = slash + 1;
    first = false;
  }
  return "";
}

// Where on the device the file `name` would go: its parent directories
// must be directories (or missing) and the name itself no directory.
std::string place_problem(const std::string &root, const std::string &name) {
  // The loop tries each parent from the top, for "a/b/c" first "a" and then "a/b". stat follows
  // links, so a link to a directory will do as a parent, and a parent that does not exist yet is
  // no problem.
  struct stat st;
  for (std::size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    const std::string dir = root + "/" + name.substr(0, slash);
    if (stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return dir + " is no directory";
  }
  const std::string path = root + "/" + name;
  if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path + " is a directory";
  return "";
}

// Reads and checks a whole export document: its format, each file's digest
// against its bytes, each name, each file a document the store can hold.
// False after reporting the first fault.
namespace {

// The mode ("0640"), owner and group (numbers) an export recorded for a
// file, each optional.  False with `why` for one that is malformed.
bool file_attributes(json_object *f, ExportedFile &file, std::string &why) {
  json_object *mode = nullptr, *owner = nullptr, *group = nullptr;
  std::string text;
  if (json_member(f, "mode", mode)) {
    char *end = nullptr;
    const long m =
        json_string(mode, text) && !text.empty() ? std::strtol(text.c_str(), &end, 8) : -1;
    if (m < 0 || m > 07777 || !end || *end) {
      why = "\"mode\" is not a mode in octal (\"0640\")";
      return false;
    }
    file.mode = m;
  }
  for (auto [member, out, label] : {std::make_tuple(owner, &file.owner, "owner"),
                                    std::make_tuple(group, &file.group, "group")}) {
    if (!json_member(f, label, member)) continue;
    if (!json_is(member, json_type_int) || json_object_get_int64(member) < 0 ||
        json_object_get_int64(member) > 0xfffffffeLL) {
      why = std::string("\"") + label + "\" is not a user or group number";
      return false;
    }
    *out = static_cast<long>(json_object_get_int64(member));
  }
  return true;
}

}  // namespace

std::string digest_mismatch(const std::string &source, const std::string &name) {
  return "cannot import " + source + ": file \"" + line_quoted(name, LineForm::bare) +
         "\": its content does not match its MD2 digest";
}

namespace {

// The names of one document, checked one by one as they come: each a
// name a configuration file below `root` can have, no name the directory
// of another (the two could not be written side by side), no two names of
// one signature file, none twice.
class DocumentNames {
 public:
  explicit DocumentNames(std::string root) : root_(std::move(root)) {}
  // Whether `name` can join the names so far; else false with the name the
  // fault is told of in `named` and why in `why`.
  bool add(const std::string &name, std::string &named, std::string &why) {
    named = name;
    why = name_problem(name);
    if (why.empty()) why = place_problem(root_, name);
    if (why.empty() && !names_.insert(name).second) why = "it is named twice in the document";
    for (std::size_t slash = name.find('/'); why.empty() && slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      const std::string dir = name.substr(0, slash);
      if (names_.count(dir)) why = directory_fault(dir);
      below_.emplace(dir, name);
    }
    auto lower = below_.find(name);
    if (why.empty() && lower != below_.end()) {
      named = lower->second;
      why = directory_fault(name);
    }
    if (!why.empty()) return false;
    auto [other, fresh] = by_signature_.emplace(signature_file_name(name), name);
    if (!fresh) why = "it would share its signature file with \"" + other->second + "\"";
    return fresh;
  }

 private:
  static std::string directory_fault(const std::string &dir) {
    return "its directory \"" + line_quoted(dir, LineForm::bare) +
           "\" is another file of the document";
  }
  std::string root_;
  std::set<std::string> names_;
  std::map<std::string, std::string> below_;  // a directory of names: the first name below it
  std::map<std::string, std::string> by_signature_;
};

// Checks the member `f` of file `name` and takes it into `file`.  False
// after reporting the first fault (`head` begins each message).
bool check_file(const std::string &source, const std::string &name, json_object *f,
                bool include_invalid, DigestCheck digests, ExportedFile &file) {
  const std::string what =
      "cannot import " + source + ": file \"" + line_quoted(name, LineForm::bare) + "\": ";
  if (!json_is(f, json_type_object)) {
    fail(what + "not an object");
    return false;
  }
  file.name = name;
  json_object *content = nullptr, *encoded = nullptr, *md2 = nullptr, *state = nullptr;
  const bool text_form = json_member(f, "content", content);
  const bool binary_form = json_member(f, "content_base64", encoded);
  if (text_form == binary_form) {
    fail(what + "needs one of \"content\" and \"content_base64\"");
    return false;
  }
  std::string base64, why;
  if (text_form) {
    if (!json_string(content, file.bytes)) {
      fail(what + "\"content\" is not a string");
      return false;
    }
  } else if (!json_string(encoded, base64) || !base64_decode(base64, file.bytes)) {
    fail(what + "\"content_base64\" is not base64");
    return false;
  }
  std::string digest;
  if (!json_member(f, "md2", md2) || !json_string(md2, digest)) {
    fail(what + "has no \"md2\" digest");
    return false;
  }
  std::transform(digest.begin(), digest.end(), digest.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  if (!parse_md2_hex(digest, file.md2) ||
      (digests == DigestCheck::here && digest != md2_hex(file.bytes))) {
    fail(digest_mismatch(source, name));
    return false;
  }
  file.state = "valid";
  if (json_member(f, "state", state) && !json_string(state, file.state)) {
    fail(what + "\"state\" is not a string");
    return false;
  }
  if (file.state != "valid" && !include_invalid) {
    fail(what + "it was exported in state " + file.state +
         " (--include-invalid imports it, signing it as it is)");
    return false;
  }
  Entries entries;
  if (!document_entries(file.bytes.data(), file.bytes.size(), entries, why)) {
    // Bytes that were changed are named so, whoever checks the digest.
    if (digest != md2_hex(file.bytes)) {
      fail(digest_mismatch(source, name));
      return false;
    }
    fail(what + "not a configuration document: " + why);
    return false;
  }
  if (!file_attributes(f, file, why)) {
    fail(what + why);
    return false;
  }
  return true;
}

// JSON text read from a descriptor a piece at a time, cut into the texts
// of single values (which parse_json then reads strictly): a document of
// any length is never held whole.
class JsonPieces {
 public:
  explicit JsonPieces(int fd) : fd_(fd) {}
  int peek() { return pos_ < buf_.size() || fill() ? static_cast<unsigned char>(buf_[pos_]) : -1; }
  int get() {
    const int c = peek();
    if (c >= 0) ++pos_;
    return c;
  }
  void skip_blanks() {
    for (int c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek()) ++pos_;
  }
  // The text of the value that begins here: an object or array to its
  // bracket that closes it (strings inside taken as strings), a string to
  // its closing quote, anything else to the next delimiter.  False when
  // the text ends first.
  bool value(std::string &out) {
    out.clear();
    int c = peek();
    bool in_string = false, escaped = false;
    int depth = 0;
    if (c == '{' || c == '[' || c == '"') {
      while ((c = get()) >= 0) {
        out += static_cast<char>(c);
        if (in_string) {
          if (escaped) {
            escaped = false;
          } else if (c == '\\') {
            escaped = true;
          } else if (c == '"') {
            in_string = false;
            if (depth == 0) return true;
          }
        } else if (c == '"') {
          in_string = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return true;
        }
      }
      return false;
    }
    for (; c > 0 && !std::strchr(",:]} \t\r\n", c); c = peek()) out += static_cast<char>(get());
    return !out.empty();
  }
  std::size_t offset() const { return base_ + pos_; }
  int error() const { return error_; }

 private:
  bool fill() {
    if (eof_) return false;
    base_ += buf_.size();
    buf_.resize(64 << 10);
    ssize_t n;
    do n = read(fd_, &buf_[0], buf_.size());
    while (n < 0 && errno == EINTR);
    pos_ = 0;
    buf_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n <= 0) {
      eof_ = true;
      error_ = n < 0 ? errno : 0;
    }
    return n > 0;
  }
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0, base_ = 0;
  bool eof_ = false;
  int error_ = 0;
};

}  // namespace

bool stream_document(const std::string &source, int fd, bool include_invalid, DigestCheck digests,
                     const std::function<bool(ExportedFile &)> &take) {
  const std::string head = "cannot import " + source + ": ";
  JsonPieces in(fd);
  std::string piece, why;
  auto broken = [&](const std::string &what) {
    if (in.error()) {
      fail(head + error_text(in.error()));
    } else {
      fail(head + "it is not JSON: " + what + " at byte " + std::to_string(in.offset()));
    }
    return false;
  };
  // A member name: a JSON string.
  auto name_of = [&](std::string &name) {
    in.skip_blanks();
    Json v;
    return in.peek() == '"' && in.value(piece) && parse_json(piece, v, why) &&
           json_string(v.get(), name);
  };
  // The colon after a member name.
  auto colon = [&] {
    in.skip_blanks();
    const bool ok = in.get() == ':';
    in.skip_blanks();
    return ok;
  };
  // After a member: 1 for another, 0 at the end of the object, -1 for
  // anything else.
  auto more = [&] {
    in.skip_blanks();
    const int c = in.get();
    return c == ',' ? 1 : c == '}' ? 0 : -1;
  };
  in.skip_blanks();
  if (in.peek() != '{') {
    // No object: whatever it is, it is no export.
    std::string text;
    for (int c = in.get(); c >= 0; c = in.get()) text += static_cast<char>(c);
    Json doc;
    if (in.error()) return broken("");
    if (!parse_json(text, doc, why)) return fail(head + "it is not JSON: " + why), false;
    fail(head + "it is not a kdconf export (no \"format\": \"" + kFormat + "\")");
    return false;
  }
  in.get();
  bool format_ok = false, version_ok = false, files_seen = false;
  DocumentNames names(config_root());
  in.skip_blanks();
  int next = in.peek() == '}' ? (in.get(), 0) : 1;
  while (next == 1) {
    std::string key;
    if (!name_of(key)) return broken("a member name expected");
    if (!colon()) return broken("':' expected");
    if (key == "files" && in.peek() == '{' && !files_seen) {
      files_seen = true;
      in.get();
      in.skip_blanks();
      int file_next = in.peek() == '}' ? (in.get(), 0) : 1;
      while (file_next == 1) {
        std::string name, named;
        if (!name_of(name)) return broken("a file name expected");
        if (!colon()) return broken("':' expected");
        if (!in.value(piece)) return broken("the text ends");
        Json f;
        if (!parse_json(piece, f, why)) return broken(why);
        if (!names.add(name, named, why)) {
          fail(head + "file \"" + line_quoted(named, LineForm::bare) + "\": " + why);
          return false;
        }
        ExportedFile file;
        if (!check_file(source, name, f.get(), include_invalid, digests, file)) return false;
        f.reset();
        if (!take(file)) return false;
        file_next = more();
      }
      if (file_next < 0) return broken("',' or '}' expected");
    } else {
      if (!in.value(piece)) return broken("the text ends");
      Json v;
      if (!parse_json(piece, v, why)) return broken(why);
      std::string text;
      if (key == "format") format_ok = json_string(v.get(), text) && text == kFormat;
      if (key == "version")
        version_ok = json_is(v.get(), json_type_int) && json_object_get_int64(v.get()) == kVersion;
      if (key == "files") {
        fail(head + (files_seen ? "it has two \"files\" members" : "it has no \"files\" object"));
        return false;
      }
    }
    next = more();
  }
  if (next < 0) return broken("',' or '}' expected");
  in.skip_blanks();
  if (in.peek() >= 0 || in.error()) return broken("text after the document");
  if (!format_ok) {
    fail(head + "it is not a kdconf export (no \"format\": \"" + kFormat + "\")");
    return false;
  }
  if (!version_ok) {
    fail(head + "its version is not " + std::to_string(kVersion));
    return false;
  }
  if (!files_seen) {
    fail(head + "it has no \"files\" object");
    return false;
  }
  return true;
}

bool load_document(const std::string &source, const std::string &text, bool include_invalid,
                   std::vector<ExportedFile> &files, DigestCheck digests) {
  const std::string head = "cannot import " + source + ": ";
  Json doc;
  std::string why;
  if (!parse_json(text, doc, why)) {
    fail(head + "it is not JSON: " + why);
    return false;
  }
  json_object *format = nullptr, *version = nullptr, *all = nullptr;
  std::string format_text;
  if (!json_is(doc.get(), json_type_object) || !json_member(doc.get(), "format", format) ||
      !json_string(format, format_text) || format_text != kFormat) {
    fail(head + "it is not a kdconf export (no \"format\": \"" + kFormat + "\")");
    return false;
  }
  if (!json_member(doc.get(), "version", version) || !json_is(version, json_type_int) ||
      json_object_get_int64(version) != kVersion) {
    fail(head + "its version is not " + std::to_string(kVersion));
    return false;
  }
  if (!json_member(doc.get(), "files", all) || !json_is(all, json_type_object)) {
    fail(head + "it has no \"files\" object");
    return false;
  }
  std::set<std::string> sorted;
  {
    json_object_object_foreach(all, member_name, member) {
      static_cast<void>(member);
      sorted.insert(member_name);
    }
  }
  // In the order of the names, whatever the order of the text: a name's
  // directories come before it.
  DocumentNames names(config_root());
  for (const std::string &name : sorted) {
    json_object *f = nullptr;
    json_member(all, name.c_str(), f);
    std::string named;
    if (!names.add(name, named, why)) {
      fail(head + "file \"" + line_quoted(named, LineForm::bare) + "\": " + why);
      return false;
    }
    ExportedFile file;
    if (!check_file(source, name, f, include_invalid, digests, file)) return false;
    files.push_back(std::move(file));
  }
  return true;
}

bool read_source(const std::string &source, std::string &text) {
  if (source == "-") return read_all_stdin(text);
  // A plain open, unlike read_whole_file, so that the source may also be something like a pipe.
  // O_NOCTTY keeps a terminal given as the source from becoming the controlling one.
  int fd = open(source.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = read_fd(fd, text);
  int err = errno;
  close(fd);
  errno = err;
  return ok;
}

// ---- export ------------------------------------------------------------------

namespace {

// The 32 hexadecimal digits of the 16 bytes of signature file `path`; false
// when it holds anything else.
bool signature_hex(const std::string &path, std::string &hex) {
  std::string bytes;
  if (!read_whole_file(path, bytes) || bytes.size() != 16) return false;
  static const char kHex[] = "0123456789abcdef";
  hex.clear();
  for (unsigned char b : bytes) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return true;
}

constexpr std::size_t kLanes = kdconf::kMd2Lanes;

// The status of configuration file `name`, found as the library finds it.
bool config_status(const std::string &name, struct stat &st) {
  int fd = kd_opencfg(nullptr, name.c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool ok = fstat(fd, &st) == 0;
  close(fd);
  return ok;
}

// What export writes of one file.
struct ExportRead {
  std::string bytes, md2, state = "valid";
  time_t modified = 0;
  bool has_modified = false;  // and the mode, owner and group below
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  void status_from(const struct stat &st) {
    modified = st.st_mtime;
    mode = st.st_mode & 07777;
    owner = st.st_uid;
    group = st.st_gid;
    has_modified = true;
  }
};

// Reads files four at a time, each digested once.  Each is locked (shared,
// through a descriptor of the tool's) before kd_check_signcfg_many digests
// the four in one interleaved pass, and stays locked until its bytes (from
// the locked descriptor) and its signature are read: no write can come
// between, so a file that matched has the signature's 16 bytes as the
// digest of its bytes.  A file that did not go so (it did not match, a lock
// was refused, a classic lock that the library's closes end) is left to
// the one guarded read of kd_readcfg, which says why.
class ExportReader {
 public:
  ExportReader(const Options &opts, const std::vector<std::string> &names)
      : opts_(opts), names_(names), root_(config_root()) {}

  // Reads file `i` (in order: the next four are checked together); kOk, or
  // the status after reporting why it cannot be exported.
  int read(std::size_t i, ExportRead &out) {
    if (i % kLanes == 0) check_from(i);
    Slot &slot = slots_[i % kLanes];
    out = ExportRead();
    struct stat st;
    const bool fast = slot.matched && read_all(slot.lock.fd(), out.bytes) &&
                      fstat(slot.lock.fd(), &st) == 0 &&
                      signature_hex(signature_path(root_, names_[i]), out.md2) &&
                      slot.lock.still_names(names_[i]);
    slot.lock.release();
    slot.matched = false;
    if (fast) {
      out.status_from(st);
      return kOk;
    }
    return read_slowly(names_[i], out);
  }

 private:
  struct Slot {
    HeldLock lock;
    bool matched = false;
  };

  void check_from(std::size_t first) {
    const char *batch[kLanes];
    std::size_t slot_of[kLanes];
    unsigned int n = 0;
    for (std::size_t k = 0; k < kLanes && first + k < names_.size(); ++k) {
      Slot &slot = slots_[k];
      slot.lock.release();
      slot.matched = false;
      const std::string &name = names_[first + k];
      if (slot.lock.acquire(opts_, name, false) != 0 || slot.lock.classic()) continue;
      batch[n] = name.c_str();
      slot_of[n++] = k;
    }
    int results[kLanes] = {};
    if (n) kd_check_signcfg_many(nullptr, batch, n, results);
    for (unsigned int j = 0; j < n; ++j) slots_[slot_of[j]].matched = results[j] == 1;
  }

  int read_slowly(const std::string &name, ExportRead &out) {
    int reason = KD_OK;
    int rc = read_config(opts_, name, out.bytes, reason);
    if (rc == 0) {
      out.md2 = md2_hex(out.bytes);
    } else {
      out.state = failed_state(root_, name);
      if (!opts_.include_invalid || lock_refused(rc) || out.state == "absent" ||
          !read_config_file(name, out.bytes))
        return store_failure(opts_, "cannot export " + name, rc, reason, name);
      out.md2 = md2_hex(out.bytes);
    }
    struct stat st;
    if (config_status(name, st)) out.status_from(st);
    return kOk;
  }

  const Options &opts_;
  const std::vector<std::string> &names_;
  const std::string root_;
  Slot slots_[kLanes];
};

// Printed pieces of a long export: the document goes out as it grows.
constexpr std::size_t kExportPiece = 64u << 10;

}  // namespace

int cmd_export(const Options &opts, const Args &a) {
  const std::string root = config_root();
  struct stat st;
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("cannot export " + root + ": no such directory");
  std::vector<std::string> names = a;
  if (names.empty()) names = configuration_files(root);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  // One file at a time in memory.  A file that cannot be exported stops
  // the printing: the document is never finished, so what a long export
  // printed before it is no document import takes.  The other files are
  // still read, to report every one that fails.
  JsonWriter doc;
  doc.begin_object();
  doc.key("format");
  doc.string(kFormat);
  doc.key("version");
  doc.number(kVersion);
  doc.key("exported");
  doc.string(utc_time(std::time(nullptr)));
  doc.key("files");
  doc.begin_object();
  int status = kOk;
  ExportReader reader(opts, names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    ExportRead file;
    if (int s = reader.read(i, file)) {
      if (status == kOk) status = s;
      continue;
    }
    // What import would refuse is no backup: a file that is not a
    // well-formed document fails the export unless it is asked for.
    Entries entries;
    std::string why;
    if (!document_entries(file.bytes.data(), file.bytes.size(), entries, why)) {
      if (file.state == "valid") file.state = "malformed";
      if (!opts.include_invalid) {
        int s = fail(kBadSignature, "cannot export " + line_quoted(names[i], LineForm::bare) +
                                        ": it is not a well-formed document (" + why +
                                        "); --include-invalid exports it as malformed");
        if (status == kOk) status = s;
        continue;
      }
    }
    if (status != kOk) continue;
    doc.key(names[i]);
    doc.begin_object();
    if (valid_utf8(file.bytes)) {
      doc.key("content");
      doc.string(file.bytes);
    } else {
      doc.key("content_base64");
      doc.string(base64_encode(file.bytes));
    }
    doc.key("md2");
    doc.string(file.md2);
    doc.key("state");
    doc.string(file.state);
    if (file.has_modified) {
      doc.key("modified");
      doc.string(utc_time(file.modified));
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(file.mode));
      doc.key("mode");
      doc.string(mode);
      doc.key("owner");
      doc.number(static_cast<long long>(file.owner));
      doc.key("group");
      doc.number(static_cast<long long>(file.group));
    }
    doc.end_object();
    if (!doc.ok()) return fail("cannot export " + names[i] + ": its name is not UTF-8");
    if (doc.size() >= kExportPiece) emit(doc.take());
  }
  if (status != kOk) return status;  // a backup never silently leaves a file out
  doc.end_object();
  doc.end_object();
  emit(doc.take() + "\n");
  return kOk;
}

// ---- diff --------------------------------------------------------------------

int verified_entries(const Options &opts, const std::string &name, Entries &entries) {
  std::string bytes, why;
  int reason = KD_OK;
  int rc = read_config(opts, name, bytes, reason);
  if (rc != 0) return store_failure(opts, "cannot compare " + name, rc, reason, name);
  // A matching signature says nothing about the syntax, so a verified file can still fail here.
  if (!document_entries(bytes.data(), bytes.size(), entries, why))
    return fail("cannot compare " + name + ": " + why);
  return kOk;
}

int cmd_diff(const Options &opts, const Args &a) {
  if (opts.export_file.empty()) {
    if (a.size() != 2) return usage_error("diff", "expects CFG OTHER (or --export FILE [CFG...])");
    Entries one, other;
    if (int s = verified_entries(opts, a[0], one)) return s;
    if (int s = verified_entries(opts, a[1], other)) return s;
    const std::string text = diff_text(one, other);
    emit(text);
    return text.empty() ? kOk : kFailed;
  }
  // The device against an export: '-' the device, '+' the export.
  const std::string shown = opts.export_file == "-" ? "standard input" : opts.export_file;
  std::string text;
  if (!read_source(opts.export_file, text))
    return fail("cannot compare with " + shown + ": " + error_text(errno));
  std::vector<ExportedFile> files;
  if (!load_document(shown, text, true, files)) return kFailed;
  const std::set<std::string> only(a.begin(), a.end());
  std::map<std::string, const ExportedFile *> exported;
  for (const ExportedFile &f : files)
    if (only.empty() || only.count(f.name)) exported[f.name] = &f;
  std::set<std::string> names;
  for (const auto &[name, f] : exported) names.insert(name);
  for (const std::string &name : configuration_files(config_root()))
    if (only.empty() || only.count(name)) names.insert(name);
  for (const std::string &name : only) names.insert(name);

  bool differ = false;
  for (const std::string &name : names) {
    auto it = exported.find(name);
    const bool on_device = failed_state(config_root(), name) != "absent";
    if (it == exported.end()) {
      if (on_device) {
        emit("extra\t" + line_quoted(name, LineForm::bare) + "\n");
        differ = true;
      }
      continue;
    }
    if (!on_device) {
      emit("absent\t" + line_quoted(name, LineForm::bare) + "\n");
      differ = true;
      continue;
    }
    Entries device, backup;
    if (int s = verified_entries(opts, name, device)) return s;
    std::string why;
    document_entries(it->second->bytes.data(), it->second->bytes.size(), backup, why);
    const std::string lines = diff_text(device, backup);
    if (lines.empty()) continue;
    emit("differs\t" + line_quoted(name, LineForm::bare) + "\n" + lines);
    differ = true;
  }
  return differ ? kFailed : kOk;
}

const Command &export_command() {
  static const Command c = {
      "export",
      "[CFG...]",
      "write the configuration files as one JSON document",
      "Writes every configuration file below the root (or the files CFG...) to\n"
      "standard output as one JSON document, each with its exact bytes, its MD2\n"
      "digest and its state, each read under its lock while it matches its\n"
      "signature:\n\n"
      "  {\"format\": \"kdconf-export\", \"version\": 1, \"exported\": TIME,\n"
      "   \"files\": {\"NAME\": {\"content\": TEXT, \"md2\": HEX, \"state\": \"valid\",\n"
      "                       \"modified\": TIME}, ...}}\n\n"
      "A file whose bytes are not UTF-8 has \"content_base64\" instead of \"content\".\n"
      "The document is printed as it is read, one file at a time.  A file that\n"
      "does not verify is an error (exit status 4) and the document is never\n"
      "finished: nothing of a short one is printed, and a long one printed in\n"
      "part is no JSON that import takes.\n\n"
      "  --include-invalid  export it all the same, with its state (mismatch,\n"
      "                     unsigned, ...)\n",
      cmd_export,
      kExportOptions};
  return c;
}

const Command &diff_command() {
  // The help promises the signs and exit statuses that cmd_diff produces, so a change to either
  // has to be made in both places.
  static const Command c = {
      "diff",
      "CFG OTHER | --export FILE [CFG...]",
      "compare configuration files entry by entry",
      "Compares configuration files CFG and OTHER entry by entry and prints how\n"
      "OTHER differs, one line per entry: -GROUP.KEY='value' for what only CFG\n"
      "holds (or its value there), +GROUP.KEY='value' for what OTHER holds\n"
      "instead.  A repeated element is GROUP[N] or KEY[N] from the second on; a\n"
      "group without keys is GROUP alone.  Comments and layout do not count.\n\n"
      "  --export FILE  compare the files below the root (or CFG...) with those\n"
      "                 of an export: for each file that differs, differs<TAB>NAME\n"
      "                 and its entries (- the device, + the export); absent<TAB>NAME\n"
      "                 for a file only the export holds, extra<TAB>NAME for one\n"
      "                 only the device holds\n\n"
      "Exit status 0 when they hold the same entries, 1 when not.\n",
      cmd_diff,
      kDiffOptions};
  return c;
}

const Command &watch_command() {
  static const Command c = {
      "watch",
      "[CFG...]",
      "report each completed change of configuration files",
      "Watches the configuration files CFG... (or every one below the root, new\n"
      "and removed ones included) and prints one line NAME for each completed\n"
      "change: once the file verifies against its new signature, never for a\n"
      "write in progress or one that failed.  A file is looked at no more than\n"
      "once per 100 ms, so a burst of writes is reported a few times and last\n"
      "with its final state.  A file that another process keeps locked is looked\n"
      "at again later, never waited for.  A file that changes without a matching\n"
      "signature is reported as STATE<TAB>NAME (mismatch, unsigned, linked-sig,\n"
      "unreadable) once it has stayed so for 100 ms.  When events are lost or\n"
      "inotify has no watch left for a directory, it says so on standard error\n"
      "and looks at the files again.  SIGINT and SIGTERM end it with exit status 0.\n\n"
      "  --entries   after NAME, the changed entries as diff prints them\n"
      "  --json      one JSON object per line: {\"name\", \"event\" (created,\n"
      "              changed, removed, or the state), \"state\", \"md2\"; with\n"
      "              --entries \"entries\": [{\"change\", \"entry\", \"value\"}]}\n"
      "  --exec CMD  run /bin/sh -c CMD after each report, one at a time, with\n"
      "              KDCONF_FILE the name and KDCONF_EVENT the event\n"
      "  --once      stop after the first report (and its command)\n",
      cmd_watch,
      kWatchOptions | kJsonOption};
  return c;
}

}  // namespace kdtool
