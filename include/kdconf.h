/*
 * libkdconf: signed XML configuration files, batched edits, the
 * product-specification document and the device identity.
 *
 * Conventions used throughout:
 *  - Status results: 0 success, -1 failure, a negated errno value where a
 *    record lock or the pending-edit table lock could not be had at once.
 *  - Strings returned as `char *` are heap copies; the caller releases them
 *    with free().  NULL (or -1 for integers) means the value is absent.
 *  - Diagnostics are printed to standard output only while the environment
 *    variable KDCONF_DEBUG is present.  KD_CFG_ROOT names the configuration
 *    root directory ("/kd_cfg" when unset).
 *
 * This header compiles as C99 and as C++.
 */
#ifndef KDCONF_H
#define KDCONF_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Everything declared here is the library's interface and is exported. */
#if defined(__GNUC__) && __GNUC__ >= 4
#pragma GCC visibility push(default)
#endif

/* ---- Diagnostics --------------------------------------------------------- */

/* printf-style diagnostic.  Prints one line to standard output while
 * KDCONF_DEBUG is set (at most 127 characters; a longer message is cut and
 * keeps its final line feed).  Returns the number of characters written, 0
 * while diagnostics are off. */
int kdconf_err(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

/* ---- XML access helpers -------------------------------------------------- */

/* Parses the file at `docname`.  Returns a document the caller frees with
 * xmlFreeDoc(), or NULL when the file does not exist or does not parse. */
xmlDocPtr xml_get_doc(const char *docname);

/* Evaluates `xpath` on `doc`.  Returns a result object holding at least one
 * node, which the caller frees with xmlXPathFreeObject(); NULL otherwise
 * (nothing is left allocated).  The nodes belong to the document. */
xmlXPathObjectPtr xml_get_nodeset(xmlDocPtr doc, const xmlChar *xpath);

/* First direct child of `node` (any node type) whose name equals `name`, or
 * NULL.  The node belongs to its document. */
xmlNodePtr xml_parse_keyword(xmlNodePtr node, const xmlChar *name);

/* First direct child of `node` named `name` whose attribute `attr` equals
 * `value` (a NULL value matches a child lacking the attribute), or NULL. */
xmlNodePtr xml_parse_attr(xmlNodePtr node, const xmlChar *name, const xmlChar *attr,
                          const xmlChar *value);

/* ---- MD2 digest (RFC 1319) ----------------------------------------------- */

/* Caller-allocated digest context.  Its layout is part of the interface:
 * 148 bytes, 4-byte alignment, fields at offsets 0, 4, 20 and 84. */
typedef struct MD2_Context {
  int32_t pending_count;     /* bytes waiting in `pending`, 0..15 between calls */
  unsigned char pending[16]; /* input not yet processed, first byte first */
  uint32_t checksum[16];     /* running checksum, one byte value per word */
  uint32_t state[16];        /* running state, one byte value per word */
} MD2_Context;

/* Starts a digest: every field zero. */
void MD2_Init(MD2_Context *ctx);
/* Feeds `len` bytes at `input` (any length, zero included). */
void MD2_Update(MD2_Context *ctx, const void *input, unsigned long len);
/* Completes the digest and writes its 16 bytes to `digest`.  The context keeps
 * the final state; start again with MD2_Init(). */
void MD2_Final(void *digest, MD2_Context *ctx);
/* Always the constant text "md2(int)". */
const char *MD2_options(void);
/* Points to the constant text "MD2". */
extern const char *MD2_version;

/* ---- Signatures ---------------------------------------------------------- */

/* Signs the configuration file `cfgname` below `root` (NULL: KD_CFG_ROOT or
 * "/kd_cfg"): its MD2 digest goes to root/sig/<name with '/' as '_'>.sig,
 * replaced atomically.  Returns 0, or -1 on failure (the previous signature
 * file is then left as it was). */
int kd_signcfg(const char *root, const char *cfgname);

/* Returns 1 when the configuration file matches its signature, 0 in every
 * other case.  Always digests the file, unlike the guarded operations, which
 * skip the digest of a file whose status and signature are unchanged since
 * it last matched (KDCONF_NO_CACHE in the environment turns that off). */
int kd_check_signcfg(const char *root, const char *cfgname);

/* ---- Configuration store -------------------------------------------------- */

/* Guarded read of the text of element `key` below element `group` below the
 * root element of configuration file `cfgname`.  `buf` is filled like
 * strncpy(buf, value, buflen) (no terminating NUL when the value is buflen
 * bytes or longer).  Returns 0, -1 on failure (buf untouched), or a negated
 * errno when another process holds a conflicting lock on the file.
 * The group and the key are the first child of ANY node type whose local
 * name matches, as libxml2 names nodes: in an indented file the blank text
 * between elements is a child named "text", so a key named `text` reads as
 * the empty string with success, and a comment or a processing instruction
 * can be found the same way ("comment", its target).  kd_setcfg and the
 * batch find them alike, but fail (KD_ENOGROUP, KD_ENOKEY) rather than
 * write into a node that is no element.  kd_getcfg_at, kd_foreachcfg and
 * the edits (kd_edit_set and the rest) take element children by the name
 * as written instead
 * ("Positions in lists" below). */
int kd_getcfg(const char *cfgname, const char *group, const char *key, char *buf,
              unsigned int buflen);

/* Guarded write: sets the text of the key element to the first `len` bytes
 * of `value` (up to its NUL), saves the file and signs it again.  Returns 0,
 * -1 on failure (file and signature unchanged), or a negated errno when
 * another process holds a lock on the file. */
int kd_setcfg(const char *cfgname, const char *group, const char *key, const char *value,
              unsigned int len);

/* Queues one edit for `cfgname` in this process (64 files at most; group and
 * key of at most 64 characters).  Returns 0, -1 on failure, or -16 (-EBUSY)
 * while another thread is using the queue. */
int kd_prepare_setcfg(const char *cfgname, const char *group, const char *key, const char *value,
                      unsigned int len);

/* Applies every edit queued for `cfgname` in one guarded pass, saves and signs
 * once.  Returns 0, -1 on failure, or a negated errno when the file's lock or
 * the queue could not be had at once. */
int kd_finalize_setcfg(const char *cfgname);

/* ---- Product specification: lookups -------------------------------------- */

/* Text of element `name` of product-information set `id`; free() it. */
char *kdconf_card_prodinfo_char(int id, const char *name);
/* Text of element `name` of language `lang` of product-information set `id`. */
char *kdconf_card_prodinfo_lang_char(int id, const char *lang, const char *name);
/* Finds the first card whose name is `name`: stores its series' serial id in
 * *a..*d and its card type in *type.  Returns 0 when found, -1 otherwise. */
int kdconf_card_idx_by_name(const char *name, int *a, int *b, int *c, int *d, int *type);
/* The same search without the document lock: only while no other thread of
 * the process may run a product-specification lookup. */
int __kdconf_card_idx_by_name(const char *name, int *a, int *b, int *c, int *d, int *type);

/* ---- Product specification: accessors ------------------------------------ */
/* Series values take the serial id a.b.c.d; card values take it and the card
 * type.  Strings are heap copies (free them), NULL when absent; integers are
 * -1 when absent. */

char *kdconf_series_specinfo_char(const char *key, int a, int b, int c, int d);
int kdconf_series_specinfo_int(const char *key, int a, int b, int c, int d);
char *kdconf_card_specinfo(const char *key, int a, int b, int c, int d, int type);
char *kdconf_card_specinfo_char(const char *key, int a, int b, int c, int d, int type);
int kdconf_card_specinfo_int(const char *key, int a, int b, int c, int d, int type);
char *kdconf_card_global_char(const char *key);
int kdconf_card_global_int(const char *key);
char *kdconf_card_oidpre_byid(const char *id);
/* 1 when `other` is in the compatibility list of `id` (or, without a list,
 * equals `id`), else 0. */
int kdconf_card_compatible(int id, int other);
int kdconf_card_projectid(int a, int b, int c, int d);
/* The card's name, and *support = 1 when its support value is above 0, else
 * 0; NULL and *support untouched when the card has no name. */
char *kdconf_card_descriptor(int a, int b, int c, int d, int type, int *support);
char *kdconf_card_serinfo_hostname(int a, int b, int c, int d, int type);
int kdconf_card_oid(int a, int b, int c, int d, int type);
int kdconf_card_srvtype(int a, int b, int c, int d, int type);
/* "CHINESE" or "ENGLISH", always a heap string ("CHINESE" by default). */
char *kdconf_card_lang(int a, int b, int c, int d, int type);
char *kdconf_card_oidpre(int a, int b, int c, int d, int type);
int kdconf_card_velmor_product(int a, int b, int c, int d, int type);
int kdconf_card_oui(int a, int b, int c, int d, int type);
char *kdconf_card_description(int a, int b, int c, int d, int type);
char *kdconf_card_series(int a, int b, int c, int d, int type);
char *kdconf_card_ac_domain_name(int a, int b, int c, int d, int type);
char *kdconf_card_swname(int id);
char *kdconf_card_mfgname(int id);
char *kdconf_card_copyright(int id);
char *kdconf_card_sysname(int id);
char *kdconf_card_hostname(int id);
char *kdconf_card_vendorid(int id);

/* ---- Device identity ------------------------------------------------------ */

/* Reads /proc/setmac/serial0..3 into serial[0..3].  Returns -1 when serial is
 * NULL, else 0 (a missing or non-numeric file stores 0 and ends the read). */
int kdconf_get_serial(int *serial);
/* Reads /proc/setmac/ProductID (hexadecimal).  Returns 0, or -1. */
int kdconf_get_product_id(unsigned int *product_id);
/* Serial id and product ID in one call; any pointer may be NULL.  Returns -1
 * when product_id is given and cannot be read, else 0. */
int kdconf_get_my_ser_type(int *a, int *b, int *c, int *d, unsigned int *product_id);

/* ---- Key access by XPath --------------------------------------------------- */

/* Text directly below the only element named `key` in the XML file `path`
 * (an empty string for an element without text); free() it.  NULL when the
 * file does not parse or not exactly one element has that name. */
char *kdconf_get_keyval(const char *path, const char *key);
/* Sets the text of the only element named `key` to the first `len` bytes of
 * `value` and saves the file (replaced atomically).  Returns 0, or -1 with
 * the file untouched. */
int kdconf_set_keyval(const char *path, const char *key, const char *value, int len);

/* ==== Beyond the original interface (symbol version KDCONF_1.1) ========== */
/* The functions below extend the original interface; they never change what
 * a function above returns or prints. */

/* ---- Reasons of failures -------------------------------------------------- */

/* Why a call failed.  The values are stable. */
typedef enum kd_reason {
  KD_OK = 0,        /* the call succeeded */
  KD_EINVAL = 1,    /* bad argument or name */
  KD_ENOFILE = 2,   /* no such configuration file */
  KD_ENOSIG = 3,    /* no signature file */
  KD_EBADSIG = 4,   /* the file does not match its signature */
  KD_ENOGROUP = 5,  /* no such group */
  KD_ENOKEY = 6,    /* no such key */
  KD_EPARSE = 7,    /* not a well-formed document */
  KD_EVALUE = 8,    /* a value a configuration file cannot store */
  KD_ELOCKED = 9,   /* another process holds a conflicting lock (or a wait ran out) */
  KD_EACCES = 10,   /* permission denied */
  KD_ENOSPC = 11,   /* no space left on the device */
  KD_EIO = 12,      /* input/output error, or any other failure */
  KD_ENOMEM = 13,   /* out of memory */
  KD_EEXIST = 14,   /* the configuration file exists */
  KD_ECHANGED = 15, /* the file is not as a transaction expected (kd_txn_expect) */
  KD_EROFS = 16     /* a write on a read-only file system */
} kd_reason;

/* The reason of the calling thread's last failed call of the store, the
 * signatures or key access; KD_OK after a success. */
int kd_last_error(void);
/* A short English text for `reason` (a constant string, never NULL). */
const char *kd_strerror(int reason);

/* ---- Whole files and listings ------------------------------------------- */

/* One guarded read of the whole configuration file `cfgname`, as kd_getcfg
 * reads it (shared record lock, signature check): the bytes that were
 * checked, in a heap buffer `*data` that the caller releases with free(),
 * with one zero byte after them (not counted in `*len`).  0; -1 or a negated
 * errno value as kd_getcfg, with `*data` and `*len` left as they were. */
int kd_readcfg(const char *cfgname, char **data, size_t *len);

/* Called by kd_foreachcfg for each entry: `group` and `key` are element
 * names, `group_nth` and `key_nth` count the elements of the same name
 * under the same parent from 1.  For a group element without key elements,
 * `key` and `value` are NULL and `key_nth` is 0.  `value` holds `len`
 * bytes and a zero byte after them; every pointer is valid during the call
 * only.  A nonzero result stops the listing. */
typedef int (*kd_entry_fn)(void *ctx, const char *group, unsigned int group_nth, const char *key,
                           unsigned int key_nth, const char *value, size_t len);

/* One guarded read of `cfgname` (as kd_getcfg), then `fn` for every key
 * element of every group element in document order: all groups when `group`
 * is NULL, else only the groups of that name.  Values are the texts
 * kd_getcfg would copy, under the same bound of entity expansion (for the
 * whole listing).  `fn` runs after the file's locks are released and may call
 * the library.  Returns 0 once every entry was reported (none at all for a
 * group that is not there), the first nonzero result of `fn`, or -1 or a
 * negated errno value as kd_getcfg before any call of `fn`. */
int kd_foreachcfg(const char *cfgname, const char *group, kd_entry_fn fn, void *ctx);

/* ---- Edits of one file, owned by their caller ---------------------------- */

/* An edit of one configuration file: changes recorded by one caller and
 * applied together by kd_edit_commit.  Edits of different callers never mix;
 * one edit is used by one thread at a time. */
typedef struct kd_edit kd_edit;

/* A new, empty edit of `cfgname` (checked as kd_setcfg checks it; no file is
 * touched).  NULL on failure.  Free it with kd_edit_free. */
kd_edit *kd_edit_begin(const char *cfgname);
/* Records that key `key` of group `group` is to hold the first `len` bytes
 * of `value` (up to its NUL), stored as given (no character or entity
 * reference is resolved); a missing group or key is created by the
 * commit.  The same as kd_edit_set_at at positions 1 and 1.  Group and key must be XML element
 * names and the value one a file can store, else -1 and nothing is recorded.  0 when recorded. */
int kd_edit_set(kd_edit *e, const char *group, const char *key, const char *value,
                unsigned int len);
/* Records that key `key` of group `group` (`key` NULL: the whole group) is
 * to be removed.  0, or -1 and nothing recorded. */
int kd_edit_delete(kd_edit *e, const char *group, const char *key);
/* Applies every recorded change in order in one guarded write, all or
 * nothing; a delete of a group or key that is not there fails the whole
 * commit.  Returns as kd_finalize_setcfg does: 0 (the edit is then empty
 * and can be used again), -1, or a negated errno when the file's lock could
 * not be had; after a failure the edit holds what it held.  A commit that
 * changes nothing writes nothing. */
int kd_edit_commit(kd_edit *e);
/* Frees an edit, committed or not; NULL does nothing. */
void kd_edit_free(kd_edit *e);

/* ---- Writing and removing whole files -------------------------------------- */

/* kd_writecfg flag: fail (reason KD_EEXIST) when the file exists. */
#define KD_WRITE_EXCL 0x1

/* Replaces or creates configuration file `cfgname` with exactly the `len`
 * bytes of `data`, crash-safely and signed, under the file's exclusive
 * record lock; the old content need not match its signature.  `data` must be
 * a well-formed document whose texts a file can store, else -1 and nothing
 * is written.  Missing directories below the root are created.  Returns 0,
 * -1, or a negated errno when the file's lock could not be had. */
int kd_writecfg(const char *cfgname, const void *data, size_t len, int flags);
/* Removes configuration file `cfgname`, its signature and any pending
 * signature under the file's exclusive record lock; a power cut leaves at
 * worst a signature without its file.  Returns 0, -1 (KD_ENOFILE when there
 * is no such file), or a negated errno when the lock could not be had. */
int kd_removecfg(const char *cfgname);

/* ---- Checking many files ------------------------------------------------- */

/* Checks `count` configuration files below `root` (NULL: the configuration
 * root) as kd_check_signcfg checks each, in order and with its messages,
 * into results[i] (1 or 0); the files are digested four at a time in one
 * interleaved pass.  Returns how many check as valid, or -1 (KD_EINVAL)
 * when `cfgnames` or `results` is NULL while `count` is not 0.
 * kd_last_error() then gives KD_OK when every file checked, else the reason
 * of the first that did not. */
int kd_check_signcfg_many(const char *root, const char *const *cfgnames, unsigned int count,
                          int *results);

/* ---- Batches ---------------------------------------------------------------- */

/* Frees every edit queued for `cfgname` by kd_prepare_setcfg, and its slot.
 * Returns 0, or -1 ("No match cfg") when nothing is queued for the name.
 * A kd_finalize_setcfg that failed keeps the failing edit and those behind
 * it queued for a retry; this is how a caller gives them up instead. */
int kd_discard_setcfg(const char *cfgname);

/* ---- Waiting for locks ----------------------------------------------------- */

/* Sets, for the calling thread, how long (in milliseconds) the guarded calls
 * and every other call that takes a configuration file's record lock retry
 * a lock that another process holds, pausing 1 to 25 ms (jittered) between
 * tries, before they return what they return for a refused lock.  0 fails
 * at once; a thread that never called this follows the process's default
 * (kd_set_default_lock_wait, 0 unless set).  Locks on temporary, pending
 * and signature files are retried for 500 ms, or for this time when it is
 * shorter and not 0 (never longer: a guarded write retries them in its
 * file's turn, which the process's other calls on that file wait for).
 * Returns the wait the thread had until then (its own setting, or the
 * default it followed); kd_last_error() stays as it was. */
unsigned int kd_set_lock_wait(unsigned int ms);

/* ==== Beyond the original interface, second set (symbol version KDCONF_1.2) */
/* Functions added after KDCONF_1.1; like those above, they never change what
 * a function of the original interface returns or prints. */

/* ---- Versions ---------------------------------------------------------------- */

/* The version of this header, which is the package's version (pkg-config,
 * the CMake package).  It follows the interface: MAJOR.MINOR names the
 * newest symbol version the library defines (KDCONF_1.2), so a program that
 * needs a function of KDCONF_1.2 asks for at least 1.2; PATCH counts
 * releases that add no function.  For #if in programs built against it. */
#define KDCONF_VERSION_MAJOR 1
#define KDCONF_VERSION_MINOR 2
#define KDCONF_VERSION_PATCH 0

/* The version of the library loaded, "MAJOR.MINOR.PATCH" as above (a
 * constant string): at least that of the header a program was built with,
 * where the dynamic loader found the symbol versions it needs. */
const char *kd_version(void);

/* ---- Diagnostics -------------------------------------------------------------- */

/* Routes the library's diagnostics to `fn`: while it is set, every line the
 * library reports (kdconf_err's messages, the batch queue's table-full
 * message and libxml2's messages about the files the library parses) is
 * passed to fn(ctx, line), without its final line feed, whatever
 * KDCONF_DEBUG says, and nothing is written to standard output or standard
 * error.  NULL restores the default (standard output while KDCONF_DEBUG is
 * present).  Lines are passed once the call that made them has released its
 * locks, on the thread that made them; fn may run on several threads at
 * once.  Lines made by library calls that fn itself makes are dropped.
 * Safe to call from any thread: once it returns, the previous function is
 * no longer running and is never called again (called from inside fn, it
 * returns at once instead). */
void kd_set_log(void (*fn)(void *ctx, const char *line), void *ctx);

/* ---- Waiting for locks, every thread -------------------------------------------- */

/* Sets the wait (in milliseconds, as kd_set_lock_wait sets it for one
 * thread) of every thread that has not set its own with kd_set_lock_wait,
 * those started later included.  The wait also bounds how long
 * kd_prepare_setcfg and kd_finalize_setcfg wait for another thread's hold
 * of the batch table before they return -EBUSY (at once when it is 0).
 * Returns the previous default (0 until set); kd_last_error() stays as it
 * was.  Safe to call from any thread at any time. */
unsigned int kd_set_default_lock_wait(unsigned int ms);

/* ---- Positions in lists ---------------------------------------------------------- */
/* Repeated groups and keys (rules, routes, servers) are lists: an occurrence
 * is named by its position among the element children of the same name
 * under the same parent, counted from 1 as kd_foreachcfg reports it.  The
 * calls below, kd_foreachcfg and every kd_edit call take groups and keys by one
 * rule: element children only, matched by the name as written in the file
 * (a prefixed name "p:g" matches <p:g>, and listings report it so).  Text,
 * comments and processing instructions are never a group or a key.  The
 * original kd_getcfg, kd_setcfg and batch take the first child of any node
 * type instead (see there). */

/* The last occurrence, as it stands when the step is applied. */
#define KD_NTH_LAST UINT_MAX
/* A new occurrence, placed after the last of that name (at the end of its
 * parent when there is none).  Valid where an occurrence is made. */
#define KD_NTH_NEW 0u

/* One guarded read, as kd_getcfg makes it (shared record lock, signature
 * check, the cache of verified files), of key occurrence `key_nth` of group
 * occurrence `group_nth` (positions from 1, or KD_NTH_LAST): the whole value,
 * as kd_foreachcfg gives it, in a heap buffer `*value` that the caller
 * releases with free(), with a zero byte after its `*len` bytes; never
 * truncated.  0; -1 (KD_ENOGROUP, KD_ENOKEY: no such occurrence; KD_EINVAL
 * for a null pointer or KD_NTH_NEW) or a negated errno value as kd_getcfg,
 * with `*value` and `*len` left as they were. */
int kd_getcfg_at(const char *cfgname, const char *group, unsigned int group_nth, const char *key,
                 unsigned int key_nth, char **value, size_t *len);

/* Records that key occurrence `key_nth` of group occurrence `group_nth` is
 * to hold the first `len` bytes of `value` (up to its NUL), stored exactly
 * as given: no character or entity reference is resolved, so the bytes read
 * back are the bytes set.  Position 1 of a name that is not there is
 * created, as kd_edit_set creates it; KD_NTH_NEW makes a new occurrence
 * after the last of its name; any other position past the last fails the
 * commit (KD_ENOGROUP, KD_ENOKEY).  So kd_edit_set_at(e, "rule", KD_NTH_NEW,
 * "port", 1, "80", 2) then kd_edit_set_at(e, "rule", KD_NTH_LAST, "proto", 1,
 * "tcp", 3) add one rule holding both, and kd_edit_set_at(e, "ntp", 1,
 * "server", KD_NTH_NEW, ...) appends a value to a list.  A key that holds
 * child elements is never replaced: the commit fails (KD_EVALUE, its message
 * naming the key) unless the value equals the key's text already; delete the
 * key and set it anew to replace it on purpose.  Names and value are checked
 * as kd_edit_set checks them.  0 when recorded, else -1 and nothing
 * recorded. */
int kd_edit_set_at(kd_edit *e, const char *group, unsigned int group_nth, const char *key,
                   unsigned int key_nth, const char *value, unsigned int len);

/* Records that key occurrence `key_nth` of group occurrence `group_nth` (with
 * `key` NULL: the whole group occurrence; `key_nth` is then not looked at) is
 * to be removed, with the white space that only laid it out.  Positions from
 * 1 or KD_NTH_LAST (KD_NTH_NEW: -1, KD_EINVAL); one that is not there fails
 * the commit (KD_ENOGROUP, KD_ENOKEY).  0 when recorded, else -1. */
int kd_edit_delete_at(kd_edit *e, const char *group, unsigned int group_nth, const char *key,
                      unsigned int key_nth);

/* Records that group occurrence `from_nth` is to become occurrence `to_nth`
 * of its name (positions from 1 or KD_NTH_LAST, as they stand before the
 * move): moved later, it is placed after the occurrence now at `to_nth`;
 * moved earlier, before it; other children of the root stay where they are.
 * It keeps its content; comments and other nodes around it stay where
 * they are.  A position that is not there fails the commit (KD_ENOGROUP); equal
 * positions change nothing.  0 when recorded, else -1 (KD_EINVAL for
 * KD_NTH_NEW). */
int kd_edit_move_group(kd_edit *e, const char *group, unsigned int from_nth, unsigned int to_nth);

/* ---- Change notification ---------------------------------------------------------- */

/* A watch of configuration files below the configuration root (KD_CFG_ROOT
 * as it is when the watch is opened), for a program that wants to learn of
 * each completed change without reading the files again and again.  Its
 * descriptor (kd_watch_fd) is polled for reading; kd_watch_next then gives
 * the events, one per call, without ever blocking.  A handle is used by one
 * thread at a time; handles of different threads are independent. */
typedef struct kd_watch kd_watch;

/* Kinds of events. */
#define KD_WATCH_CHANGED 1  /* the file verifies with content other than before */
#define KD_WATCH_CREATED 2  /* a file that was not there verifies */
#define KD_WATCH_REMOVED 3  /* the file is gone */
#define KD_WATCH_MISMATCH 4 /* the file does not match its signature */
#define KD_WATCH_UNSIGNED 5 /* the file has no signature */
/* Only with KD_WATCH_DETAIL: the file is there but this process cannot
 * read it; sig/ is a symbolic link that is not followed (both otherwise
 * KD_WATCH_MISMATCH); cfgname NULL: events were lost (the kernel's queue
 * overflowed), every file was looked at again and what changed is
 * reported; cfgname a directory ("" for the root) the kernel gave no watch
 * (its limit reached), looked at again every second until it has one. */
#define KD_WATCH_UNREADABLE 6
#define KD_WATCH_LINKED_SIG 7
#define KD_WATCH_RESCANNED 8
#define KD_WATCH_UNWATCHED 9
/* Only with KD_WATCH_CURRENT: the file verifies as it is when the watch
 * opens. */
#define KD_WATCH_PRESENT 10

/* Flags of kd_watch_open: first report every watched file that verifies
 * when the watch opens, as KD_WATCH_PRESENT; keep the bytes of each
 * CHANGED, CREATED or PRESENT state for kd_watch_data; report the kinds 6
 * to 9 as well. */
#define KD_WATCH_CURRENT 0x1
#define KD_WATCH_DATA 0x2
#define KD_WATCH_DETAIL 0x4

struct kd_watch_event {
  const char *cfgname; /* valid until the next call on the handle */
  int kind;            /* KD_WATCH_* */
  /* The MD2 digest of the bytes of the state reported (CHANGED, CREATED,
   * PRESENT, MISMATCH, UNSIGNED, LINKED_SIG); all zero for the other
   * kinds. */
  unsigned char md2[16];
};

/* Watches the `count` configuration files named in `cfgnames`, or, with
 * `count` 0, every configuration file below the root (sig/ and prodspec/ at
 * its top aside), in directories created later too.  A change is reported
 * once it is complete: the file is looked at under its shared record lock
 * and reported only as a state that verifies against its signature, never a
 * write in progress.  A burst of writes is reported as few events, the last
 * of them the burst's final state.  A file that another process keeps
 * locked is tried once and looked at again later: no lock is waited for, so
 * one file's locks never delay the report of another.  A file that does not
 * verify is reported once it has stayed so for a moment.  Changes made
 * before the call returns are not reported (unless KD_WATCH_CURRENT).  The
 * descriptors are close-on-exec.  NULL on failure (kd_last_error: KD_EINVAL
 * for a bad name or flag, KD_ENOFILE when the root is missing, KD_ENOMEM,
 * KD_EIO).  Close it with kd_watch_close. */
kd_watch *kd_watch_open(const char *const *cfgnames, unsigned int count, unsigned int flags);
/* The descriptor to poll for reading (POLLIN): readable while an event may
 * be ready.  -1 for NULL. */
int kd_watch_fd(const kd_watch *w);
/* The next event into *ev: 1; 0 when none is ready (poll again); -1 on
 * failure (kd_last_error).  Never blocks.  Call it until it returns 0 each
 * time the descriptor is readable. */
int kd_watch_next(kd_watch *w, struct kd_watch_event *ev);
/* With KD_WATCH_DATA, after an event CHANGED, CREATED or PRESENT: the
 * verified bytes
 * of the state reported, valid until the next call on the handle, followed
 * by one zero byte not counted in *len.  0, or -1 (KD_EINVAL) when the last
 * event has no bytes. */
int kd_watch_data(const kd_watch *w, const char **data, size_t *len);
/* Closes the watch; NULL does nothing. */
void kd_watch_close(kd_watch *w);

/* ---- Opening configuration files --------------------------------------------------- */

/* Opens the configuration file `cfgname` below `root` (NULL: KD_CFG_ROOT or
 * "/kd_cfg") for a caller that locks or reads it itself, as every call of
 * the library finds it: the name is walked from the root, a symbolic link on
 * the way (the name's own included) followed only when it belongs to the
 * owner of the root or to this process's user, and only a regular file is
 * opened, never blocking on it.  `flags` is O_RDONLY or O_RDWR.  No lock is
 * taken; a classic record lock the caller takes on the descriptor ends at the
 * library's first close of the file, as any other.  Returns the descriptor
 * (close-on-exec), which the caller closes, or -1 (KD_ENOFILE: nothing at the
 * name; KD_EACCES: a link that is not followed, or no permission; KD_EINVAL:
 * a name the library refuses, other flags, or something at the name that is
 * no regular file), errno then telling why the
 * walk or the open failed (EISDIR or EINVAL for a file that is not regular,
 * ELOOP for a link put at the name while it was walked). */
int kd_opencfg(const char *root, const char *cfgname, int flags);
/* 1 when `cfgname` below `root` (NULL as for kd_opencfg), walked as
 * kd_opencfg walks it, still refers to the file open on `fd`; 0 when it
 * refers to another file or to none; -1 on failure (KD_EINVAL: a name the
 * library refuses, or `fd` is no open descriptor). */
int kd_samecfg(const char *root, const char *cfgname, int fd);

/* ---- Transactions ------------------------------------------------------------------ */

/* A transaction: changes of several configuration files recorded by one
 * caller and committed together, all or nothing.  One transaction is used by
 * one thread at a time.  The changes of one file apply in the order they were
 * recorded (a write, then an edit of what it wrote). */
typedef struct kd_txn kd_txn;

/* A new, empty transaction; no file is touched.  NULL when out of memory.
 * Free it with kd_txn_free. */
kd_txn *kd_txn_begin(void);
/* The changes recorded in edit `e` join the transaction, for the edit's
 * file; the edit is then empty and can be used again.  0, or -1. */
int kd_txn_add_edit(kd_txn *t, kd_edit *e);
/* The file `cfgname` is to hold exactly the `len` bytes of `data`, as
 * kd_writecfg would write them (checked here as kd_writecfg checks them;
 * KD_WRITE_EXCL: the commit fails with KD_EEXIST when the file exists).
 * 0, or -1 and nothing recorded. */
int kd_txn_writecfg(kd_txn *t, const char *cfgname, const void *data, size_t len, int flags);
/* kd_txn_writecfg for bytes whose MD2 digest `md2` (16 bytes) the caller
 * was given with them (a backup's record): the bytes are digested once, here,
 * and the commit signs the file with that digest.  0, or -1 and nothing
 * recorded (KD_EBADSIG: `md2` is not the digest of the bytes). */
int kd_txn_writecfg_md2(kd_txn *t, const char *cfgname, const void *data, size_t len, int flags,
                        const unsigned char md2[16]);
/* The file `cfgname` is to be removed with its signatures; the commit fails
 * with KD_ENOFILE when there is no such file.  0, or -1. */
int kd_txn_removecfg(kd_txn *t, const char *cfgname);
/* Compare and set: the commit fails with KD_ECHANGED unless the bytes of
 * `cfgname` have the MD2 digest `md2` (16 bytes, as kdconf md2sum prints them
 * in hexadecimal) when it locks the file; with `md2` NULL, unless the file
 * does not exist.  The file is locked and read by the commit even when no
 * change names it.  0, or -1. */
int kd_txn_expect(kd_txn *t, const char *cfgname, const unsigned char md2[16]);
/* The file `cfgname`, when the commit writes it, is to have the permission
 * bits `mode` (07777 at most) and the owner `owner` and group `group` (user
 * and group numbers; an owner this process may not give is left as the
 * file's); -1 for any of them keeps what the file had (a new file: `mode`
 * 0644 less the umask, this process's owner).  A file whose bytes stay but
 * whose mode or owner differs is written anew.  0, or -1. */
int kd_txn_set_mode(kd_txn *t, const char *cfgname, long mode, long owner, long group);
/* Commits every change in one step: each file is locked exclusively (in one
 * order, so that commits of overlapping files never deadlock or interleave),
 * read and checked (a file with an edit must match its signature), and every
 * file then holds its new content, signed, or none of them does.  Guarded
 * readers see every file old or every file new.  A power cut at any moment
 * leaves a journal in the signature directory that the next call of the
 * library on one of the files (or kd_txn_recover) settles: every file as it
 * was or as committed, each signed, nothing left over.  A file whose new
 * content equals its bytes, while it matches its signature, is not written.
 * Returns 0 (the transaction is then empty and can be used again), -1 with
 * the transaction as it was, or a negated errno when a file's lock, or the
 * root's transaction lock, could not be had within the thread's wait
 * (kd_set_lock_wait). */
int kd_txn_commit(kd_txn *t);
/* kd_txn_commit, confirmed: unless kd_confirm is called within `seconds`
 * (1 or more), the files come back as they were before the commit, in one
 * transaction, also when the committing process has died: kd_txn_recover
 * rolls back a commit whose deadline (by the wall clock, so that it passes
 * while the device is down too) has passed, and kdconf leaves a process
 * that waits for the deadline and calls it (kdconf recover at boot does the
 * same).  One confirmed commit may be pending per configuration root; until
 * it is confirmed or rolled back every other write of its files, and every
 * other confirmed commit, fails with KD_ELOCKED.  Results as kd_txn_commit. */
int kd_txn_commit_confirmed(kd_txn *t, unsigned int seconds);
/* Keeps the pending confirmed commit of the configuration root.  0, or -1
 * (KD_ENOFILE when none is pending). */
int kd_confirm(void);
/* Brings back now the files of the pending confirmed commit as they were
 * before it, in one transaction.  0, -1 (KD_ENOFILE when none is pending),
 * or a negated errno when a lock could not be had. */
int kd_rollback(void);
/* The deadline of the pending confirmed commit, in seconds since the epoch;
 * 0 when none is pending; -1 when it cannot be told. */
long long kd_confirm_deadline(void);
/* Frees a transaction, committed or not; NULL does nothing. */
void kd_txn_free(kd_txn *t);
/* Settles a transaction of the configuration root that a power cut or a
 * killed process interrupted, as the next call on one of its files would (a
 * boot script's `kdconf recover`).  0 when there was none or it is settled;
 * -1; or a negated errno while a commit is under way. */
int kd_txn_recover(void);

#if defined(__GNUC__) && __GNUC__ >= 4
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* KDCONF_H */
