#include "bridge/lifecycle.h"

#include "bridge/bridge.h"
#include "bridge/contract.h"
#include "buckets/deliver.h"
#include "plugin/settings.h"

namespace orvend {
namespace {

long long ceil_div(long long n, long long d) { return n <= 0 ? 0 : (n - 1) / d + 1; }

}  // namespace

int bucket_count(int width, int height, int bucket_size) {
  if (bucket_size <= 0) return 0;
  return static_cast<int>(ceil_div(width, bucket_size) * ceil_div(height, bucket_size));
}

void render_start(const AtNode* node, const AtBBox2& data_window, int bucket_size) {
  const unsigned channels = channel_count(node);
  reset_bucket_counter();
  const RenderShape shape = read_render_shape(node);

  AiMsgInfo("%s", contract::kLogRenderStartSending);
  const int width = data_window.maxx - data_window.minx + 1;
  const int height = data_window.maxy - data_window.miny + 1;
  const bool region = width != shape.xres || height != shape.yres;
  using bridge::Arg;
  bridge::invoke(contract::kRenderSetup,
                 std::array<Arg, 11>{Arg::text(shape.node_name), Arg::text(shape.camera_name),
                                     Arg::signed32(shape.xres), Arg::signed32(shape.yres),
                                     Arg::signed32(static_cast<int32_t>(channels)), Arg::flag(region),
                                     Arg::signed32(bucket_count(width, height, bucket_size)),
                                     Arg::signed32(data_window.minx), Arg::signed32(data_window.miny),
                                     Arg::signed32(data_window.maxx), Arg::signed32(data_window.maxy)});
  AiMsgInfo("%s", contract::kLogRenderStartSent);
}

void render_finish() {
  AiMsgInfo("%s", contract::kLogClose);
  bridge::invoke(contract::kRenderFinished);
}

}  // namespace orvend
