/* The leanest C client on sd-bus doing a one-shot report: the yardstick for quill_gauge. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>

struct entry {
  const char* name;
  uint32_t count;
};

static int by_count(const void* a, const void* b) {
  uint32_t x = ((const struct entry*)a)->count, y = ((const struct entry*)b)->count;
  return x < y ? -1 : x > y;
}

int main(void) {
  sd_bus* bus = NULL;
  sd_bus_message* reply = NULL;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_open_user(&bus);
  if (r < 0) return 1;
  r = sd_bus_call_method(bus, "org.brenlow.ElectionQuillGauger", "/org/brenlow/ElectionQuillGauger",
                         "org.brenlow.ElectionQuillGauger", "GetCounts", &error, &reply, "");
  if (r < 0) {
    fprintf(stderr, "Error: %s\n", error.message);
    return 1;
  }
  size_t n = 0, cap = 64;
  struct entry* entries = malloc(cap * sizeof *entries);
  sd_bus_message_enter_container(reply, 'a', "{su}");
  const char* name;
  uint32_t count;
  while (sd_bus_message_read(reply, "{su}", &name, &count) > 0) {
    if (n == cap) entries = realloc(entries, (cap *= 2) * sizeof *entries);
    entries[n++] = (struct entry){name, count};
  }
  qsort(entries, n, sizeof *entries, by_count);
  for (size_t i = 0; i < n; ++i)
    printf("%s%s : %" PRIu32, i ? ", " : "", entries[i].name, entries[i].count);
  putchar('\n');
  free(entries);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return 0;
}
