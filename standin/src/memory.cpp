// AiMalloc / AiFree with live and total counters, and injected failures for tests.
#include <cstdlib>

#include "internal.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <mutex>
#include <set>
#endif

namespace {
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_total{0};
std::atomic<int> g_fail_next{0};

// Takes one pending failure, if any.
bool take_failure() {
  // A failed exchange reloads pending, so the loop retries with the current count and never takes
  // it below zero. With 2 pending and three threads calling at once, exactly two get true.
  int pending = g_fail_next.load(std::memory_order_relaxed);
  while (pending > 0 && !g_fail_next.compare_exchange_weak(pending, pending - 1)) {
  }
  return pending > 0;
}

#if defined(_WIN32)
// Blocks placed above 4 GiB, each on pages of its own, at addresses that only grow.
std::atomic<bool> g_high{false};
// Guards both the set of blocks and the next address.
std::mutex g_high_mutex;
std::set<void*> g_high_blocks;
uintptr_t g_high_next = uintptr_t{0x7} << 32;  // 28 GiB

void* allocate_high(size_t size) {
  const std::lock_guard<std::mutex> hold(g_high_mutex);
  constexpr uintptr_t kGranularity = 64 * 1024;
  for (int attempt = 0; attempt < 256; ++attempt) {
    void* block = VirtualAlloc(reinterpret_cast<void*>(g_high_next), size, MEM_RESERVE | MEM_COMMIT,
                               PAGE_READWRITE);
    if (block != nullptr) {
      // Rounds up to whole 64 KiB units and leaves one more as a gap: a block of 70000 bytes
      // advances the address by 196608.
      g_high_next += (size + kGranularity - 1) / kGranularity * kGranularity + kGranularity;
      g_high_blocks.insert(block);
      return block;
    }
    // The range could not be had, so try 1 GiB further on; after 256 attempts the allocation fails
    // with null.
    g_high_next += uintptr_t{1} << 30;
  }
  return nullptr;
}

// True when `block` was placed above 4 GiB; then it is given back.
bool free_high(void* block) {
  const std::lock_guard<std::mutex> hold(g_high_mutex);
  // Looks the block up rather than testing g_high, so blocks are freed correctly after the switch
  // has changed.
  if (g_high_blocks.erase(block) == 0) return false;
  VirtualFree(block, 0, MEM_RELEASE);
  return true;
}
#endif
}  // namespace

extern "C" {

AI_API void* AiMalloc(size_t size) {
  // Counted and recorded before a failure is injected, so refused calls show up in both.
  g_total.fetch_add(1, std::memory_order_relaxed);
  if (STANDIN_UNLIKELY(standin::detail::g_recording.load(std::memory_order_relaxed))) {
    standin::detail::record_malloc(size);
  }
  if (STANDIN_UNLIKELY(g_fail_next.load(std::memory_order_relaxed) > 0) && take_failure()) {
    return nullptr;
  }
#if defined(_WIN32)
  void* block =
      g_high.load() ? allocate_high(size == 0 ? 1 : size) : std::malloc(size == 0 ? 1 : size);
#else
  void* block = std::malloc(size == 0 ? 1 : size);
#endif
  // Only blocks really handed out count as live. A size of 0 asks for one byte above, so null
  // always means failure.
  if (block != nullptr) g_live.fetch_add(1, std::memory_order_relaxed);
  return block;
}

AI_API void AiFree(void* ptr) {
  if (ptr == nullptr) return;
  g_live.fetch_sub(1, std::memory_order_relaxed);
#if defined(_WIN32)
  if (free_high(ptr)) return;
#endif
  std::free(ptr);
}

}  // extern "C"

namespace standin {

size_t live_allocations() { return g_live.load(); }
size_t total_allocations() { return g_total.load(); }
// Replaces what is still pending rather than adding to it; negative counts act as 0.
void fail_next_mallocs(int count) { g_fail_next.store(count > 0 ? count : 0); }

#if defined(_WIN32)
void allocate_above_4gib(bool on) { g_high.store(on); }
#else
void allocate_above_4gib(bool) {}
#endif

}  // namespace standin
