// standin-render's command line: its options, their help, and CLI11's parse.
#pragma once

#include <optional>

#include "request.h"

namespace standin_render {

// Parses the command line into `opt`; the exit code when the command ends here (--help, or a
// mistake CLI11 finds, reported with this program's name in front).
std::optional<int> parse_command_line(int argc, char** argv, Options& opt);

}  // namespace standin_render
