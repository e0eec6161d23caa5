// The node's declared parameters: the callbacks module's post-processing settings, which the
// driver declares and never reads.
#pragma once

#include <ai.h>

namespace orvend {

// Declares the sixteen parameters, in order, on the renderer's list.
void declare_parameters(AtList* params);

}  // namespace orvend
