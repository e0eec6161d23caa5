// standin-log-bench: what standin-render's log handling costs per line, for a short and a long
// render. Each line is logged as the driver logs it (AiMsgInfo, recorded by a LogCapture) and
// then handed to the printer, as standin-render does after every bucket. Prints the median cost
// per line of each size and their ratio; with --max-ratio, exits 1 when the ratio is larger.
#include <standin/host.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log_printer.h"

namespace {

// Nanoseconds per line of one run of `lines` lines.
double cost_per_line(long lines) {
  standin::LogCapture capture;
  standin_render::LogPrinter printer(false);
  bool progress_on_screen = false;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < lines; ++i) {
    AiMsgInfo("[orvend_disp] driver_write_bucket");
    printer.flush(capture, progress_on_screen);
  }
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / static_cast<double>(lines);
}

double median_cost(long lines, int runs) {
  std::vector<double> costs;
  for (int r = 0; r < runs; ++r) costs.push_back(cost_per_line(lines));
  std::sort(costs.begin(), costs.end());
  return costs[costs.size() / 2];
}

long number_after(int& i, int argc, char** argv) {
  if (i + 1 >= argc) {
    std::fprintf(stderr, "standin-log-bench: %s needs a value\n", argv[i]);
    std::exit(2);
  }
  return std::strtol(argv[++i], nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  long small = 1000, large = 100000;
  int runs = 5;
  double max_ratio = 0.0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--small") == 0) {
      small = number_after(i, argc, argv);
    } else if (std::strcmp(argv[i], "--large") == 0) {
      large = number_after(i, argc, argv);
    } else if (std::strcmp(argv[i], "--runs") == 0) {
      runs = static_cast<int>(number_after(i, argc, argv));
    } else if (std::strcmp(argv[i], "--max-ratio") == 0 && i + 1 < argc) {
      max_ratio = std::strtod(argv[++i], nullptr);
    } else {
      std::fprintf(stderr,
                   "usage: standin-log-bench [--small N] [--large N] [--runs N] [--max-ratio R]\n");
      return 2;
    }
  }
  if (small <= 0 || large <= 0 || runs <= 0) {
    std::fprintf(stderr, "standin-log-bench: sizes and runs must be positive\n");
    return 2;
  }
  standin::set_log_to_stderr(false);
  median_cost(small, 1);  // warm up
  // The short run is repeated so that it takes about as long in all as the long one.
  const int small_runs = runs * static_cast<int>(std::max(1L, std::min(large / small, 50L)));
  const double at_small = median_cost(small, small_runs);
  const double at_large = median_cost(large, runs);
  const double ratio = at_large / at_small;
  std::printf(
      "log cost per line: %.1f ns at %ld lines (median of %d), %.1f ns at %ld lines "
      "(median of %d), ratio %.2f\n",
      at_small, small, small_runs, at_large, large, runs, ratio);
  if (max_ratio > 0.0 && ratio > max_ratio) {
    std::printf("ratio %.2f is above the limit %.2f\n", ratio, max_ratio);
    return 1;
  }
  return 0;
}
