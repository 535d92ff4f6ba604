// The scratch configuration root of a store benchmark and its 4 KB
// configuration file, written and signed.
#ifndef KDCONF_BENCH_STORE_ROOT_H
#define KDCONF_BENCH_STORE_ROOT_H

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "kdconf.h"

namespace kdbench {

// A scratch configuration root for the whole run, below $TMPDIR (or /tmp).
struct Root {
  std::string dir;
  Root() {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kdconf-bench-XXXXXX";
    dir = mkdtemp(&tmpl[0]);
    setenv("KD_CFG_ROOT", dir.c_str(), 1);
    unsetenv("KDCONF_DEBUG");
    mkdir((dir + "/sig").c_str(), 0777);
  }
};
inline Root &root() {
  static Root r;
  return r;
}

// 20 groups of 10 keys: about 4 KB.
inline std::string document() {
  std::string doc = "<config>\n";
  for (int g = 0; g < 20; ++g) {
    doc += " <g" + std::to_string(g) + ">\n";
    for (int k = 0; k < 10; ++k)
      doc += "  <k" + std::to_string(k) + ">v" + std::to_string(g * 10 + k) + "</k" +
             std::to_string(k) + ">\n";
    doc += " </g" + std::to_string(g) + ">\n";
  }
  return doc + "</config>\n";
}

// Groups of 16 keys of 40-byte values, each group about 1 KiB, up to
// `size` bytes.
inline std::string sized_document(std::size_t size) {
  std::string doc = "<config>\n";
  for (int g = 0; doc.size() + 1100 < size; ++g) {
    doc += "  <g" + std::to_string(g) + ">\n";
    for (int k = 0; k < 16; ++k) {
      std::string v = "value-" + std::to_string(g) + "-" + std::to_string(k);
      v.resize(40, 'x');
      doc += "    <k" + std::to_string(k) + ">" + v + "</k" + std::to_string(k) + ">\n";
    }
    doc += "  </g" + std::to_string(g) + ">\n";
  }
  return doc + "</config>\n";
}

// A signed configuration file of sized_document(size), made once per size
// and prefix: its name, its middle group and its size.
struct SizedFile {
  std::string name;
  std::string group;
  std::size_t size = 0;
};
inline const SizedFile &sized_file(const std::string &prefix, std::size_t size) {
  static std::map<std::pair<std::string, std::size_t>, SizedFile> files;
  SizedFile &f = files[{prefix, size}];
  if (f.name.empty()) {
    f.name = prefix + std::to_string(size) + ".xml";
    std::string doc = sized_document(size);
    std::ofstream(root().dir + "/" + f.name, std::ios::binary) << doc;
    kd_signcfg(nullptr, f.name.c_str());
    f.size = doc.size();
    std::size_t groups = 0;
    for (std::size_t at = 0; (at = doc.find("<k0>", at)) != std::string::npos; ++at) ++groups;
    f.group = "g" + std::to_string(groups / 2);
  }
  return f;
}

// Writes the document as the configuration file `name` and signs it.
inline void install(const char *name) {
  std::string path = root().dir + "/" + name;
  FILE *f = std::fopen(path.c_str(), "w");
  std::string doc = document();
  std::fwrite(doc.data(), 1, doc.size(), f);
  std::fclose(f);
  kd_signcfg(nullptr, name);
}

}  // namespace kdbench

#endif  // KDCONF_BENCH_STORE_ROOT_H
