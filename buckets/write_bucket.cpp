#include "buckets/write_bucket.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "bridge/bridge.h"
#include "bridge/contract.h"
#include "buckets/convert.h"
#include "node_values/node_values.h"

namespace orvend {
namespace {

std::atomic<uint32_t> g_bucket_counter{0};

struct RendererFree {
  void operator()(uint8_t* block) const { AiFree(block); }
};
using Buffer = std::unique_ptr<uint8_t, RendererFree>;

void deliver(uint32_t index, Tile tile, unsigned channels, OutputKind kind, const uint8_t* buffer) {
  using bridge::Arg;
  bridge::invoke(
      contract::kReceiveBucket,
      std::array<Arg, 8>{Arg::unsigned32(index), Arg::signed32(tile.x), Arg::signed32(tile.y),
                         Arg::signed32(tile.width), Arg::signed32(tile.height),
                         Arg::unsigned32(channels), Arg::unsigned32(static_cast<uint32_t>(kind)),
                         Arg::address(buffer)});
}

uint32_t next_bucket_index() { return g_bucket_counter.fetch_add(1); }

// Bytes of one bucket's buffer, without 32-bit overflow; 0 for an empty (or negative) size.
std::size_t bucket_buffer_size(Tile tile, unsigned channels) {
  if (tile.width <= 0 || tile.height <= 0) return 0;
  return static_cast<std::size_t>(tile.width) * static_cast<std::size_t>(tile.height) * channels;
}

}  // namespace

void reset_bucket_counter() { g_bucket_counter.store(0); }

void write_bucket(const AtNode* node, AtOutputIterator* iterator, Tile tile) {
  // The channel count is read first, before the log line; from here on the context carries it.
  const unsigned channels = channel_count(node);
  AiMsgInfo("%s", contract::kLogWriteBucket);
  // Taken once, up front: every delivery of this call carries the same index, and calls that
  // overlap still get distinct ones.
  const uint32_t index = next_bucket_index();
  const ConversionContext context = read_conversion_context(node, channels);

  const std::size_t size = bucket_buffer_size(tile, context.channels);
  const Buffer buffer(static_cast<uint8_t*>(AiMalloc(size)));
  if (!buffer && size > 0) {
    bridge::report_failure(contract::kNoBuffer);
    return;
  }

  AtString name;
  int pixel_type = 0;
  const void* data = nullptr;
  while (AiOutputIteratorGetNext(iterator, &name, &pixel_type, &data)) {
    const OutputKind kind = classify_output(name.c_str());
    if (kind == OutputKind::None) continue;
    convert_bucket(kind, pixel_type, data, tile, context, buffer.get());
    deliver(index, tile, context.channels, kind, buffer.get());
  }
}

}  // namespace orvend
