/* The leanest C client on sd-bus, the floor that quill_gauge is measured against: connect, one
 * GetCounts and its report (lean_report.h). With --listen it subscribes to CountsUpdated after the
 * first line and makes one such pass per signal, all on one thread. */
#include "lean_report.h"

static int report(sd_bus* bus) {
  sd_bus_message* reply = NULL;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus, SERVICE, PATH, SERVICE, "GetCounts", &error, &reply, "");
  if (r < 0) {
    fprintf(stderr, "Error: %s\n", error.message);
    sd_bus_error_free(&error);
    return r;
  }
  r = report_reply(reply);
  sd_bus_message_unref(reply);
  return r;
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
