// The record of a confirmed commit: what its files were before it.
#include "store/confirm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/files.h"
#include "foundation/owners.h"
#include "shared/kdconf_limits.h"

namespace kdconf {

namespace {

constexpr char kMagic[] = "KDCNF1\n";
// The array's size counts the closing NUL, which is not written: 8 - 1 = 7 bytes of magic.
constexpr std::size_t kMagicLen = sizeof kMagic - 1;

// Writes the low `bytes` bytes of `v`, highest first: 258 in 2 bytes becomes 01 02. Higher bytes
// are dropped, so a value must fit its width.
void put(std::string &out, std::uint64_t v, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Reads back what put() wrote. A failed read clears `ok` for good: later reads then yield 0 or an
// empty string and leave `at` where it is, so a caller may read several fields and check once.
// `at` never passes the end of `in`, which keeps the unsigned `in.size() - at` from wrapping.
struct Reader {
  const std::string &in;
  std::size_t at;
  bool ok = true;
  std::uint64_t num(int bytes) {
    std::uint64_t v = 0;
    if (in.size() - at < static_cast<std::size_t>(bytes)) ok = false;
    for (int i = 0; ok && i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(in[at++]);
    return v;
  }
  std::string text(int len_bytes) {
    const std::size_t n = static_cast<std::size_t>(num(len_bytes));
    if (!ok || in.size() - at < n) {
      ok = false;
      return std::string();
    }
    std::string s = in.substr(at, n);
    at += n;
    return s;
  }
};

// A field of -1 is stored as all ones.
std::uint64_t stored(long v) { return v < 0 ? 0xffffffffu : static_cast<std::uint64_t>(v); }
// Undoes stored(): without the test, -1 would come back as 4294967295 where long has 64 bits.
long loaded(std::uint64_t v) { return v == 0xffffffffu ? -1 : static_cast<long>(v); }

}  // namespace

// The field order and widths here must match decode_confirm(). The digest goes last and covers
// everything before it, the magic included.
std::string encode_confirm(const ConfirmRecord &r) {
  std::string out(kMagic, kMagicLen);
  put(out, static_cast<std::uint64_t>(r.deadline), 8);
  put(out, r.entries.size(), 4);
  for (const ConfirmEntry &e : r.entries) {
    put(out, e.cfgname.size(), 2);
    out += e.cfgname;
    out.push_back(e.had_old ? 1 : 0);
    put(out, stored(e.mode), 4);
    put(out, stored(e.owner), 4);
    put(out, stored(e.group), 4);
    put(out, e.old.size(), 4);
    out += e.old;
  }
  Digest sum;
  digest_bytes(out.data(), out.size(), sum);
  out.append(reinterpret_cast<const char *>(sum), kDigestSize);
  return out;
}

bool decode_confirm(const std::string &bytes, ConfirmRecord &r) {
  // The 12 bytes are the deadline (8) and the entry count (4). This minimum also keeps the
  // subtractions of kDigestSize below from wrapping.
  if (bytes.size() < kMagicLen + 12 + kDigestSize || bytes.compare(0, kMagicLen, kMagic) != 0)
    return false;
  Digest sum;
  digest_bytes(bytes.data(), bytes.size() - kDigestSize, sum);
  if (std::memcmp(sum, bytes.data() + bytes.size() - kDigestSize, kDigestSize) != 0) return false;
  const std::string body = bytes.substr(0, bytes.size() - kDigestSize);
  Reader in{body, kMagicLen};
  r.deadline = static_cast<std::int64_t>(in.num(8));
  const std::uint64_t count = in.num(4);
  r.entries.clear();
  // A count larger than the bytes can hold ends at the first entry that fails to read. `r` is
  // already altered by then, so its content counts only when true is returned.
  for (std::uint64_t i = 0; i < count && in.ok; ++i) {
    ConfirmEntry e;
    e.cfgname = in.text(2);
    e.had_old = in.num(1) != 0;
    e.mode = loaded(in.num(4));
    e.owner = loaded(in.num(4));
    e.group = loaded(in.num(4));
    e.old = in.text(4);
    // A name with a NUL inside would be cut short wherever it is used through c_str().
    in.ok = in.ok && !e.cfgname.empty() && e.cfgname.find('\0') == std::string::npos;
    r.entries.push_back(std::move(e));
  }
  // Bytes left over after the last entry also refuse the record.
  return in.ok && in.at == body.size();
}

// Returns 1 with `r` filled, 0 when there is no record, and -1 when one cannot be opened, read,
// accepted or decoded.
int read_confirm(int sigdir, ConfirmRecord &r) {
  struct stat st;
  UniqueFd fd = open_regular_at(sigdir, kConfirmName, O_RDONLY | O_NOFOLLOW, 0, &st);
  if (!fd.valid()) return errno == ENOENT ? 0 : -1;
  // Only a record this user, the superuser or the root's owner wrote is
  // carried out: another user's would write files in its name.
  if (st.st_uid != geteuid() && st.st_uid != 0) return -1;
  std::string bytes;
  if (read_whole(fd.get(), bytes, static_cast<std::size_t>(st.st_size)) != 0) return -1;
  return decode_confirm(bytes, r) ? 1 : -1;
}

int write_confirm(int sigdir, const ConfirmRecord &r) {
  const std::string bytes = encode_confirm(r);
  return replace_file_at(sigdir, kConfirmName, bytes.data(), bytes.size(), 0600, false, true);
}

// A record already gone counts as removed, and the directory is still synced, so repeating the
// call after a failed sync is meaningful.
int remove_confirm(int sigdir) {
  if (unlinkat(sigdir, kConfirmName, 0) != 0 && errno != ENOENT) return -errno;
  return fsync_descriptor(sigdir);
}

// Names are compared in their flattened form, the one `sig` carries.
bool held_by_confirmed_commit(const SignaturePaths &sig) {
  const int dir = sig.dir_if_open();
  if (dir < 0) return false;
  struct stat st;
  if (fstatat(dir, kConfirmName, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  ConfirmRecord r;
  if (read_confirm(dir, r) != 1) return false;
  for (const ConfirmEntry &e : r.entries) {
    char flat[kFlatNameSize];
    flatten_name(e.cfgname.c_str(), flat);
    if (std::strcmp(flat, sig.flat) == 0) return true;
  }
  return false;
}

}  // namespace kdconf
