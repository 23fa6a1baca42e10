// Lowercasing against a slow reference of the same rule: each character mapped on its own by
// libunistring's full mapping, and each capital sigma decided by Unicode's Final_Sigma rule over
// its neighbours. The fast path and the pieces between sigmas must give the same bytes.
#include <fuzzer/FuzzedDataProvider.h>
#include <unicase.h>
#include <unictype.h>
#include <unistr.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.hpp"
#include "report.hpp"
#include "utf8.hpp"

using namespace quill_gauge;

namespace {

constexpr char32_t CAPITAL_SIGMA = 0x3a3;

bool cased(char32_t c) { return uc_is_property(c, UC_PROPERTY_CASED); }
bool ignorable(char32_t c) { return uc_is_property(c, UC_PROPERTY_CASE_IGNORABLE) && !cased(c); }

// Final_Sigma, as Unicode's table states it: a cased letter, then any case-ignorable characters,
// before; and not any case-ignorable characters, then a cased letter, after.
bool final_sigma(const std::vector<char32_t>& text, size_t at) {
  size_t before = at;
  while (before > 0 && ignorable(text[before - 1])) --before;
  if (before == 0 || !cased(text[before - 1])) return false;
  size_t after = at + 1;
  while (after < text.size() && ignorable(text[after])) ++after;
  return after == text.size() || !cased(text[after]);
}

std::string reference(const std::vector<char32_t>& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == CAPITAL_SIGMA) {
      append_utf8(out, final_sigma(text, i) ? 0x3c2 : 0x3c3);
      continue;
    }
    std::string one;
    append_utf8(one, text[i]);
    size_t length = 0;
    uint8_t* lowered = u8_tolower(reinterpret_cast<const uint8_t*>(one.data()), one.size(), "",
                                  nullptr, nullptr, &length);
    FUZZ_CHECK(lowered != nullptr);
    out.append(reinterpret_cast<const char*>(lowered), length);
    std::free(lowered);
  }
  return out;
}

void check(const std::vector<char32_t>& text) {
  std::string utf8;
  for (const char32_t c : text) append_utf8(utf8, c);
  FUZZ_CHECK(lowercase(utf8) == reference(text));
}

// Characters that the rule and the fast path treat apart: sigma, the cased and case-ignorable
// ones around it, letters that lowercase to more or longer characters, marks and their edges.
constexpr std::array<char32_t, 24> INTERESTING = {
    0x3a3, 0x3a3, 0x3a3, 'A',   'z',   ' ',   0x27,   0x2019, 0xad,    0xb7,    0x345,   0x2b0,
    0x130, 0x301, 0x391, 0x3c2, 0x7ff, 0x800, 0x1e9e, 0xfffd, 0x10400, 0x1d7a8, 0xe0001, 0x10ffff};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input itself, when it is valid UTF-8.
  if (u8_check(data, size) == nullptr) {
    std::vector<char32_t> text;
    for (size_t at = 0; at < size;) {
      ucs4_t c;
      at += static_cast<size_t>(u8_mbtouc(&c, data + at, size - at));
      text.push_back(c);
    }
    check(text);
  }
  // The input read as a choice of characters, mostly among the interesting ones.
  FuzzedDataProvider in(data, size);
  std::vector<char32_t> text;
  while (in.remaining_bytes() > 0 && text.size() < 64) {
    if (in.ConsumeProbability<float>() < 0.8f) {
      text.push_back(INTERESTING[in.ConsumeIntegralInRange<size_t>(0, INTERESTING.size() - 1)]);
    } else {
      const char32_t c = in.ConsumeIntegralInRange<char32_t>(0, 0x10ffff);
      if (c < 0xd800 || c > 0xdfff) text.push_back(c);
    }
  }
  check(text);
  return 0;
}
