// The count report over large counts maps: selection, sort, shortening and the line, with the
// benchmark service's names (one in five non-ASCII).
#include <benchmark/benchmark.h>

#include "report.hpp"

namespace quill_gauge {
namespace {

// A map of n synthetic candidates is built once per benchmark, before the timed loop, so only
// report_line is measured. The three benchmarks hand run the same map and differ only in the Cli:
// no selection, two names, or two names with short_ set. The report goes to a callback that only
// adds up piece sizes, so no output cost enters the figures.
Counts make_counts(size_t n) {
  Counts counts;
  for (size_t i = 0; i < n; ++i) {
    const char* family = i % 5 == 0 ? "BÉRLUZAUX Quo" : i % 5 == 1 ? "TOLEM Vix" : "Candidate Nr";
    // For i = 1 the product 2654435761 leaves 35761, so neighbouring entries get scattered counts,
    // and the remainder below 100000 fits 32 bits.
    counts.add(family + std::to_string(i), static_cast<std::uint32_t>((i * 2654435761u) % 100000));
  }
  return counts;
}

void run(benchmark::State& state, const Cli& cli) {
  const Counts counts = make_counts(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    size_t written = 0;
    report_line(cli, counts, [&](std::string_view piece) { written += piece.size(); });
    benchmark::DoNotOptimize(written);
  }
  // Counts every candidate in the map, including those that a selection leaves out.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void all(benchmark::State& state) { run(state, Cli{}); }
void selected(benchmark::State& state) {
  run(state, Cli{.names = std::vector<std::string>{"tolem", "bérluzaux"}});
}
void selected_short(benchmark::State& state) {
  run(state, Cli{.names = std::vector<std::string>{"tolem", "bérluzaux"}, .short_ = true});
}

BENCHMARK(all)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(selected)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(selected_short)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quill_gauge

BENCHMARK_MAIN();
