// The renderer log: printf-style messages to stderr, plus captures for tests.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace standin {

// The lines are guarded by the sink's mutex, not by one of their own, because emit appends to them
// from whichever thread logs.
struct LogCapture::Impl {
  std::vector<LogLine> lines;
};

// Owns the list of live captures; the friend of LogCapture that may touch its Impl.
struct LogSink {
  static LogSink& get() {
    static LogSink* sink = new LogSink;  // survives static destruction: logs may come late
    return *sink;
  }

  // Trailing line breaks go first, so "done\r\n" is stored as "done". One lock covers both the
  // captures and the printing, so lines have the same order in each.
  void emit(LogLevel level, std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::lock_guard lock(mutex);
    // Captures are filled whether or not stderr output is on.
    for (LogCapture::Impl* capture : captures) capture->lines.push_back({level, text});
    if (to_stderr()) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      // Whole seconds since the sink was made, split for printing: 3725 becomes 01:02:05.
      const long long s = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
      const char* tag = level == LogLevel::Info      ? "INFO"
                        : level == LogLevel::Warning ? "WARNING"
                                                     : "ERROR";
      std::fprintf(stderr, "%02lld:%02lld:%02lld  %-7s | %s\n", s / 3600, (s / 60) % 60, s % 60,
                   tag, text.c_str());
    }
  }

  // The environment is read on first need, and only the exact text "1" turns printing off.
  bool to_stderr() {
    int on = stderr_state.load(std::memory_order_relaxed);
    if (on < 0) {
      const char* quiet = std::getenv("STANDIN_LOG_QUIET");
      int expected = -1;
      // Replaces only the unread state -1. If set_log_to_stderr stores a choice in the meantime,
      // the exchange fails and that choice stands, which is why the state is loaded again
      // afterwards.
      stderr_state.compare_exchange_strong(expected,
                                           (quiet != nullptr && std::string(quiet) == "1") ? 0 : 1);
      on = stderr_state.load();
    }
    return on == 1;
  }

  std::mutex mutex;  // guards captures and every capture's lines
  std::vector<LogCapture::Impl*> captures;
  std::atomic<int> stderr_state{-1};  // -1: not yet read from the environment
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  static void add(LogCapture::Impl* impl) {
    LogSink& s = get();
    std::lock_guard lock(s.mutex);
    s.captures.push_back(impl);
  }
  static void remove(LogCapture::Impl* impl) {
    LogSink& s = get();
    std::lock_guard lock(s.mutex);
    // Erased by pointer value, so captures may end in any order.
    s.captures.erase(std::remove(s.captures.begin(), s.captures.end(), impl), s.captures.end());
  }
};

namespace {
// Starts the log clock when the library loads rather than at the first message.
[[maybe_unused]] const LogSink& g_sink_at_load = LogSink::get();
}  // namespace

LogCapture::LogCapture() : impl_(new Impl) { LogSink::add(impl_); }

LogCapture::~LogCapture() {
  // Must come before the delete: remove waits for the mutex, so an emit in progress has finished
  // with this Impl and later ones no longer find it.
  LogSink::remove(impl_);
  delete impl_;
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard lock(LogSink::get().mutex);
  return impl_->lines;
}

std::vector<LogLine> LogCapture::take() {
  std::vector<LogLine> taken;
  std::lock_guard lock(LogSink::get().mutex);
  // Swapping under the lock empties the capture and hands over its lines in one step, so a line
  // logged at the same time lands either in this batch or in the next.
  taken.swap(impl_->lines);
  return taken;
}

std::vector<std::string> LogCapture::lines(LogLevel level, const std::string& prefix) const {
  std::vector<std::string> out;
  std::lock_guard lock(LogSink::get().mutex);
  for (const LogLine& line : impl_->lines) {
    // A text shorter than the prefix compares unequal, and an empty prefix matches every line of
    // the level.
    if (line.level == level && line.text.compare(0, prefix.size(), prefix) == 0) {
      out.push_back(line.text);
    }
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(LogSink::get().mutex);
  impl_->lines.clear();
}

void set_log_to_stderr(bool on) { LogSink::get().stderr_state.store(on ? 1 : 0); }

namespace detail {

void log_v(LogLevel level, const char* format, va_list args) {
  if (format == nullptr) format = "(null)";
  char buffer[1024];
  va_list again;
  // The first vsnprintf uses up args, so a second pass for long messages needs its own copy, made
  // beforehand.
  va_copy(again, args);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  std::string text;
  if (n < 0) {
    // On a formatting error the raw format string is logged instead of losing the message.
    text = format;
  } else if (static_cast<size_t>(n) < sizeof buffer) {
    // n excludes the terminator: 1023 characters still fit in the buffer, while 1024 take the
    // branch below.
    text.assign(buffer, static_cast<size_t>(n));
  } else {
    text.resize(static_cast<size_t>(n));
    // The extra one is for the terminator, which lands on the string's own closing null.
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  // Ends only the copy; args is ended by the function that started it.
  va_end(again);
  LogSink::get().emit(level, std::move(text));
}

void log(LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_v(level, format, args);
  va_end(args);
}

}  // namespace detail
}  // namespace standin

extern "C" {

AI_API void AiMsgInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  standin::detail::log_v(standin::LogLevel::Info, format, args);
  va_end(args);
}

AI_API void AiMsgWarning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  standin::detail::log_v(standin::LogLevel::Warning, format, args);
  va_end(args);
}

AI_API void AiMsgError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  standin::detail::log_v(standin::LogLevel::Error, format, args);
  va_end(args);
}

}  // extern "C"
