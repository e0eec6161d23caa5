/*
 * Reduces recorded timings to medians, minima and per-pair comparisons, edits the benchmark
 * command line, and names the machine and compiler for the report. The Samples queries look names
 * up with find, so asking for an unknown name yields zero and adds no entry to the map. Both
 * pairwise queries match samples by index and hand their derived list to the same median routine.
 */
#include "timing.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace orvend_bench {

// Takes its own copy because sorting in place would destroy the order that pairs samples by index.
// An even count averages the two middle values: {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives 2.5.
double median_of(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

std::size_t Samples::count(const std::string& name) const {
  const auto it = samples_.find(name);
  return it == samples_.end() ? 0 : it->second.size();
}

double Samples::median(const std::string& name) const {
  const auto it = samples_.find(name);
  return it == samples_.end() ? 0.0 : median_of(it->second);
}

double Samples::min(const std::string& name) const {
  const auto it = samples_.find(name);
  if (it == samples_.end() || it->second.empty()) return 0.0;
  return *std::min_element(it->second.begin(), it->second.end());
}

double Samples::median_ratio(const std::string& a, const std::string& b) const {
  const auto ia = samples_.find(a);
  const auto ib = samples_.find(b);
  if (ia == samples_.end() || ib == samples_.end()) return 0.0;
  // Samples beyond the shorter series have no partner and are left out.
  const std::size_t n = std::min(ia->second.size(), ib->second.size());
  std::vector<double> ratios;
  ratios.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    // A pair with a zero divisor is dropped; if none remain, the median of the empty list is 0.
    if (ib->second[k] > 0.0) ratios.push_back(ia->second[k] / ib->second[k]);
  }
  return median_of(ratios);
}

double Samples::median_difference(const std::string& a, const std::string& b) const {
  const auto ia = samples_.find(a);
  const auto ib = samples_.find(b);
  if (ia == samples_.end() || ib == samples_.end()) return 0.0;
  const std::size_t n = std::min(ia->second.size(), ib->second.size());
  std::vector<double> differences;
  differences.reserve(n);
  for (std::size_t k = 0; k < n; ++k) differences.push_back(ia->second[k] - ib->second[k]);
  return median_of(differences);
}

std::vector<char*> with_default_flags(int argc, char** argv,
                                      const std::vector<std::string>& defaults,
                                      std::vector<std::string>& storage) {
  // The result holds raw pointers into these strings, so storage must outlive it and stay
  // unmodified.
  storage = defaults;
  std::vector<char*> args;
  args.push_back(argv[0]);
  for (std::string& flag : storage) args.push_back(flag.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  // The terminator counts in size(), so the matching argc is size() - 1.
  args.push_back(nullptr);
  return args;
}

bool take_flag(int& argc, char** argv, const char* flag) {
  bool found = false;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) {
      found = true;
    } else {
      // Compacts in place: out never passes i, so no unread argument is overwritten.
      argv[out++] = argv[i];
    }
  }
  argc = out;
  argv[argc] = nullptr;
  return found;
}

bool take_verbose_flag(int& argc, char** argv) { return take_flag(argc, argv, "--verbose"); }

std::string cpu_model() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    // Searching backwards from position 0 can match only at the line's start.
    if (line.rfind("model name", 0) != 0) continue;
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return "unknown CPU";
}

// Clang also defines __GNUC__, so it has to be tested first.
std::string compiler() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown compiler";
#endif
}

}  // namespace orvend_bench
