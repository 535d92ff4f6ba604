/*
 * watch_daemon: a daemon's main loop that follows changes of its
 * configuration with libkdconf's change notification.
 *
 *   watch_daemon [CFG...]
 *
 * Watches the configuration files CFG... (every file below KD_CFG_ROOT when
 * none is given) and prints one line per event on standard output:
 *
 *   ready                      once the watch is in place
 *   changed CFG MD2            CFG verifies with new content (its MD2 digest)
 *   created CFG MD2            a new file that verifies
 *   removed CFG
 *   mismatch CFG MD2           CFG no longer matches its signature
 *   unsigned CFG MD2           CFG has no signature
 *
 * A real daemon would reload its configuration where this one prints
 * "changed" (kd_readcfg, kd_getcfg) and keep running on what it has where
 * this one prints "mismatch".  SIGTERM and SIGINT end it with status 0.
 *
 *   cc watch_daemon.c $(pkg-config --cflags --libs kdconf) -o watch_daemon
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <kdconf.h>

static volatile sig_atomic_t stopping;

static void on_signal(int sig) {
  (void)sig;
  stopping = 1;
}

static const char *kind_word(int kind) {
  switch (kind) {
    case KD_WATCH_CHANGED: return "changed";
    case KD_WATCH_CREATED: return "created";
    case KD_WATCH_REMOVED: return "removed";
    case KD_WATCH_MISMATCH: return "mismatch";
    case KD_WATCH_UNSIGNED: return "unsigned";
    default: return "other";
  }
}

int main(int argc, char **argv) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal; /* no SA_RESTART: poll returns EINTR */
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  kd_watch *w = kd_watch_open((const char *const *)(argv + 1), (unsigned int)(argc - 1), 0);
  if (!w) {
    fprintf(stderr, "watch_daemon: %s\n", kd_strerror(kd_last_error()));
    return 1;
  }
  printf("ready\n");
  fflush(stdout);

  struct pollfd p = {kd_watch_fd(w), POLLIN, 0};
  while (!stopping) {
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      perror("watch_daemon: poll");
      break;
    }
    /* Every event that is ready, then back to poll. */
    struct kd_watch_event ev;
    int rc;
    while ((rc = kd_watch_next(w, &ev)) == 1) {
      printf("%s %s", kind_word(ev.kind), ev.cfgname);
      if (ev.kind != KD_WATCH_REMOVED) {
        printf(" ");
        for (int i = 0; i < 16; ++i) printf("%02x", ev.md2[i]);
      }
      printf("\n");
    }
    fflush(stdout);
    if (rc < 0) {
      fprintf(stderr, "watch_daemon: %s\n", kd_strerror(kd_last_error()));
      break;
    }
  }
  kd_watch_close(w);
  return stopping ? 0 : 1;
}
