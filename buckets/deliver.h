// The write-bucket path: one buffer per bucket, one "receive_bucket" call per recognised output.
#pragma once

#include <ai.h>

#include <cstddef>
#include <cstdint>

namespace orvend {

// The process-wide bucket index: restarted by every open, taken once by every write-bucket call.
void reset_bucket_counter();
uint32_t next_bucket_index();

// Bytes of one bucket's buffer, without 32-bit overflow; 0 for an empty (or negative) size.
std::size_t bucket_buffer_size(int width, int height, unsigned channels);

// Converts each recognised output of the bucket and hands it to the callbacks module.
void write_bucket(const AtNode* node, AtOutputIterator* iterator, int x0, int y0, int width,
                  int height);

}  // namespace orvend
