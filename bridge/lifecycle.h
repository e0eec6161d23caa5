// The two calls that frame a render: the image's shape at open, the end at close.
#pragma once

#include <ai.h>

namespace orvend {

// Sends "render_setup" with the data window's shape and the number of buckets that cover it
// (exact, in 64 bits and beyond: no window overflows).
void render_start(const AtNode* node, const AtBBox2& data_window, int bucket_size);

// Sends "render_finished".
void render_finish();

}  // namespace orvend
