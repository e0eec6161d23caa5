// AiMalloc / AiFree with live and total counters, and injected failures for tests.
#include <cstdlib>

#include "internal.h"

namespace {
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_total{0};
std::atomic<int> g_fail_next{0};

// Takes one pending failure, if any.
bool take_failure() {
  int pending = g_fail_next.load(std::memory_order_relaxed);
  while (pending > 0 && !g_fail_next.compare_exchange_weak(pending, pending - 1)) {
  }
  return pending > 0;
}
}  // namespace

extern "C" {

AI_API void* AiMalloc(size_t size) {
  g_total.fetch_add(1, std::memory_order_relaxed);
  if (STANDIN_UNLIKELY(standin::detail::g_recording.load(std::memory_order_relaxed))) {
    standin::detail::record_malloc(size);
  }
  if (STANDIN_UNLIKELY(g_fail_next.load(std::memory_order_relaxed) > 0) && take_failure()) {
    return nullptr;
  }
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) g_live.fetch_add(1, std::memory_order_relaxed);
  return block;
}

AI_API void AiFree(void* ptr) {
  if (ptr == nullptr) return;
  g_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(ptr);
}

}  // extern "C"

namespace standin {

size_t live_allocations() { return g_live.load(); }
size_t total_allocations() { return g_total.load(); }
void fail_next_mallocs(int count) { g_fail_next.store(count > 0 ? count : 0); }

}  // namespace standin
