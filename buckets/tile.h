// A bucket's rectangle in the image.
#pragma once

namespace orvend {

// The image pixels from (x, y) to (x + width − 1, y + height − 1), as the renderer hands a
// bucket to write-bucket; a width or height of 0 or less holds no pixel.
struct Tile {
  int x = 0, y = 0;           // the origin
  int width = 0, height = 0;  // the size
};

}  // namespace orvend
