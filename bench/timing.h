// Timing helpers shared by the benchmark programs. Each program times the driver and its floor
// in pairs, one right after the other with the order alternating, so that a slow spell of a
// shared machine hits both sides of a pair; the ratio reported is the median of the per-pair
// ratios, beside the medians of each side.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace orvend_bench {

// Wall-clock microseconds taken by `work()`.
template <typename Work>
double time_us(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  benchmark::ClobberMemory();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(end - start).count();
}

// Timed samples by name, in the order taken: sample k of two names belongs to the same pair.
class Samples {
 public:
  void add(const std::string& name, double us) { samples_[name].push_back(us); }
  std::size_t count(const std::string& name) const;
  double median(const std::string& name) const;
  double min(const std::string& name) const;
  // Median over the pairs of a[k] / b[k]; 0 when either has no samples.
  double median_ratio(const std::string& a, const std::string& b) const;
  // Median over the pairs of a[k] - b[k]; 0 when either has no samples.
  double median_difference(const std::string& a, const std::string& b) const;

 private:
  std::map<std::string, std::vector<double>> samples_;
};

double median_of(std::vector<double> values);

// Google Benchmark's console output only when asked (--verbose); the programs print their own
// table at the end.
class QuietReporter : public benchmark::ConsoleReporter {
 public:
  explicit QuietReporter(bool echo) : echo_(echo) {}
  bool ReportContext(const Context& context) override {
    return echo_ ? ConsoleReporter::ReportContext(context) : true;
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    if (echo_) ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    if (echo_) ConsoleReporter::Finalize();
  }

 private:
  bool echo_;
};

// The programs' default Google Benchmark flags followed by the command line's own, which
// therefore win. The returned array ends with a null and points into `storage` and `argv`.
std::vector<char*> with_default_flags(int argc, char** argv,
                                      const std::vector<std::string>& defaults,
                                      std::vector<std::string>& storage);

// Removes `flag` from the command line; true when it was there.
bool take_flag(int& argc, char** argv, const char* flag);
// Removes "--verbose" from the command line; true when it was there.
bool take_verbose_flag(int& argc, char** argv);

// The processor's model name as /proc/cpuinfo gives it, and the compiler this program was built
// with: printed beside the times, which hold only for that machine and compiler.
std::string cpu_model();
std::string compiler();

}  // namespace orvend_bench
