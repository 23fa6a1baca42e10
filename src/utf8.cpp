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

// Whether `byte` may be part of a control character: one of C0 but NUL (TAB too, which the exact
// check keeps), DEL, 0xc2, which leads the C1 controls and also U+00A0 to U+00BF, or 0xe2, which
// leads the separators and bidi controls and also the rest of U+2000 to U+2FFF. 0xc2 and 0xe2
// differ only in 0x20.
bool may_be_control(unsigned char byte) {
  return (byte >= 0x01 && byte < 0x20) || byte == 0x7f || (byte | 0x20) == 0xe2;
}

// The same for each of sixteen bytes: -1 where it may be, else 0.
Bytes may_be_control(Bytes v) {
  // Adding 0x7f takes 0x01 to 0x1f, and only those, to 0x80 to 0x9e: the smallest signed bytes.
  // Added unsigned, where the sum wraps, and compared signed, since SSE2 compares no unsigned
  // bytes.
  const auto shifted = std::bit_cast<Bytes>(std::bit_cast<UnsignedBytes>(v) + 0x7f);
  return (shifted < -0x61) | (v == 0x7f) | ((v | 0x20) == static_cast<signed char>(0xe2));
}

// The length of the control character that starts at `i` of UTF-8 `text`; 0 when none does.
size_t control_length(std::string_view text, size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x20) return byte == '\t' ? 0 : 1;
  if (byte == 0x7f) return 1;
  // C1 controls, U+0080 to U+009F, are 0xc2 followed by 0x80 to 0x9f.
  if (byte == 0xc2) {
    if (i + 1 >= text.size()) return 0;
    const auto next = static_cast<unsigned char>(text[i + 1]);
    return next >= 0x80 && next < 0xa0 ? 2 : 0;
  }
  if (byte != 0xe2 || i + 2 >= text.size()) return 0;
  // U+2028 to U+202E are 0xe2 0x80 followed by 0xa8 to 0xae; U+2066 to U+2069 are 0xe2 0x81
  // followed by 0xa6 to 0xa9.
  const auto second = static_cast<unsigned char>(text[i + 1]);
  const auto third = static_cast<unsigned char>(text[i + 2]);
  if (second == 0x80) return third >= 0xa8 && third <= 0xae ? 3 : 0;
  if (second == 0x81) return third >= 0xa6 && third <= 0xa9 ? 3 : 0;
  return 0;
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
  for (size_t i = 0; i < text.size(); ++i)
    if (control_length(text, i) != 0) return true;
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
    const size_t length = control_length(text, i);
    if (length == 0) {
      out += text[i];
      continue;
    }
    if (length > 1) {
      // C1 controls (CSI among them) drive terminals as well as ESC does, and the separators and
      // bidi controls a panel's layout: each is written as its code point.
      ucs4_t c;
      u8_mbtouc(&c, bytes(text) + i, length);
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(c >> shift) & 0xf];
      i += length - 1;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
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
