#include "bridge/lifecycle.h"

#include <cstdint>

#include "bridge/bridge.h"
#include "bridge/contract.h"
#include "node_values/node_values.h"

namespace orvend {
namespace {

// Inclusive bounds to a size, in 64 bits: INT_MIN .. INT_MAX is 2^32 pixels.
int64_t extent(int min, int max) { return int64_t{max} - int64_t{min} + 1; }

// Buckets of b × b along one side of W pixels: ⌈W / b⌉, at most 2^32; 0 for a bucket size of
// zero or less, which a renderer does not pass.
int64_t buckets_along(int64_t pixels, int bucket_size) {
  if (bucket_size <= 0 || pixels <= 0) return 0;
  return (pixels - 1) / bucket_size + 1;
}

}  // namespace

void render_start(const AtNode* node, const AtBBox2& data_window, int bucket_size) {
  const unsigned channels = channel_count(node);
  const RenderShape shape = read_render_shape(node);

  bridge::begin_render();
  AiMsgInfo("%s", contract::kLogRenderStartSending);
  const int64_t width = extent(data_window.minx, data_window.maxx);
  const int64_t height = extent(data_window.miny, data_window.maxy);
  const bool region = width != shape.xres || height != shape.yres;
  using bridge::Arg;
  bridge::invoke(
      contract::kRenderSetup,
      std::array<Arg, 11>{
          Arg::text(shape.node_name), Arg::text(shape.camera_name), Arg::signed32(shape.xres),
          Arg::signed32(shape.yres), Arg::signed32(static_cast<int32_t>(channels)),
          Arg::flag(region),
          Arg::product(buckets_along(width, bucket_size), buckets_along(height, bucket_size)),
          Arg::signed32(data_window.minx), Arg::signed32(data_window.miny),
          Arg::signed32(data_window.maxx), Arg::signed32(data_window.maxy)});
  AiMsgInfo("%s", contract::kLogRenderStartSent);
}

void render_finish() {
  AiMsgInfo("%s", contract::kLogClose);
  bridge::invoke(contract::kRenderFinished);
}

}  // namespace orvend
