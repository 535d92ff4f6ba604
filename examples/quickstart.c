/* A small program of the kind a daemon on the device is: it reads its
 * settings with defaults, changes one, changes several at once, and lists
 * a group.  Build it against the installed library:
 *
 *     cc -std=c99 quickstart.c $(pkg-config --cflags --libs kdconf) -o quickstart
 *     KD_CFG_ROOT=/path/to/a/copy/of/examples/root ./quickstart
 *
 * Each step prints one line; a failure prints why and ends the program. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kdconf.h>

#if KDCONF_VERSION_MAJOR != 1 || KDCONF_VERSION_MINOR < 2
#error "this example needs libkdconf 1.2 or later (kd_set_log)"
#endif

/* The library's diagnostics, which it reports only while KDCONF_DEBUG is
 * set or a log function is given: here to standard error with a prefix (a
 * daemon would hand them to syslog). */
static void log_line(void *ctx, const char *line) {
  fprintf(stderr, "%s: %s\n", (const char *)ctx, line);
}

/* A value, or `fallback` when the file, the group or the key is not there.
 * Any other failure (a changed file, a lock held too long) is an alarm. */
static void setting(const char *cfg, const char *group, const char *key, const char *fallback,
                    char *buf, unsigned int size) {
  memset(buf, 0, size);
  /* size - 1: the buffer always keeps its terminating zero byte. */
  if (kd_getcfg(cfg, group, key, buf, size - 1) == 0) return;
  switch (kd_last_error()) {
    case KD_ENOFILE:
    case KD_ENOGROUP:
    case KD_ENOKEY: snprintf(buf, size, "%s", fallback); return;
    default:
      fprintf(stderr, "quickstart: %s %s/%s: %s\n", cfg, group, key, kd_strerror(kd_last_error()));
      exit(1);
  }
}

static int print_entry(void *ctx, const char *group, unsigned int group_nth, const char *key,
                       unsigned int key_nth, const char *value, size_t len) {
  (void)ctx;
  (void)group_nth;
  (void)key_nth;
  (void)len;
  if (key) printf("  %s.%s = %s\n", group, key, value);
  return 0;
}

int main(void) {
  char hostname[64], timeout[16];
  kd_edit *edit;

  kd_set_log(log_line, "libkdconf");
  /* Another process may be writing a file: wait up to 2 s for its lock. */
  kd_set_lock_wait(2000);

  setting("system.xml", "system", "hostname", "unnamed", hostname, sizeof hostname);
  setting("system.xml", "console", "idle", "300", timeout, sizeof timeout);
  printf("hostname %s, console idle %s (the default)\n", hostname, timeout);

  /* One value: saved and signed again before the call returns. */
  if (kd_setcfg("system.xml", "log", "level", "debug", 5) != 0) {
    fprintf(stderr, "quickstart: log/level: %s\n", kd_strerror(kd_last_error()));
    return 1;
  }

  /* Several changes, all or nothing; a missing key is created. */
  edit = kd_edit_begin("system.xml");
  if (!edit || kd_edit_set(edit, "log", "remote", "192.0.2.20", 10) != 0 ||
      kd_edit_set(edit, "console", "idle", "900", 3) != 0 || kd_edit_commit(edit) != 0) {
    fprintf(stderr, "quickstart: edit: %s\n", kd_strerror(kd_last_error()));
    kd_edit_free(edit);
    return 1;
  }
  kd_edit_free(edit);

  printf("log and console now:\n");
  if (kd_foreachcfg("system.xml", "log", print_entry, NULL) != 0 ||
      kd_foreachcfg("system.xml", "console", print_entry, NULL) != 0) {
    fprintf(stderr, "quickstart: listing: %s\n", kd_strerror(kd_last_error()));
    return 1;
  }
  printf("system.xml %s its signature\n",
         kd_check_signcfg(NULL, "system.xml") == 1 ? "matches" : "does not match");
  kd_set_log(NULL, NULL);
  return 0;
}
