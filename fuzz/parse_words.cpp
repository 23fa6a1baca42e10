// The word parser: every outcome is a record or an exit with the fixed framing of its texts, and a
// record written back as words parses to itself.
#include <fuzzer/FuzzedDataProvider.h>

#include "check.hpp"
#include "cli.hpp"
#include "utf8.hpp"

using namespace quill_gauge;

namespace {

// The views borrow the bytes of `words`, so the vector must stay alive and unchanged during the
// call.
std::variant<Cli, Exit> parse_all(const std::vector<std::string>& words) {
  const std::vector<std::string_view> views(words.begin(), words.end());
  return parse_words(views, "quill_gauge");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::string> words;
  while (in.remaining_bytes() > 0 && words.size() < 12)
    words.push_back(in.ConsumeRandomLengthString(24));
  const auto result = parse_all(words);
  if (const auto* exit = std::get_if<Exit>(&result)) {
    FUZZ_CHECK(exit->status == 0 || exit->status == 2);
    if (exit->status == 0) {
      FUZZ_CHECK(exit->err.empty() && exit->out.starts_with("quill_gauge "));
    } else {
      // Each exit writes to one stream only: status 2 leaves `out` empty, as status 0 leaves `err`
      // empty.
      FUZZ_CHECK(exit->out.empty() && exit->err.starts_with("error: "));
      FUZZ_CHECK(exit->err.ends_with(
          "\n\nUSAGE:\n    quill_gauge [OPTIONS]\n\nFor more information try --help\n"));
    }
    return 0;
  }
  const Cli& cli = std::get<Cli>(result);
  std::vector<std::string> again;
  if (cli.names) {
    // An engaged but empty list could not be written back: the loop below would add no word for
    // it, and the second parse would have nothing to tell it from a list that was not given.
    FUZZ_CHECK(!cli.names->empty());
    for (const std::string& name : *cli.names) {
      FUZZ_CHECK(is_utf8(name));
      // One word per name, attached with "=", so that a name beginning with "-" is still read as
      // the option's value.
      again.push_back("--names=" + name);
    }
  }
  const std::pair<bool, const char*> flags[] = {{cli.list, "--list"},
                                                {cli.short_, "--short"},
                                                {cli.listen, "--listen"},
                                                {cli.left, "--left"},
                                                {cli.notify, "--notify"}};
  for (const auto& [set, word] : flags)
    if (set) again.emplace_back(word);
  const auto reparsed = parse_all(again);
  // The names go through the parser a second time here, so whatever it does to a name must leave
  // an already parsed one unchanged.
  FUZZ_CHECK(std::holds_alternative<Cli>(reparsed) && std::get<Cli>(reparsed) == cli);
  return 0;
}
