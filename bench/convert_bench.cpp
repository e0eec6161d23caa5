// Bucket conversion against its floor: for every kind × pixel type × channel count one 64 × 64
// bucket is converted with the driver's orvend::convert_bucket and run through the floor loop
// that makes only the renderer calls the conversion must make.
//
// Two modes:
//  - by default each case is timed in alternating pairs, and the medians and ratios are printed
//    with the processor and the compiler they hold for (information: times move between
//    machines and compilers);
//  - with --instructions, under `valgrind --tool=callgrind`, each case's conversion and floor run
//    once each after a warm-up, and callgrind dumps the instructions of each into a file of its
//    own named by the case (bench/instruction_gate.py reads them and holds the gate).
#include <ai.h>
#include <benchmark/benchmark.h>
#include <standin/host.h>
#include <valgrind/callgrind.h>

#include <array>
#include <cstdio>
#include <iterator>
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
constexpr orvend::Tile kTile{640, 384, kSize, kSize};
// Time ratios above this are marked; the gate itself is the instruction count's.
constexpr double kTarget = 1.15;
// Pairs timed per repetition; the repetitions of all cases run in random interleaved order.
constexpr int kPairsPerRepetition = 20;

struct PixelType {
  int code;
  const char* label;
};

constexpr std::array<PixelType, 4> kPixelTypes = {{{AI_TYPE_FLOAT, "float"},
                                                   {AI_TYPE_RGB, "rgb"},
                                                   {AI_TYPE_RGBA, "rgba"},
                                                   {AI_TYPE_VECTOR, "vector"}}};
constexpr std::array<unsigned, 2> kChannels = {4, 3};

// One case: its bucket data, the floor's quantiser values (floor.h), and the two loops, ready to
// run into the shared output buffers.
struct Case {
  std::string label;  // "beauty/rgba/4ch"
  const orvend_bench::Floats* data;
  const orvend_bench::Floats* prepared;
  OutputKind kind;
  int pixel_type;
  orvend::ConversionContext context;
  orvend_bench::FloorLoop floor;
  FloorContext floor_context;
};

alignas(4096) std::array<uint8_t, kSize * kSize * 4> g_converted;
alignas(4096) std::array<uint8_t, kSize * kSize * 4> g_floored;

void convert(const Case& c) {
  orvend::convert_bucket(c.kind, c.pixel_type, c.data->data(), kTile, c.context,
                         g_converted.data());
}

void run_floor(const Case& c) {
  c.floor(c.data->data(), c.prepared->data(), kTile.x, kTile.y, kTile.width, kTile.height,
          c.floor_context, g_floored.data());
}

// The renderer state a bucket's conversion reads: a default colour manager, the screen matrix,
// the depth range and the background.
orvend::ConversionContext make_context(AtUniverse* universe) {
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
  return context;
}

// One bucket of data per kind × pixel type, the same bytes for the conversion and its floor,
// and a case per channel count. `data` and `prepared` hold the arrays the cases point into.
std::vector<Case> make_cases(const orvend::ConversionContext& context,
                             std::vector<orvend_bench::Floats>& data,
                             std::vector<orvend_bench::Floats>& prepared) {
  FloorContext floor_context;
  floor_context.world_to_screen = context.world_to_screen;
  floor_context.color_manager = context.color_manager;
  floor_context.color_space = context.color_space;
  // Every kind of the driver's table, labelled by its pass.
  data.reserve(std::size(orvend::kKinds) * kPixelTypes.size());
  prepared.reserve(std::size(orvend::kKinds) * kPixelTypes.size());
  std::vector<Case> cases;
  for (const orvend::KindOutput& kind : orvend::kKinds) {
    for (const PixelType& type : kPixelTypes) {
      data.push_back(orvend_bench::make_bucket_data(kind.kind, type.code, kTile.x, kTile.y,
                                                    kTile.width, kTile.height));
      prepared.push_back(orvend_bench::quantiser_inputs(
          kind.kind, type.code, data.back(), kTile.x, kTile.y, kTile.width, kTile.height, context));
      for (unsigned channels : kChannels) {
        orvend::ConversionContext case_context = context;
        case_context.channels = channels;
        cases.push_back(
            {std::string(kind.pass_name) + "/" + type.label + "/" + std::to_string(channels) + "ch",
             &data.back(), &prepared.back(), kind.kind, type.code, case_context,
             orvend_bench::floor_loop(kind.kind, type.code, channels), floor_context});
      }
    }
  }
  return cases;
}

