// Bucket conversion against its floor: for every kind × pixel type × channel count one 64 × 64
// bucket is converted with the driver's orvend::convert_bucket and, in the same run and in
// alternating pairs, run through the floor loop that makes only the renderer calls the
// conversion must make. Prints the medians and the ratio per case.
#include <ai.h>
#include <benchmark/benchmark.h>
#include <standin/host.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "bucket_data.h"
#include "buckets/convert.h"
#include "floor.h"
#include "timing.h"

namespace {

using orvend::OutputKind;
using orvend_bench::FloorContext;

constexpr int kSize = 64;
// Where the bucket sits in the image; the quantiser's dither depends on it.
constexpr int kX0 = 640;
constexpr int kY0 = 384;
constexpr double kTarget = 1.15;
// Pairs timed per repetition; the repetitions of all cases run in random interleaved order.
constexpr int kPairsPerRepetition = 20;

struct Kind {
  OutputKind kind;
  const char* label;
};
struct PixelType {
  int code;
  const char* label;
};

constexpr std::array<Kind, 3> kKinds = {{{OutputKind::Beauty, "beauty"},
                                         {OutputKind::Normals, "normals"},
                                         {OutputKind::Depth, "depth"}}};
constexpr std::array<PixelType, 4> kPixelTypes = {{{AI_TYPE_FLOAT, "float"},
                                                   {AI_TYPE_RGB, "rgb"},
                                                   {AI_TYPE_RGBA, "rgba"},
                                                   {AI_TYPE_VECTOR, "vector"}}};
constexpr std::array<unsigned, 2> kChannels = {4, 3};

struct Case {
  std::string label;  // "beauty/rgba/4ch"
  OutputKind kind;
  int pixel_type;
  unsigned channels;
  const orvend_bench::Floats* data;
  const orvend_bench::Floats* prepared;  // the floor's quantiser values (floor.h)
};

}  // namespace

int main(int argc, char** argv) {
  const bool verbose = orvend_bench::take_verbose_flag(argc, argv);

  // The renderer state a bucket's conversion reads: a default colour manager, the screen
  // matrix, the depth range and the background.
  AtUniverse* universe = standin::universe_create();
  AtNode* color_manager =
      standin::node_create(universe, "color_manager_ocio", "bench_color_manager");
  AtString narrow;
  AtString linear;
  AiColorManagerGetDefaults(color_manager, narrow, linear);

  orvend::ConversionContext context;
  context.world_to_camera = standin::identity_matrix();
  context.world_to_screen = orvend_bench::screen_matrix();
  context.min_depth = orvend_bench::kMinDepth;
  context.max_depth = orvend_bench::kMaxDepth;
  context.background = orvend_bench::kBackground;
  context.color_manager = color_manager;
  context.color_space = narrow.empty() ? linear : narrow;

  FloorContext floor_context;
  floor_context.world_to_screen = context.world_to_screen;
  floor_context.color_manager = context.color_manager;
  floor_context.color_space = context.color_space;

  // One bucket of data per kind × pixel type; the same bytes for the conversion and its floor.
  std::vector<orvend_bench::Floats> data;
  std::vector<orvend_bench::Floats> prepared_values;
  data.reserve(kKinds.size() * kPixelTypes.size());
  prepared_values.reserve(kKinds.size() * kPixelTypes.size());
  std::vector<Case> cases;
  for (const Kind& kind : kKinds) {
    for (const PixelType& type : kPixelTypes) {
      data.push_back(orvend_bench::make_bucket_data(kind.kind, type.code, kX0, kY0, kSize, kSize));
      prepared_values.push_back(orvend_bench::quantiser_inputs(kind.kind, type.code, data.back(),
                                                               kX0, kY0, kSize, kSize, context));
      for (unsigned channels : kChannels) {
        cases.push_back(
            {std::string(kind.label) + "/" + type.label + "/" + std::to_string(channels) + "ch",
             kind.kind, type.code, channels, &data.back(), &prepared_values.back()});
      }
    }
  }

  alignas(4096) static std::array<uint8_t, kSize * kSize * 4> converted;
  alignas(4096) static std::array<uint8_t, kSize * kSize * 4> floored;
  static orvend_bench::Samples samples;
  for (const Case& c : cases) {
    orvend::ConversionContext case_context = context;
    case_context.channels = c.channels;
    const orvend_bench::FloorLoop floor =
        orvend_bench::floor_loop(c.kind, c.pixel_type, c.channels);
    // Each iteration converts the bucket once and runs its floor once, in alternating order.
    benchmark::RegisterBenchmark(c.label.c_str(),
                                 [c, case_context, floor, floor_context](benchmark::State& state) {
                                   const float* source = c.data->data();
                                   auto convert = [&] {
                                     orvend::convert_bucket(c.kind, c.pixel_type, source,
                                                            {kX0, kY0, kSize, kSize}, case_context,
                                                            converted.data());
                                   };
                                   auto run_floor = [&] {
                                     floor(source, c.prepared->data(), kX0, kY0, kSize, kSize,
                                           floor_context, floored.data());
                                   };
                                   bool convert_first = true;
                                   for (auto _ : state) {
                                     double convert_us = 0.0;
                                     double floor_us = 0.0;
                                     if (convert_first) {
                                       convert_us = orvend_bench::time_us(convert);
                                       floor_us = orvend_bench::time_us(run_floor);
                                     } else {
                                       floor_us = orvend_bench::time_us(run_floor);
                                       convert_us = orvend_bench::time_us(convert);
                                     }
                                     convert_first = !convert_first;
                                     samples.add("convert/" + c.label, convert_us);
                                     samples.add("floor/" + c.label, floor_us);
                                   }
                                 })
        ->Iterations(kPairsPerRepetition)
        ->Unit(benchmark::kMicrosecond);
  }

  std::vector<std::string> storage;
  std::vector<char*> args = orvend_bench::with_default_flags(
      argc, argv, {"--benchmark_repetitions=15", "--benchmark_enable_random_interleaving=true"},
      storage);
  int args_count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&args_count, args.data());
  if (benchmark::ReportUnrecognizedArguments(args_count, args.data())) return 2;

  orvend_bench::QuietReporter reporter(verbose);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf(
      "\nBucket conversion, 64 x 64 pixels: time per bucket, conversion and floor timed in "
      "alternating pairs\n");
  std::printf("%-20s %12s %12s %8s %11s %6s\n", "case", "convert us", "floor us", "ratio",
              "med/med", "pairs");
  int missed = 0;
  int shown = 0;
  for (const Case& c : cases) {
    const std::string convert = "convert/" + c.label;
    const std::string floor = "floor/" + c.label;
    if (samples.count(convert) == 0) continue;
    const double ratio = samples.median_ratio(convert, floor);
    ++shown;
    if (ratio > kTarget) ++missed;
    std::printf("%-20s %12.2f %12.2f %8.3f %11.3f %6zu%s\n", c.label.c_str(),
                samples.median(convert), samples.median(floor), ratio,
                samples.median(convert) / samples.median(floor), samples.count(convert),
                ratio > kTarget ? "  over target" : "");
  }
  if (shown > 0) {
    std::printf("ratio: median over pairs of convert / floor; med/med: ratio of the medians\n");
    std::printf("target: ratio <= %.2f in every case: %s (%d of %d over)\n", kTarget,
                missed == 0 ? "met" : "NOT met", missed, shown);
  }
  standin::universe_destroy(universe);
  return 0;
}
