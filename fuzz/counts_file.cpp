// The stand-in service's counts file: counts written out as a file parse back to the same counts.
#include "counts_file.hpp"

#include "check.hpp"

using namespace quill_gauge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parsed =
      parse_counts_file(std::string_view(reinterpret_cast<const char*>(data), size));
  if (const auto* problem = std::get_if<FileProblem>(&parsed)) {
    // Only the size of the whole is the file's problem rather than a line's.
    FUZZ_CHECK((problem->line >= 1 || problem->reason.starts_with("too large")) &&
               !problem->reason.empty());
    return 0;
  }
  const Counts& counts = std::get<Counts>(parsed);
  // Written with a byte order mark, which is skipped: a first name may begin with U+FEFF itself.
  std::string file = "\xef\xbb\xbf";
  for (const CountEntry entry : counts)
    file += std::string(entry.name) + "\t" + std::to_string(entry.count) + "\n";
  const auto again = parse_counts_file(file);
  FUZZ_CHECK(std::holds_alternative<Counts>(again) && std::get<Counts>(again) == counts);
  return 0;
}
