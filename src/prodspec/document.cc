// The product-specification document: where prodspec.xml is found, and the
// one parsed copy that every lookup of the process shares.
#include <sys/stat.h>

#include <cstdlib>

#include "foundation/fork.h"
#include "foundation/paths.h"
#include "foundation/xml.h"
#include "kdconf.h"
#include "prodspec/index.h"
#include "prodspec/prodspec.h"

namespace kdconf {

xmlDocPtr prodspec_doc = nullptr;
std::size_t prodspec_doc_size = 0;
// protects: prodspec_doc, prodspec_doc_size and prodspec_index (the document
// held once read, and its index); held by every lookup while it walks them.
pthread_mutex_t prodspec_lk = PTHREAD_MUTEX_INITIALIZER;

namespace {
// prodspec_lk's stage of the fork handlers.
void lock_prodspec() { pthread_mutex_lock(&prodspec_lk); }
void unlock_prodspec() { pthread_mutex_unlock(&prodspec_lk); }
const ForkHandlers prodspec_fork = {lock_prodspec, unlock_prodspec, unlock_prodspec};
const ForkStageEntry prodspec_fork_stage(ForkStage::product_spec, prodspec_fork);
}  // namespace

xmlNodePtr prodspec_root(const char *label) {
  if (!prodspec_doc) {
    // Only a lookup that has to parse needs the path; once the document is
    // held, neither the override file nor KD_CFG_ROOT is looked at again.
    char path[kProdspecPathSize];
    if (__kdconf_prodspec_path(path, sizeof path, std::getenv("KD_CFG_ROOT")) != 0) {
      kdconf_err("%s: path too long\n", label);
      return nullptr;
    }
    std::size_t size = 0;
    xmlDocPtr doc = load_document(path, size);
    if (!doc) {
      kdconf_err("%s: xml_get_doc failed, prodpath %s\n", label, path);
      return nullptr;
    }
    prodspec_doc_size = size;
    prodspec_hold(doc);
  }
  xmlNodePtr root = xmlDocGetRootElement(prodspec_doc);
  if (!root) {
    kdconf_err("%s: xmlDocGetRootElement failed\n", label);
    return nullptr;
  }
  if (xmlStrcmp(root->name, BAD_CAST "prodspec") != 0) {
    kdconf_err("%s: Could not find prodspec item\n", label);
    return nullptr;
  }
  return root;
}

void prodspec_hold(xmlDocPtr doc, bool indexed) {
  delete prodspec_index;
  prodspec_index = nullptr;
  prodspec_doc = doc;
  // Without memory for the index the document is held all the same, and
  // the lookups walk it.
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (indexed && root && xmlStrcmp(root->name, BAD_CAST "prodspec") == 0)
    prodspec_index = build_prodspec_index(doc);
}

void prodspec_forget_for_testing() {
  delete prodspec_index;
  prodspec_index = nullptr;
  XmlDoc(prodspec_doc).reset();
  prodspec_doc = nullptr;
  prodspec_doc_size = 0;
}

}  // namespace kdconf

extern "C" int __kdconf_prodspec_path(char *buf, unsigned int size, const char *root) {
  if (!buf) return -1;
  struct stat st;
  // Existence alone decides: an override that is a directory or unreadable
  // still wins, and the lookup then fails on it.
  if (::stat(kdconf::kProdspecOverridePath, &st) == 0) {
    return kdconf::format_bounded(buf, size, "%s", kdconf::kProdspecOverridePath) ? 0 : -1;
  }
  return kdconf::format_bounded(buf, size, "%s/%s", root ? root : kdconf::kDefaultRoot,
                                kdconf::kProdspecBelowRoot)
             ? 0
             : -1;
}
