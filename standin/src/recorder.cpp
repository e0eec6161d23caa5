// CallRecorder: while one lives, the observed Ai* calls append what they saw here.
#include "internal.h"

namespace standin {
namespace detail {

std::atomic<bool> g_recording{false};

namespace {
struct Recorded {
  std::mutex mutex;
  std::vector<QuantizeCall> quantize;
  std::vector<ColorTransformCall> color;
  std::vector<MatrixMultCall> matrix;
  std::vector<size_t> malloc_sizes;

  void clear() {
    quantize.clear();
    color.clear();
    matrix.clear();
    malloc_sizes.clear();
  }
};

Recorded& recorded() {
  static Recorded* r = new Recorded;
  return *r;
}

// Appends under the lock, re-checking the flag: a call that saw the flag just before the
// recorder died must not leave its record for the next recorder.
template <typename T>
void append(std::vector<T> Recorded::*list, const T& item) {
  Recorded& r = recorded();
  std::lock_guard lock(r.mutex);
  if (g_recording.load(std::memory_order_relaxed)) (r.*list).push_back(item);
}
}  // namespace

void record_quantize(const QuantizeCall& call) { append(&Recorded::quantize, call); }
void record_color_transform(const ColorTransformCall& call) { append(&Recorded::color, call); }
void record_matrix_mult(const MatrixMultCall& call) { append(&Recorded::matrix, call); }
void record_malloc(size_t size) { append(&Recorded::malloc_sizes, size); }

}  // namespace detail

using detail::recorded;

CallRecorder::CallRecorder() {
  std::lock_guard lock(recorded().mutex);
  if (detail::g_recording.load()) {
    detail::log(LogLevel::Warning, "CallRecorder: another recorder is alive; sharing its records");
  }
  recorded().clear();
  detail::g_recording.store(true);
}

CallRecorder::~CallRecorder() {
  std::lock_guard lock(recorded().mutex);
  detail::g_recording.store(false);
  recorded().clear();
}

std::vector<QuantizeCall> CallRecorder::quantize_calls() const {
  std::lock_guard lock(recorded().mutex);
  return recorded().quantize;
}

std::vector<ColorTransformCall> CallRecorder::color_transform_calls() const {
  std::lock_guard lock(recorded().mutex);
  return recorded().color;
}

std::vector<MatrixMultCall> CallRecorder::matrix_mult_calls() const {
  std::lock_guard lock(recorded().mutex);
  return recorded().matrix;
}

std::vector<size_t> CallRecorder::malloc_sizes() const {
  std::lock_guard lock(recorded().mutex);
  return recorded().malloc_sizes;
}

void CallRecorder::clear() {
  std::lock_guard lock(recorded().mutex);
  recorded().clear();
}

}  // namespace standin
