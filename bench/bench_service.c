/* The benchmarks' signature-count service: serves GetCounts with N synthetic candidates (one name
 * in five non-ASCII), accepts desktop notifications, and emits CountsUpdated on command. Commands
 * come as lines on stdin. "burst K" emits K signals back to back, then prints "sent". "spaced K US"
 * emits K signals US microseconds apart, serving calls in between, prints each one's
 * CLOCK_MONOTONIC time in nanoseconds, then "sent". It prints "ready" once it owns the name. */
#define _GNU_SOURCE
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <time.h>

#define PATH "/org/brenlow/ElectionQuillGauger"
#define INTERFACE "org.brenlow.ElectionQuillGauger"

static size_t n_candidates;
static char** names;
static uint32_t* counts;

static void make_candidates(size_t n) {
  names = calloc(n, sizeof *names);
  counts = calloc(n, sizeof *counts);
  if (!names || !counts) exit(1);
  for (size_t i = 0; i < n; ++i) {
    /* Every fifth name needs the general lowercase mapping; two families match the benchmarks'
     * selection "-n tolem -n bérluzaux". */
    const char* family = i % 5 == 0 ? "BÉRLUZAUX Quo" : i % 5 == 1 ? "TOLEM Vix" : "Candidate Nr";
    if (asprintf(&names[i], "%s%zu", family, i) < 0) exit(1);
    counts[i] = (uint32_t)((i * 2654435761u) % 100000);
  }
}

static int get_counts(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  (void)userdata, (void)error;
  sd_bus_message* reply = NULL;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r < 0) return r;
  r = sd_bus_message_open_container(reply, 'a', "{su}");
  for (size_t i = 0; r >= 0 && i < n_candidates; ++i) {
    r = sd_bus_message_open_container(reply, 'e', "su");
    if (r >= 0) r = sd_bus_message_append_basic(reply, 's', names[i]);
    if (r >= 0) r = sd_bus_message_append_basic(reply, 'u', &counts[i]);
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(NULL, reply, NULL);
  sd_bus_message_unref(reply);
  return r;
}

/* A desktop notification service that accepts every notification, for listening with --notify. */
static int notify(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  (void)userdata, (void)error;
  static uint32_t id;
  return sd_bus_reply_method_return(call, "u", ++id);
}

static const sd_bus_vtable NOTIFICATIONS[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

static const sd_bus_vtable VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetCounts", "", "a{su}", get_counts, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("CountsUpdated", "", 0),
    SD_BUS_VTABLE_END,
};

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static int emit(sd_bus* bus) {
  int r = sd_bus_emit_signal(bus, PATH, INTERFACE, "CountsUpdated", "");
  if (r >= 0) r = sd_bus_flush(bus);
  return r;
}

static int on_command(sd_event_source* source, int fd, uint32_t revents, void* userdata) {
  (void)source, (void)fd, (void)revents;
  sd_bus* bus = userdata;
  char line[128];
  if (!fgets(line, sizeof line, stdin)) return sd_event_exit(sd_bus_get_event(bus), 0);
  unsigned long k = 0, us = 0;
  if (sscanf(line, "burst %lu", &k) == 1) {
    for (unsigned long i = 0; i < k; ++i)
      if (sd_bus_emit_signal(bus, PATH, INTERFACE, "CountsUpdated", "") < 0) return -1;
    if (sd_bus_flush(bus) < 0) return -1;
  } else if (sscanf(line, "spaced %lu %lu", &k, &us) == 2) {
    for (unsigned long i = 0; i < k; ++i) {
      printf("%" PRIu64 "\n", now_ns());
      if (emit(bus) < 0) return -1;
      /* Serves the calls that the signal causes while it waits for the next one. */
      const uint64_t deadline = now_ns() + (uint64_t)us * 1000u;
      for (uint64_t t; (t = now_ns()) < deadline;) {
        const int r = sd_bus_process(bus, NULL);
        if (r < 0) return -1;
        if (r == 0 && sd_bus_wait(bus, (deadline - t) / 1000u) < 0) return -1;
      }
    }
  }
  printf("sent\n");
  fflush(stdout);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: bench_service N\n");
    return 2;
  }
  n_candidates = strtoul(argv[1], NULL, 10);
  make_candidates(n_candidates);
  sd_event* event = NULL;
  sd_bus* bus = NULL;
  if (sd_event_default(&event) < 0 || sd_bus_open_user(&bus) < 0) return 1;
  if (sd_bus_add_object_vtable(bus, NULL, PATH, INTERFACE, VTABLE, NULL) < 0) return 1;
  if (sd_bus_request_name(bus, INTERFACE, 0) < 0) return 1;
  if (sd_bus_add_object_vtable(bus, NULL, "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications", NOTIFICATIONS, NULL) < 0 ||
      sd_bus_request_name(bus, "org.freedesktop.Notifications", 0) < 0)
    return 1;
  if (sd_bus_attach_event(bus, event, 0) < 0) return 1;
  if (sd_event_add_io(event, NULL, STDIN_FILENO, EPOLLIN, on_command, bus) < 0) return 1;
  printf("ready\n");
  fflush(stdout);
  int r = sd_event_loop(event);
  sd_bus_flush_close_unref(bus);
  sd_event_unref(event);
  return r < 0;
}
