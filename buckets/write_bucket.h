// The write-bucket path: one buffer per bucket, one "receive_bucket" call per recognised output.
#pragma once

#include <ai.h>

#include "buckets/tile.h"

namespace orvend {

// Restarts the process-wide bucket index, which every write-bucket call then takes once: each
// open calls it.
void reset_bucket_counter();

// Converts each recognised output of the bucket `tile` and hands it to the callbacks module.
void write_bucket(const AtNode* node, AtOutputIterator* iterator, Tile tile);

}  // namespace orvend
