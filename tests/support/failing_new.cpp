/*
 * Replaces the global operator new and delete so that a test can make one allocation of a chosen
 * thread fail, with malloc and free doing the real work.
 */
#include "failing_new.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace quill_gauge::testing {
namespace {

// Armed while `at_least` is not 0. Constant-initialized, so that allocations before main see them.
constinit std::atomic<std::size_t> armed_at_least{0};
constinit std::atomic<pid_t> armed_thread{0};

bool fails(std::size_t size) {
  std::size_t at_least = armed_at_least.load(std::memory_order_acquire);
  if (at_least == 0 || size < at_least || armed_thread.load(std::memory_order_relaxed) != gettid())
    return false;
  // Swapping in 0 disarms the fault, so allocations made while handling the exception succeed.
  return armed_at_least.compare_exchange_strong(at_least, 0);
}

}  // namespace

void fail_next_allocation(pid_t tid, std::size_t at_least) {
  armed_thread.store(tid, std::memory_order_relaxed);
  // Stored last with release order: a thread that loads this size also sees the thread id.
  armed_at_least.store(at_least, std::memory_order_release);
}

}  // namespace quill_gauge::testing

void* operator new(std::size_t size) {
  if (quill_gauge::testing::fails(size)) throw std::bad_alloc();
  // malloc(0) may return null, which would look like exhaustion.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
