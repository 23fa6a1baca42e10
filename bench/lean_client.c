/* The leanest C client on sd-bus, the floor that quill_gauge is measured against: connect, one
 * GetCounts, decode entry by entry with read_basic, stable sort by count, one write. With --listen
 * it subscribes to CountsUpdated after the first line and makes one such pass per signal. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#define SERVICE "org.brenlow.ElectionQuillGauger"
#define PATH "/org/brenlow/ElectionQuillGauger"

struct entry {
  const char* name;
  uint32_t count;
  uint32_t order;
};

static int by_count(const void* a, const void* b) {
  const struct entry *x = a, *y = b;
  if (x->count != y->count) return x->count < y->count ? -1 : 1;
  return x->order < y->order ? -1 : x->order > y->order;
}

static struct entry* entries;
static size_t capacity;
static char* line;
static size_t line_capacity;

static void* grow(void* p, size_t* cap, size_t need, size_t size) {
  if (need <= *cap) return p;
  while (*cap < need) *cap = *cap ? *cap * 2 : 64;
  p = realloc(p, *cap * size);
  if (!p) exit(1);
  return p;
}

static int report(sd_bus* bus) {
  sd_bus_message* reply = NULL;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus, SERVICE, PATH, SERVICE, "GetCounts", &error, &reply, "");
  if (r < 0) {
    fprintf(stderr, "Error: %s\n", error.message);
    sd_bus_error_free(&error);
    return r;
  }
  size_t n = 0, length = 0;
  r = sd_bus_message_enter_container(reply, 'a', "{su}");
  while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'e', "su")) > 0) {
    entries = grow(entries, &capacity, n + 1, sizeof *entries);
    struct entry* e = &entries[n];
    r = sd_bus_message_read_basic(reply, 's', &e->name);
    if (r >= 0) r = sd_bus_message_read_basic(reply, 'u', &e->count);
    if (r >= 0) r = sd_bus_message_exit_container(reply);
    e->order = (uint32_t)n++;
  }
  if (r < 0) return r;
  qsort(entries, n, sizeof *entries, by_count);
  for (size_t i = 0; i < n; ++i) {
    const size_t name_length = strlen(entries[i].name);
    line = grow(line, &line_capacity, length + name_length + 16, 1);
    if (i > 0) line[length++] = ',', line[length++] = ' ';
    memcpy(line + length, entries[i].name, name_length);
    length += name_length;
    memcpy(line + length, " : ", 3);
    length += 3;
    char digits[10];
    size_t d = 0;
    uint32_t count = entries[i].count;
    do digits[d++] = (char)('0' + count % 10);
    while ((count /= 10) != 0);
    while (d > 0) line[length++] = digits[--d];
  }
  line = grow(line, &line_capacity, length + 1, 1);
  line[length++] = '\n';
  if (write(STDOUT_FILENO, line, length) != (ssize_t)length) return -1;
  sd_bus_message_unref(reply);
  return 0;
}

static int on_signal(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  (void)m, (void)error;
  ++*(uint64_t*)userdata;
  return 0;
}

int main(int argc, char** argv) {
  const int listen = argc > 1 && strcmp(argv[1], "--listen") == 0;
  sd_bus* bus = NULL;
  if (sd_bus_open_user(&bus) < 0) return 1;
  if (report(bus) < 0) return 1;
  if (listen) {
    uint64_t pending = 0;
    if (sd_bus_match_signal(bus, NULL, SERVICE, PATH, SERVICE, "CountsUpdated", on_signal,
                            &pending) < 0)
      return 1;
    for (;;) {
      while (pending == 0) {
        int r = sd_bus_process(bus, NULL);
        if (r < 0) return 1;
        if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
      }
      --pending;
      if (report(bus) < 0) return 1;
    }
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
