// standin-render's progress line on a terminal, kept apart from everything else written to
// stderr: the renderer's log, and what Python and the callbacks module print.
#pragma once

#include <mutex>
#include <string>
#include <thread>

namespace standin_render {

// On a terminal, stderr (file descriptor 2) is replaced while this lives by a pipe that a thread
// copies to the terminal; before it copies anything it clears the progress line, so that a
// traceback or a note starts on a line of its own and the next update draws the line again below
// it. Elsewhere it does nothing and progress lines are printed whole, one per line.
class ProgressConsole {
 public:
  ProgressConsole();
  ~ProgressConsole();
  ProgressConsole(const ProgressConsole&) = delete;
  ProgressConsole& operator=(const ProgressConsole&) = delete;

  bool terminal() const { return terminal_ >= 0; }
  // Draws `line` in place of the progress line; with `last`, ends it.
  void progress(const std::string& line, bool last);
  // A line of our own, on a line of its own.
  void say(const std::string& line);

 private:
  void copy();
  void write_all(const std::string& text);
  void end_progress_locked();

  int terminal_ = -1;  // the terminal, when stderr is one
  int pipe_read_ = -1;
  std::thread copier_;
  std::mutex mutex_;
  bool on_screen_ = false;  // the progress line is drawn and not ended
  bool at_line_start_ = true;
};

}  // namespace standin_render
