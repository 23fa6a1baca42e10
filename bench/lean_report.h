/* The report of the lean clients: decode a GetCounts reply entry by entry with read_basic into
 * arrays reserved once as address space, sized from the reply, a stable radix sort on the count,
 * and the line written in 64 KiB pieces. Included by each lean client. */
#pragma once

#include <byteswap.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#define SERVICE "org.brenlow.ElectionQuillGauger"
#define PATH "/org/brenlow/ElectionQuillGauger"
#define PIECE (64 * 1024)

struct entry {
  const char* name;
  uint32_t count;
};

/* From this size on an array is address space of its own, whose pages are touched, and count,
 * only as they are written; a smaller one comes from the heap, which reuses what the last pass
 * freed. */
#define MAPPED (128 * 1024)

static void* reserve(size_t bytes) {
  if (bytes < MAPPED) {
    void* p = malloc(bytes);
    if (!p) exit(1);
    return p;
  }
  void* p =
      mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) exit(1);
  return p;
}

static void release(void* p, size_t bytes) {
  if (bytes < MAPPED)
    free(p);
  else
    munmap(p, bytes);
}

/* The byte length of the a{su} array whose first name is `first`: the body starts with the array's
 * length, then (aligned to 8) the first entry's name length and bytes. */
static size_t array_length(const char* first) {
  uint32_t array, name;
  memcpy(&array, first - 12, 4);
  memcpy(&name, first - 4, 4);
  const size_t length = strlen(first);
  if (name == length) return array;
  if (bswap_32(name) == length) return bswap_32(array);
  exit(1);
}

/* The entries sorted stably by count, in `entries` or in `spare`. */
static struct entry* sort_by_count(struct entry* entries, struct entry* spare, size_t n) {
  for (int shift = 0; shift < 32; shift += 8) {
    size_t start[256] = {0};
    for (size_t i = 0; i < n; ++i) ++start[entries[i].count >> shift & 0xff];
    if (start[entries[0].count >> shift & 0xff] == n) continue; /* one digit for all */
    size_t sum = 0;
    for (int d = 0; d < 256; ++d) {
      const size_t k = start[d];
      start[d] = sum;
      sum += k;
    }
    for (size_t i = 0; i < n; ++i) spare[start[entries[i].count >> shift & 0xff]++] = entries[i];
    struct entry* sorted = spare;
    spare = entries;
    entries = sorted;
  }
  return entries;
}

static char piece[PIECE + 64];

/* Writes the report line of the GetCounts `reply`. */
static int report_reply(sd_bus_message* reply) {
  size_t n = 0, capacity = 0, length = 0;
  struct entry *entries = NULL, *spare = NULL;
  int r = sd_bus_message_enter_container(reply, 'a', "{su}");
  while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'e', "su")) > 0) {
    const char* name;
    uint32_t count;
    r = sd_bus_message_read_basic(reply, 's', &name);
    if (r >= 0) r = sd_bus_message_read_basic(reply, 'u', &count);
    if (r >= 0) r = sd_bus_message_exit_container(reply);
    if (r < 0) break;
    if (n == 0) {
      /* An entry takes at least 16 bytes of the array. */
      capacity = array_length(name) / 16 + 1;
      entries = reserve(capacity * sizeof *entries);
      spare = reserve(capacity * sizeof *entries);
    }
    if (n == capacity) exit(1);
    entries[n++] = (struct entry){name, count};
  }
  if (r < 0) return r;
  struct entry* sorted = n > 0 ? sort_by_count(entries, spare, n) : NULL;
  for (size_t i = 0; i < n; ++i) {
    const size_t name_length = strlen(sorted[i].name);
    if (length + name_length + 16 > PIECE) {
      if (write(STDOUT_FILENO, piece, length) != (ssize_t)length) return -1;
      length = 0;
    }
    if (i > 0) piece[length++] = ',', piece[length++] = ' ';
    if (name_length > PIECE - 16) {
      if (write(STDOUT_FILENO, piece, length) != (ssize_t)length ||
          write(STDOUT_FILENO, sorted[i].name, name_length) != (ssize_t)name_length)
        return -1;
      length = 0;
    } else {
      memcpy(piece + length, sorted[i].name, name_length);
      length += name_length;
    }
    memcpy(piece + length, " : ", 3);
    length += 3;
    char digits[10];
    size_t d = 0;
    uint32_t count = sorted[i].count;
    do digits[d++] = (char)('0' + count % 10);
    while ((count /= 10) != 0);
    while (d > 0) piece[length++] = digits[--d];
  }
  piece[length++] = '\n';
  if (write(STDOUT_FILENO, piece, length) != (ssize_t)length) return -1;
  if (capacity > 0) {
    release(entries, capacity * sizeof *entries);
    release(spare, capacity * sizeof *entries);
  }
  return 0;
}
