// The count report over large counts maps: selection, sort, shortening and the line.
#include <benchmark/benchmark.h>

#include "report.hpp"

namespace quill_gauge {
namespace {

Counts make_counts(size_t n, bool accented) {
  Counts counts;
  for (size_t i = 0; i < n; ++i) {
    const std::string name =
        (accented ? "Bérénice CANDIDAT" : "Candidate NUMBER") + std::to_string(i);
    counts.add(name, static_cast<std::uint32_t>((i * 2654435761u) % 100000));
  }
  return counts;
}

void run(benchmark::State& state, const Cli& cli, bool accented) {
  const Counts counts = make_counts(static_cast<size_t>(state.range(0)), accented);
  for (auto _ : state) {
    size_t written = 0;
    report_line(report_entries(cli, counts),
                [&](std::string_view piece) { written += piece.size(); });
    benchmark::DoNotOptimize(written);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void all(benchmark::State& state) { run(state, Cli{}, false); }
void selected_ascii(benchmark::State& state) {
  run(state, Cli{.names = std::vector<std::string>{"number1", "zzz"}, .short_ = true}, false);
}
void selected_accented(benchmark::State& state) {
  run(state, Cli{.names = std::vector<std::string>{"candidat1", "zzz"}}, true);
}

BENCHMARK(all)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(selected_ascii)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(selected_accented)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quill_gauge

BENCHMARK_MAIN();
