// Signatures of configuration files: the MD2 digest of a file's bytes,
// stored as 16 raw bytes in root/sig/<flattened name>.sig.
//
// A guarded write replaces a configuration file and its signature, two
// files, so it first leaves the new digest in "<signature>.pending".  A check
// that finds the signature stale but the pending digest matching the file
// accepts the file, and completes the signature when no writer can be active.
#ifndef KDCONF_SIGN_SIGNATURE_H
#define KDCONF_SIGN_SIGNATURE_H

#include <cstddef>
#include <string>

namespace kdconf {

constexpr std::size_t kDigestSize = 16;
using Digest = unsigned char[kDigestSize];

struct SignaturePaths {
  char cfg[280];     // root "/" configuration name
  char sigdir[128];  // root "/sig"
  char flat[128];    // configuration name, '/' replaced by '_'
  char sig[280];     // signature directory "/" flattened name ".sig"
  std::string pending() const { return std::string(sig) + ".pending"; }
};

// Forms the four paths for `cfgname` below `root` (null: the configuration
// root).  On a path that does not fit, reports "path too long" under `label`
// and returns false.
bool form_signature_paths(const char *root, const char *cfgname, SignaturePaths &paths,
                          const char *label);

void digest_bytes(const void *data, std::size_t len, Digest out);

// Reads the 16 digest bytes at the start of a signature file open on `fd`
// (pread: the offset is not used).  False when fewer arrive.
bool read_digest(int fd, Digest out);

// Digest of the whole file at `path`, which must open for reading and
// writing.  Returns 0, or -1 after "open failed, cfgpath".
int kd_md2cfg(const char *path, Digest out);

// Does `digest` (of the file's current bytes) match the stored signature?
// Returns 1 or 0, reporting a missing signature file under
// "kd_check_signcfg".  With `file_locked` (the caller holds the file's
// record lock, so no writer is active) a matching pending signature is
// completed and a stale one removed; otherwise a matching pending signature
// is only accepted.
int check_digest(const SignaturePaths &paths, const Digest digest, bool file_locked);

// Steps of a guarded write's re-signing.  Each returns 0, or -errno.
int write_pending_signature(const SignaturePaths &paths, const Digest digest);
int complete_signature(const SignaturePaths &paths, const Digest digest);

}  // namespace kdconf

#endif  // KDCONF_SIGN_SIGNATURE_H
