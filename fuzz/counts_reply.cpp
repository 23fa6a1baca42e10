// The GetCounts reply decoder, fed messages of arbitrary D-Bus values and signatures: it accepts
// exactly the body a{su}, and then yields its entries in order.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include "bus/calls.hpp"
#include "bus/handles.hpp"
#include "check.hpp"
#include "error.hpp"
#include "utf8.hpp"

using namespace quill_gauge;

namespace {

// A bus that is never connected: sd-bus makes messages only on a bus that has been started.
sd_bus* message_factory() {
  // Built on the first call and kept for the process, so all inputs share one started bus.
  static sd_bus* bus = [] {
    int fds[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    sd_bus* b = nullptr;
    FUZZ_CHECK(sd_bus_new(&b) >= 0);
    FUZZ_CHECK(sd_bus_set_fd(b, fds[0], fds[0]) >= 0);
    FUZZ_CHECK(sd_bus_start(b) >= 0);
    return b;
  }();
  return bus;
}

// The basic type codes. D-Bus allows only these as dict keys, so the dict case below draws its key
// from here too.
constexpr std::string_view BASIC = "ybnqiuxtdsog";

// A complete type of at most `depth` levels of containers.
std::string make_type(FuzzedDataProvider& in, int depth) {
  // At depth 0 the kind is forced to a basic type, which ends the recursion.
  const int kind = depth > 0 ? in.ConsumeIntegralInRange(0, 4) : 0;
  switch (kind) {
    case 1:
      return "v";
    case 2:
      return "a" + make_type(in, depth - 1);
    case 3: {
      std::string fields;
      // At least one field, since D-Bus has no empty struct.
      for (int n = in.ConsumeIntegralInRange(1, 3); n > 0; --n) fields += make_type(in, depth - 1);
      return "(" + fields + ")";
    }
    case 4:
      return std::string("a{") + BASIC[in.ConsumeIntegralInRange<size_t>(0, BASIC.size() - 1)] +
             make_type(in, depth - 1) + "}";
    default:
      return std::string(1, BASIC[in.ConsumeIntegralInRange<size_t>(0, BASIC.size() - 1)]);
  }
}

// The length of the complete type at the front of `type`.
size_t type_length(std::string_view type) {
  // An array is its 'a' plus one element type: "a{su}" gives 1 + 4 = 5.
  if (type[0] == 'a') return 1 + type_length(type.substr(1));
  if (type[0] != '(' && type[0] != '{') return 1;
  // Starts past the opening bracket and steps over whole member types, so a nested bracket is
  // never taken for the closing one. The type must be well formed, or the walk would run off its
  // end.
  size_t at = 1;
  while (type[at] != ')' && type[at] != '}') at += type_length(type.substr(at));
  return at + 1;
}

std::string utf8_string(FuzzedDataProvider& in) {
  std::string text = in.ConsumeRandomLengthString(12);
  // A D-Bus string is valid UTF-8 without NUL, so the text is cut at its first NUL and replaced by
  // "x" if ill-formed.
  text = text.substr(0, text.find('\0'));
  return is_utf8(text) ? text : "x";
}

// Appends one value of `type` (a complete type); false when sd-bus refuses it.
bool append(FuzzedDataProvider& in, sd_bus_message* m, std::string_view type,
            std::vector<CountEntry>* entries, std::vector<std::string>& names, int depth = 0) {
  const char t = type[0];
  // sd-bus reads as many bytes through the pointer as `t` calls for, so each case must pass a
  // value of exactly that C type.
  const auto basic = [&](auto value) { return sd_bus_message_append_basic(m, t, &value) >= 0; };
  switch (t) {
    case 'y':
      return basic(in.ConsumeIntegral<uint8_t>());
    case 'b':
      // sd-bus takes a boolean as an int, hence the widening.
      return basic(static_cast<int>(in.ConsumeBool()));
    case 'n':
      return basic(in.ConsumeIntegral<int16_t>());
    case 'q':
      return basic(in.ConsumeIntegral<uint16_t>());
    case 'i':
      return basic(in.ConsumeIntegral<int32_t>());
    case 'u':
      return basic(in.ConsumeIntegral<uint32_t>());
    case 'x':
      return basic(in.ConsumeIntegral<int64_t>());
    case 't':
      return basic(in.ConsumeIntegral<uint64_t>());
    case 'd':
      return basic(in.ConsumeFloatingPoint<double>());
    case 's': {
      const std::string text = utf8_string(in);
      // Strings are passed as the character pointer itself, not as the address of a value, so they
      // bypass `basic`.
      return sd_bus_message_append_basic(m, 's', text.c_str()) >= 0;
    }
    case 'o':
      return sd_bus_message_append_basic(m, 'o', in.ConsumeBool() ? "/" : "/a/b") >= 0;
    case 'g':
      return sd_bus_message_append_basic(m, 'g', in.ConsumeBool() ? "" : "a{su}") >= 0;
    case 'v': {
      // The deeper the variant lies, the shallower its content: depth 0 allows two container
      // levels, depth 2 and beyond only a basic type. Without this, variants could nest without
      // end.
      const std::string inner = make_type(in, 2 - std::min(depth, 2));
      return sd_bus_message_open_container(m, 'v', inner.c_str()) >= 0 &&
             append(in, m, inner, nullptr, names, depth + 1) &&
             sd_bus_message_close_container(m) >= 0;
    }
    case 'a': {
      // For "a{su}" the element is the four characters "{su}".
      const std::string element(type.substr(1, type_length(type.substr(1))));
      if (sd_bus_message_open_container(m, 'a', element.c_str()) < 0) return false;
      // Zero elements is a case too: an empty array is still a valid body.
      for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 8); n > 0; --n)
        if (!append(in, m, element, entries, names, depth + 1)) return false;
      return sd_bus_message_close_container(m) >= 0;
    }
    default: {
      // A struct or a dict entry: its fields in turn.
      const std::string contents(type.substr(1, type_length(type) - 2));
      if (sd_bus_message_open_container(m, t == '(' ? 'r' : 'e', contents.c_str()) < 0)
        return false;
      // The entries of an a{su} body: the string and the count just appended.
      if (entries != nullptr && contents == "su") {
        // Drawn here instead of through append, so that the values recorded are the very ones
        // sent.
        const std::string name = utf8_string(in);
        const auto count = in.ConsumeIntegral<uint32_t>();
        names.push_back(name);
        // The entry's name stays empty; `names` holds it at the same index.
        entries->push_back({{}, count});
        return sd_bus_message_append(m, "su", name.c_str(), count) >= 0 &&
               sd_bus_message_close_container(m) >= 0;
      }
      // Peels one complete type at a time off the front. Nested fields get no `entries`, as they
      // are not entries of the reply.
      for (std::string_view field = contents; !field.empty();) {
        const size_t length = type_length(field);
        if (!append(in, m, field.substr(0, length), nullptr, names, depth + 1)) return false;
        field.remove_prefix(length);
      }
      return sd_bus_message_close_container(m) >= 0;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  sd_bus_message* raw = nullptr;
  // A signal can be made without a call to answer, and the decoder is given it in place of a real
  // reply.
  FUZZ_CHECK(sd_bus_message_new_signal(message_factory(), &raw, "/a", "a.b", "C") >= 0);
  const MessagePtr message(raw);
  // The one valid body often, so that its entries are checked too.
  std::string signature;
  if (in.ConsumeBool()) {
    signature = "a{su}";
  } else {
    // May add nothing, which leaves an empty body that must be rejected.
    for (int n = in.ConsumeIntegralInRange(0, 2); n > 0; --n) signature += make_type(in, 3);
  }
  std::vector<CountEntry> entries;
  std::vector<std::string> names;
  for (std::string_view type = signature; !type.empty();) {
    const size_t length = type_length(type);
    // Compares the text, not the choice made above, because the random types can also come out as
    // "a{su}".
    const bool whole = signature == "a{su}";
    // A value that sd-bus refuses to append ends this input without counting as a broken property.
    if (!append(in, raw, type.substr(0, length), whole ? &entries : nullptr, names)) return 0;
    type.remove_prefix(length);
  }
  // A message must be sealed before it can be read; rewinding then puts the read position at the
  // start of the body.
  FUZZ_CHECK(sd_bus_message_seal(raw, 1, 0) >= 0);
  FUZZ_CHECK(sd_bus_message_rewind(raw, 1) >= 0);
  try {
    const Counts counts = decode_counts_reply(raw);
    // Reached only when the decoder accepted the body, so any other signature here breaks the
    // property.
    FUZZ_CHECK(signature == "a{su}");
    // Equal sizes also mean that a name drawn twice must stay two entries.
    FUZZ_CHECK(counts.size() == entries.size());
    for (size_t i = 0; i < counts.size(); ++i)
      FUZZ_CHECK(counts[i].name == names[i] && counts[i].count == entries[i].count);
  } catch (const Error& error) {
    // The decoder may refuse only a wrong signature, and its message must say so; an exception of
    // another type is not caught and ends the run.
    FUZZ_CHECK(signature != "a{su}");
    FUZZ_CHECK(std::string_view(error.what())
                   .starts_with("failed to call GetCounts: the reply has signature '"));
  }
  return 0;
}
