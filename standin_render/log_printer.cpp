/*
 * Takes the recorded lines out of the capture, counts the errors and prints what the verbosity
 * allows to stderr.
 */
#include "log_printer.h"

#include <cstdio>

namespace standin_render {

void LogPrinter::flush(standin::LogCapture& capture, bool& progress_on_screen) {
  for (const standin::LogLine& line : capture.take()) {
    if (line.level == standin::LogLevel::Error) ++errors_;
    const char* level = line.level == standin::LogLevel::Error     ? "ERROR  "
                        : line.level == standin::LogLevel::Warning ? "WARNING"
                                                                   : "INFO   ";
    // Skipped before the progress line is touched, so a hidden info line does not wipe it from the
    // terminal.
    if (line.level == standin::LogLevel::Info && !verbose_) continue;
    if (progress_on_screen) {
      std::fputs("\r\033[K", stderr);
      progress_on_screen = false;
    }
    std::fprintf(stderr, "%s | %s\n", level, line.text.c_str());
  }
}

}  // namespace standin_render
