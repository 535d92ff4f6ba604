// The floors that bench/export_import_bench.sh holds kdconf export and
// import to, as one program doing only the unavoidable work:
//
//   backup_floor export ROOT NAME...   reads each file, digests the files
//                                      four at a time in one interleaved
//                                      MD2 pass, prints the export document
//                                      (the tool's JSON writer) piece by piece
//   backup_floor sign ROOT NAME...     signs each file once (kd_signcfg)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "json.h"
#include "kdconf.h"
#include "sign/md2.h"

namespace {

bool read_file(const std::string &path, std::string &out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = read(fd, &out[got], out.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  return got == out.size();
}

void put(kdtool::JsonWriter &w) {
  const std::string text = w.take();
  std::fwrite(text.data(), 1, text.size(), stdout);
}

int export_floor(const std::string &root, char **names, int count) {
  static const char kHex[] = "0123456789abcdef";
  kdtool::JsonWriter w;
  w.begin_object();
  w.key("format");
  w.string("kdconf-export");
  w.key("version");
  w.number(1);
  w.key("files");
  w.begin_object();
  for (int first = 0; first < count; first += kdconf::kMd2Lanes) {
    const int n = count - first < kdconf::kMd2Lanes ? count - first : kdconf::kMd2Lanes;
    std::string bytes[kdconf::kMd2Lanes];
    kdconf::Md2Input inputs[kdconf::kMd2Lanes];
    for (int i = 0; i < n; ++i) {
      if (!read_file(root + "/" + names[first + i], bytes[i])) {
        std::fprintf(stderr, "backup_floor: cannot read %s\n", names[first + i]);
        return 1;
      }
      inputs[i] = {bytes[i].data(), bytes[i].size()};
    }
    unsigned char digests[kdconf::kMd2Lanes][16];
    kdconf::md2_digest_many(inputs, static_cast<std::size_t>(n), digests);
    for (int i = 0; i < n; ++i) {
      std::string hex;
      for (unsigned char b : digests[i]) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
      }
      w.key(names[first + i]);
      w.begin_object();
      w.key("content");
      w.string(bytes[i]);
      w.key("md2");
      w.string(hex);
      w.key("state");
      w.string("valid");
      w.end_object();
    }
    if (w.size() >= (64u << 10)) put(w);
  }
  w.end_object();
  w.end_object();
  put(w);
  std::fputc('\n', stdout);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: backup_floor export|sign ROOT NAME...\n");
    return 2;
  }
  const std::string root = argv[2];
  if (std::strcmp(argv[1], "export") == 0) return export_floor(root, argv + 3, argc - 3);
  for (int i = 3; i < argc; ++i)
    if (kd_signcfg(root.c_str(), argv[i]) != 0) {
      std::fprintf(stderr, "backup_floor: cannot sign %s\n", argv[i]);
      return 1;
    }
  return 0;
}
