#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "utf8.hpp"

// A property that must hold for every input: a broken one aborts, which the fuzzer reports with
// the input that broke it.
#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)

// Whether `text` holds a character that output must show in its visible form: one that could end a
// line or steer what is shown after it. Said by code point, apart from the byte checks it is held
// against.
inline bool holds_control(std::string_view text) {
  for (const char32_t c : quill_gauge::decode_lossy(text)) {
    if ((c < 0x20 && c != '\t') || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029 ||
        (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069))
      return true;
  }
  return false;
}
