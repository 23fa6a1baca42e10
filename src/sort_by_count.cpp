#include "sort_by_count.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <memory>
#include <utility>

namespace quill_gauge {
namespace {

// Below this many entries, an insertion sort is cheaper than the radix sort's counting.
constexpr size_t FEW = 32;
// The narrowest and widest digits of the radix sort, in bits.
constexpr int NARROWEST = 4;
constexpr int WIDEST = 11;

void insertion_sort(std::vector<Ranked>& ranked) {
  for (size_t i = 1; i < ranked.size(); ++i) {
    const Ranked next = ranked[i];
    size_t j = i;
    for (; j > 0 && ranked[j - 1].count > next.count; --j) ranked[j] = ranked[j - 1];
    ranked[j] = next;
  }
}

}  // namespace

// A listening run sorts at every update: a radix sort, least significant digit first, over only
// the bits in which the counts differ, in digits of about as many bits as the number of entries
// has, so that counting a digit's values costs no more than moving the entries by them. At a
// thousand candidates with counts below 100 000 that is two passes of nine bits, where a digit
// per byte took three, and a third fewer instructions.
void sort_by_count(std::vector<Ranked>& ranked) {
  const size_t n = ranked.size();
  if (n < FEW) {
    insertion_sort(ranked);
    return;
  }
  std::uint32_t any = 0;
  std::uint32_t all = UINT32_MAX;
  for (const Ranked& r : ranked) {
    any |= r.count;
    all &= r.count;
  }
  const std::uint32_t differ = any ^ all;
  if (differ == 0) return;
  const int low = std::countr_zero(differ);
  const int bits = std::bit_width(differ) - low;
  const int widest = std::clamp(static_cast<int>(std::bit_width(n)) - 1, NARROWEST, WIDEST);
  const int passes = (bits + widest - 1) / widest;
  const int width = (bits + passes - 1) / passes;
  const size_t buckets = size_t{1} << width;
  const std::uint32_t mask = static_cast<std::uint32_t>(buckets) - 1;
  // Where the first entry of each value of a digit goes. The map holds fewer than 2^32
  // candidates (its indexes are 32 bits).
  const auto start = std::make_unique<std::uint32_t[]>(buckets);
  // Left uninitialized: every entry is written before it is read.
  const std::unique_ptr<Ranked[]> spare(new Ranked[n]);
  Ranked* from = ranked.data();
  Ranked* to = spare.get();
  for (int pass = 0; pass < passes; ++pass) {
    // Below 32: the digits lie within the bits that differ.
    const int shift = low + pass * width;
    if (pass > 0) std::fill_n(start.get(), buckets, 0);
    for (size_t i = 0; i < n; ++i) ++start[from[i].count >> shift & mask];
    if (start[from[0].count >> shift & mask] == n) continue;
    std::uint32_t sum = 0;
    for (size_t digit = 0; digit < buckets; ++digit) sum += std::exchange(start[digit], sum);
    for (size_t i = 0; i < n; ++i) to[start[from[i].count >> shift & mask]++] = from[i];
    std::swap(from, to);
  }
  if (from != ranked.data()) std::copy(from, from + n, ranked.data());
}

}  // namespace quill_gauge