// Under callgrind: one dump per case and side, named "convert/<case>" and "floor/<case>". The
// first run of each loop resolves its calls into the renderer's library and is not counted.
int count_instructions(const std::vector<Case>& cases) {
  if (RUNNING_ON_VALGRIND == 0) {
    std::fprintf(stderr, "--instructions counts under valgrind --tool=callgrind only\n");
    return 2;
  }
  for (const Case& c : cases) {
    convert(c);
    run_floor(c);
    // The macro takes the name's address apart from the request: the names must outlive it.
    const std::string convert_name = "convert/" + c.label;
    const std::string floor_name = "floor/" + c.label;
    CALLGRIND_ZERO_STATS;
    convert(c);
    CALLGRIND_DUMP_STATS_AT(convert_name.c_str());
    run_floor(c);
    CALLGRIND_DUMP_STATS_AT(floor_name.c_str());
  }
  return 0;
}

// Each iteration converts the bucket once and runs its floor once, in alternating order.
void register_timings(const std::vector<Case>& cases, orvend_bench::Samples& samples) {
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark(c.label.c_str(),
                                 [&c, &samples](benchmark::State& state) {
                                   bool convert_first = true;
                                   for (auto _ : state) {
                                     double convert_us = 0.0;
                                     double floor_us = 0.0;
                                     if (convert_first) {
                                       convert_us = orvend_bench::time_us([&c] { convert(c); });
                                       floor_us = orvend_bench::time_us([&c] { run_floor(c); });
                                     } else {
                                       floor_us = orvend_bench::time_us([&c] { run_floor(c); });
                                       convert_us = orvend_bench::time_us([&c] { convert(c); });
                                     }
                                     convert_first = !convert_first;
                                     samples.add("convert/" + c.label, convert_us);
                                     samples.add("floor/" + c.label, floor_us);
                                   }
                                 })
        ->Iterations(kPairsPerRepetition)
        ->Unit(benchmark::kMicrosecond);
  }
}

void report_timings(const std::vector<Case>& cases, const orvend_bench::Samples& samples) {
  std::printf(
      "\nBucket conversion, 64 x 64 pixels: time per bucket, conversion and floor timed in "
      "alternating pairs\n");
  std::printf("measured on: %s, built with %s\n", orvend_bench::cpu_model().c_str(),
              orvend_bench::compiler().c_str());
  std::printf("%-20s %12s %12s %8s %11s %6s\n", "case", "convert us", "floor us", "ratio",
              "med/med", "pairs");
  int over = 0;
  int under_floor = 0;
  int shown = 0;
  for (const Case& c : cases) {
    const std::string convert_name = "convert/" + c.label;
    const std::string floor_name = "floor/" + c.label;
    if (samples.count(convert_name) == 0) continue;
    const double ratio = samples.median_ratio(convert_name, floor_name);
    ++shown;
    if (ratio > kTarget) ++over;
    if (ratio < 1.0) ++under_floor;
    std::printf("%-20s %12.2f %12.2f %8.3f %11.3f %6zu%s\n", c.label.c_str(),
                samples.median(convert_name), samples.median(floor_name), ratio,
                samples.median(convert_name) / samples.median(floor_name),
                samples.count(convert_name),
                ratio > kTarget ? "  over 1.15"
                : ratio < 1.0   ? "  under the floor"
                                : "");
  }
  if (shown > 0) {
    std::printf("ratio: median over pairs of convert / floor; med/med: ratio of the medians\n");
    std::printf(
        "time ratios, for information (they hold for this machine and compiler; the gate is the "
        "instruction count, bench/instruction_gate.py): %d of %d over %.2f, %d under 1\n",
        over, shown, kTarget, under_floor);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool verbose = orvend_bench::take_verbose_flag(argc, argv);
  const bool instructions = orvend_bench::take_flag(argc, argv, "--instructions");

  AtUniverse* universe = standin::universe_create();
  const orvend::ConversionContext context = make_context(universe);
  std::vector<orvend_bench::Floats> data;
  std::vector<orvend_bench::Floats> prepared;
  const std::vector<Case> cases = make_cases(context, data, prepared);

  int status = 0;
  if (instructions) {
    status = count_instructions(cases);
  } else {
    static orvend_bench::Samples samples;
    register_timings(cases, samples);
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
    report_timings(cases, samples);
  }
  standin::universe_destroy(universe);
  return status;
}
