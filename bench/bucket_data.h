// Bucket data the benchmarks convert: deterministic, varied per pixel, in the ranges a render
// gives each output, so that neither the conversion nor its floor sees values the compiler or
// the branch predictor could make trivial.
#pragma once

#include <ai.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "buckets/convert.h"

namespace orvend_bench {

// Bucket arrays start on a page boundary: where an array starts within a page changes the
// timing of the loops over it (see README.md), so every array of every case starts at the same
// place.
template <typename T>
struct PageAligned {
  using value_type = T;
  static constexpr std::size_t kPage = 4096;
  PageAligned() = default;
  template <typename U>
  PageAligned(const PageAligned<U>&) {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) {
    const std::size_t bytes = (n * sizeof(T) + kPage - 1) / kPage * kPage;
    void* p = std::aligned_alloc(kPage, bytes == 0 ? kPage : bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) { std::free(p); }
  template <typename U>
  bool operator==(const PageAligned<U>&) const {
    return true;
  }
  template <typename U>
  bool operator!=(const PageAligned<U>&) const {
    return false;
  }
};
using Floats = std::vector<float, PageAligned<float>>;
using Bytes = std::vector<uint8_t, PageAligned<uint8_t>>;

// The node values the driver would read; the benchmarks hand the same ones to the conversion.
inline constexpr float kMinDepth = 1.0f;
inline constexpr float kMaxDepth = 100.0f;
inline const AtRGB kBackground{0.18f, 0.2f, 0.25f};

// One output's bucket data for image pixels (x0 .. x0+width-1, y0 .. y0+height-1), one element
// of `pixel_type` per pixel, rows of `width` elements. The values depend on the image position,
// so neighbouring buckets of a frame hold different data.
//  - beauty: colours in [0, 1.2] with an alpha that is 1, 0 or partial;
//  - normals: unnormalised directions (length 0.5 to 2) mostly facing the camera;
//  - depth: distances from half "minDepth" to a little beyond "maxDepth".
Floats make_bucket_data(orvend::OutputKind kind, int pixel_type, int x0, int y0, int width,
                        int height);

// What the conversion hands the quantiser for each pixel of the bucket, four floats per pixel
// (red, green, blue, alpha), recorded from one conversion with 4 channels. For the floor of
// normals and depth (see floor.h); empty for beauty.
Floats quantiser_inputs(orvend::OutputKind kind, int pixel_type, const Floats& data, int x0, int y0,
                        int width, int height, const orvend::ConversionContext& context);

// A world-to-screen matrix as a camera gives it: a rotation with a uniform scale, so that the
// normals' renormalisation has work to do.
AtMatrix screen_matrix();

}  // namespace orvend_bench
