// How standin-render prints the renderer's log: warnings and errors always, info lines with
// --verbose, without tearing the progress line on the terminal.
#pragma once

#include <standin/host.h>

#include <cstddef>

namespace standin_render {

class LogPrinter {
 public:
  explicit LogPrinter(bool verbose) : verbose_(verbose) {}

  // Prints the lines recorded by `capture` since the last call and removes them from it, so that
  // each line costs the same however long the log; clears a progress line that is on the
  // terminal first.
  void flush(standin::LogCapture& capture, bool& progress_on_screen);

  // Error lines seen by flush so far.
  size_t errors() const { return errors_; }

 private:
  bool verbose_;
  size_t errors_ = 0;
};

}  // namespace standin_render
