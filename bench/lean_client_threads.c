/* The lean client with quill_gauge's threads, the floor of that design: a worker runs sd-event and
 * does all the bus's I/O; the main thread hands it one request at a time through an eventfd and
 * waits on another for the reply, which it reports as the one-thread floor does (lean_report.h).
 * With --listen, after the first line, it subscribes, then asks for each pass: the next
 * CountsUpdated, then GetCounts. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <sys/eventfd.h>
#include <systemd/sd-event.h>

#include "lean_report.h"

enum request { GET_COUNTS, SUBSCRIBE, GET_COUNTS_AFTER_SIGNAL };

/* What crosses between the threads: the request and its outcome, each stored (release) before the
 * eventfd write that announces it and loaded (acquire) after the read. */
struct hand_off {
  int to_worker, to_main;
  _Atomic int request;
  /* The reply to GetCounts, or NULL with `error` set. */
  sd_bus_message* _Atomic reply;
  _Atomic int error;
};

/* The worker's own state. */
struct worker {
  struct hand_off* hand_off;
  sd_bus* bus;
  uint64_t signals;
  /* Whether the main thread waits for a signal, then GetCounts. */
  int waiting;
};

static void hand_back(struct worker* w, sd_bus_message* reply, int error) {
  atomic_store_explicit(&w->hand_off->error, error, memory_order_relaxed);
  atomic_store_explicit(&w->hand_off->reply, reply, memory_order_release);
  if (eventfd_write(w->hand_off->to_main, 1) < 0) exit(1);
}

static int on_reply(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  (void)error;
  struct worker* w = userdata;
  if (sd_bus_message_is_method_error(m, NULL)) {
    fprintf(stderr, "Error: %s\n", sd_bus_message_get_error(m)->message);
    hand_back(w, NULL, -EIO);
  } else {
    hand_back(w, sd_bus_message_ref(m), 0);
  }
  return 0;
}

static void get_counts(struct worker* w) {
  int r =
      sd_bus_call_method_async(w->bus, NULL, SERVICE, PATH, SERVICE, "GetCounts", on_reply, w, "");
  if (r < 0) hand_back(w, NULL, r);
}

static int on_signal(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  (void)m, (void)error;
  struct worker* w = userdata;
  if (w->waiting) {
    w->waiting = 0;
    get_counts(w);
  } else {
    ++w->signals;
  }
  return 0;
}

static int on_request(sd_event_source* s, int fd, uint32_t revents, void* userdata) {
  (void)s, (void)revents;
  struct worker* w = userdata;
  eventfd_t ignored;
  if (eventfd_read(fd, &ignored) < 0) exit(1);
  switch (atomic_load_explicit(&w->hand_off->request, memory_order_acquire)) {
    case GET_COUNTS:
      get_counts(w);
      break;
    case SUBSCRIBE:
      hand_back(
          w, NULL,
          sd_bus_match_signal(w->bus, NULL, SERVICE, PATH, SERVICE, "CountsUpdated", on_signal, w));
      break;
    case GET_COUNTS_AFTER_SIGNAL:
      if (w->signals > 0) {
        --w->signals;
        get_counts(w);
      } else {
        w->waiting = 1;
      }
      break;
  }
  return 0;
}

static void* work(void* userdata) {
  struct worker* w = userdata;
  sd_event* event = NULL;
  /* A loop of its own: sd_event_default's asks for the thread's id three times a pass. */
  if (sd_event_new(&event) < 0 || sd_bus_open_user(&w->bus) < 0 ||
      sd_bus_attach_event(w->bus, event, 0) < 0 ||
      sd_event_add_io(event, NULL, w->hand_off->to_worker, EPOLLIN, on_request, w) < 0)
    exit(1);
  if (sd_event_loop(event) < 0) exit(1);
  return NULL;
}

/* Hands `request` to the worker and waits for its outcome. */
static int ask(struct hand_off* h, enum request request, sd_bus_message** reply) {
  atomic_store_explicit(&h->request, request, memory_order_release);
  if (eventfd_write(h->to_worker, 1) < 0) return -1;
  eventfd_t ignored;
  if (eventfd_read(h->to_main, &ignored) < 0) return -1;
  *reply = atomic_load_explicit(&h->reply, memory_order_acquire);
  return atomic_load_explicit(&h->error, memory_order_relaxed);
}

static int report(struct hand_off* h, enum request request) {
  sd_bus_message* reply = NULL;
  if (ask(h, request, &reply) < 0) return -1;
  int r = report_reply(reply);
  sd_bus_message_unref(reply);
  return r;
}

int main(int argc, char** argv) {
  const int listen = argc > 1 && strcmp(argv[1], "--listen") == 0;
  static struct hand_off h;
  static struct worker w = {.hand_off = &h};
  h.to_worker = eventfd(0, EFD_CLOEXEC);
  h.to_main = eventfd(0, EFD_CLOEXEC);
  if (h.to_worker < 0 || h.to_main < 0) return 1;
  pthread_t worker;
  if (pthread_create(&worker, NULL, work, &w) != 0) return 1;
  if (report(&h, GET_COUNTS) < 0) return 1;
  if (listen) {
    sd_bus_message* none = NULL;
    if (ask(&h, SUBSCRIBE, &none) < 0) return 1;
    for (;;)
      if (report(&h, GET_COUNTS_AFTER_SIGNAL) < 0) return 1;
  }
  return 0;
}
