// A render of standin-render: the nodes, the user values through the set-up helper, every pass
// with the interpreter lock given up, and the summary.
#pragma once

#include "embedded_python.h"
#include "report.h"
#include "request.h"

namespace standin_render {

// Why the set-up helper failed, after its traceback.
void report_setup_helper(const char* what);

// The render, from the nodes to the summary (or --list-params); the exit code. Throws
// UsageError for a --set value the node does not take.
int render(const Options& opt, const Request& request, EmbeddedPython& python, RendererLog& log);

}  // namespace standin_render
