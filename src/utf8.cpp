#include "utf8.hpp"

#include <unistr.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace quill_gauge {
namespace {

const uint8_t* bytes(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// Sixteen bytes, which GCC and Clang map to the target's vector registers (SSE2, NEON) or, where
// it has none, to plain words; signed and unsigned, which a bit cast turns into each other.
using Bytes = signed char __attribute__((vector_size(16)));
using UnsignedBytes = unsigned char __attribute__((vector_size(16)));

// Whether `byte` may be part of a control character: one of C0 but NUL, DEL, or 0xc2, which leads
// the C1 controls and also U+00A0 to U+00BF.
bool may_be_control(unsigned char byte) {
  return (byte >= 0x01 && byte < 0x20) || byte == 0x7f || byte == 0xc2;
}

// The same for each of sixteen bytes: -1 where it may be, else 0.
Bytes may_be_control(Bytes v) {
  // Adding 0x7f takes 0x01 to 0x1f, and only those, to 0x80 to 0x9e: the smallest signed bytes.
  // Added unsigned, where the sum wraps, and compared signed, since SSE2 compares no unsigned
  // bytes.
  const auto shifted = std::bit_cast<Bytes>(std::bit_cast<UnsignedBytes>(v) + 0x7f);
  return (shifted < -0x61) | (v == 0x7f) | (v == static_cast<signed char>(0xc2));
}

}  // namespace

bool is_utf8(std::string_view text) { return u8_check(bytes(text), text.size()) == nullptr; }

std::vector<char32_t> decode_lossy(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  const uint8_t* at = bytes(text);
  for (size_t left = text.size(); left > 0;) {
    ucs4_t c;
    // An ill-formed sequence reads as one U+FFFD.
    const auto length = static_cast<size_t>(u8_mbtouc(&c, at, left));
    out.push_back(c);
    at += length;
    left -= length;
  }
  return out;
}

std::string lossy_utf8(std::string_view text) {
  if (is_utf8(text)) return std::string(text);
  std::string out;
  for (char32_t c : decode_lossy(text)) append_utf8(out, c);
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

bool has_control_bytes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // C1 controls, U+0080 to U+009F, are 0xc2 followed by 0x80 to 0x9f.
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0)
      return true;
  }
  return false;
}

bool names_may_hold_control(std::string_view names) {
  const size_t n = names.size();
  if (n < sizeof(Bytes))
    return std::any_of(names.begin(), names.end(),
                       [](char c) { return may_be_control(static_cast<unsigned char>(c)); });
  const auto load = [&](size_t at) {
    Bytes v;
    std::memcpy(&v, names.data() + at, sizeof v);
    return v;
  };
  // Two vectors a round, which halves the loop's own instructions; then the last sixteen bytes,
  // some of them maybe looked at already. The lanes' -1 are taken as 1: GCC merges them into
  // `found` more cheaply so.
  Bytes found = may_be_control(load(n - sizeof(Bytes))) & 1;
  for (size_t at = 0; at + 2 * sizeof(Bytes) <= n; at += 2 * sizeof(Bytes))
    found |= (may_be_control(load(at)) | may_be_control(load(at + sizeof(Bytes)))) & 1;
  if (n % (2 * sizeof(Bytes)) > sizeof(Bytes))
    found |= may_be_control(load(n / (2 * sizeof(Bytes)) * 2 * sizeof(Bytes))) & 1;
  std::uint64_t halves[2];
  std::memcpy(halves, &found, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

std::string visible_controls(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      // C1 controls (CSI among them) drive terminals as well as ESC does.
      const auto c = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += HEX[c >> 4];
      out += HEX[c & 0xf];
      continue;
    }
    if (byte >= 0x20 && byte != 0x7f) {
      out += text[i];
      continue;
    }
    switch (byte) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        out += HEX[byte >> 4];
        out += HEX[byte & 0xf];
    }
  }
  return out;
}

std::string one_line(std::string_view text) { return visible_controls(lossy_utf8(text)); }

}  // namespace quill_gauge
