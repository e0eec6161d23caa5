// The two calls that frame a render: the image's shape at open, the end at close.
#pragma once

#include <ai.h>

namespace orvend {

// Number of b × b buckets that cover a W × H window; 0 for a bucket size of zero or less, which
// a renderer does not pass.
int bucket_count(int width, int height, int bucket_size);

// Restarts the bucket numbering and sends "render_setup" with the data window's shape.
void render_start(const AtNode* node, const AtBBox2& data_window, int bucket_size);

// Sends "render_finished".
void render_finish();

}  // namespace orvend
