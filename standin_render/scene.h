// The built-in demo scene of standin-render: a few shaded spheres on a round ground plate under a
// perspective camera, traced per pixel by the stand-in's render threads.
#pragma once

#include <standin/host.h>

#include <vector>

namespace standin_render {

// Depth reported for pixels that hit nothing (the renderer's "infinite" depth).
constexpr float kBackgroundDepth = 1.0e30f;

// Facts about the framing that the end-to-end check relies on:
//  - the camera looks at the centre of the central sphere, so the pixel at the middle of the frame
//    lies on that sphere and its normal faces the camera;
//  - the top row of the frame is background (transparent, no normal, infinite depth);
//  - the middle column below the central sphere is ground, receding from the bottom row upwards.
struct Scene {
  int xres = 640;
  int yres = 480;
  // Quality: each block of block × block pixels takes the value of one pixel of it (its centre's),
  // whose beauty is the mean of samples × samples stratified samples.
  int block = 1;
  int samples = 3;

  // The quality of pass `pass` (1 to `passes`) of a progressive render, as a renderer's
  // interactive mode refines: the last pass at full quality (3 × 3 samples a pixel), the one
  // before it one sample a pixel, each earlier one one sample a block twice as wide, up to 16.
  void set_progressive_pass(int pass, int passes);

  // The three outputs routed to the driver: "RGBA" (RGBA, 3×3 samples per pixel, premultiplied,
  // alpha = coverage, transparent background), "N" (VECTOR, world-space normal at the pixel
  // centre, zero on background) and "Z" (FLOAT, depth along the camera's viewing axis).
  std::vector<standin::Output> outputs() const;

  // World to camera (camera looks down -z, y up, translation in row 3).
  AtMatrix world_to_camera() const;
  // The same rotation with z flipped so that z points into the screen: a normal that faces the
  // camera maps to z = -1. No translation; the driver uses its upper 3×3 for the normals.
  AtMatrix world_to_screen() const;
};

}  // namespace standin_render
