/*
 * Routes stderr through a pipe and lets a copier thread and the progress calls take turns on the
 * saved terminal. One mutex guards the terminal and the two flags that tell whether a progress
 * line is drawn and whether the last output ended its line. If set-up fails at any step, terminal_
 * stays -1 and lines are printed plainly.
 */
#include "console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace standin_render {

ProgressConsole::ProgressConsole() {
  if (isatty(STDERR_FILENO) == 0) return;
  int fds[2];
  // Text still buffered goes to the terminal itself, before the pipe takes its place.
  std::fflush(stderr);
  const int terminal = dup(STDERR_FILENO);
  if (terminal < 0) return;
  if (pipe(fds) != 0) {
    close(terminal);
    return;
  }
  if (dup2(fds[1], STDERR_FILENO) < 0) {
    close(fds[0]);
    close(fds[1]);
    close(terminal);
    return;
  }
  // Descriptor 2 must be the pipe's only writer, or the copier would never reach the end and the
  // destructor's join would hang.
  close(fds[1]);
  terminal_ = terminal;
  pipe_read_ = fds[0];
  // Started last, because copy() reads the descriptors set above.
  copier_ = std::thread([this] { copy(); });
}

ProgressConsole::~ProgressConsole() {
  if (terminal_ < 0) return;
  std::fflush(stderr);
  // The terminal back on descriptor 2 closes the pipe's last writer: the copier reads to the end.
  dup2(terminal_, STDERR_FILENO);
  copier_.join();
  close(pipe_read_);
  {
    std::lock_guard lock(mutex_);
    end_progress_locked();
  }
  close(terminal_);
}

void ProgressConsole::write_all(const std::string& text) {
  const int fd = terminal_ >= 0 ? terminal_ : STDERR_FILENO;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The caller holds mutex_.
void ProgressConsole::end_progress_locked() {
  if (on_screen_) {
    write_all("\n");
    on_screen_ = false;
  }
}

void ProgressConsole::copy() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipe_read_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard lock(mutex_);
    if (on_screen_) {
      write_all("\r\033[K");  // the next update draws the line again, below this
      on_screen_ = false;
    }
    write_all(std::string(buffer, static_cast<size_t>(n)));
    at_line_start_ = buffer[n - 1] == '\n';
  }
}

void ProgressConsole::progress(const std::string& line, bool last) {
  if (terminal_ < 0) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    return;
  }
  std::lock_guard lock(mutex_);
  // A line someone else left unended is not overwritten.
  write_all(std::string(at_line_start_ ? "" : "\n") + "\r\033[K" + line + (last ? "\n" : ""));
  // True even with the line still drawn: the next writer clears it and starts at column one.
  at_line_start_ = true;
  on_screen_ = !last;
}

void ProgressConsole::say(const std::string& line) {
  if (terminal_ < 0) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    return;
  }
  std::lock_guard lock(mutex_);
  if (on_screen_) write_all("\r\033[K");
  on_screen_ = false;
  write_all(std::string(at_line_start_ ? "" : "\n") + line + "\n");
  at_line_start_ = true;
}

}  // namespace standin_render
