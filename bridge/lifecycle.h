// The two calls that frame a render: the image's shape at open, the end at close.
#pragma once

#include <ai.h>

#include <cstdint>

namespace orvend {

// Buckets of b × b along one side of W pixels: ⌈W / b⌉, at most 2^32; 0 for a bucket size of
// zero or less, which a renderer does not pass. W is computed in 64 bits, so no window overflows.
int64_t buckets_along(int64_t pixels, int bucket_size);

// Restarts the bucket numbering and sends "render_setup" with the data window's shape.
void render_start(const AtNode* node, const AtBBox2& data_window, int bucket_size);

// Sends "render_finished".
void render_finish();

}  // namespace orvend
