// From a kind, pixel type and channel count known at run time to the loop compiled for them:
// one switch, shared by the conversion and the benchmarks' floor, so that both serve the same
// cases. Allocates nothing and calls no renderer function.
#pragma once

#include <ai.h>

#include "buckets/convert.h"

namespace orvend::dispatch {

// The pixel type a loop is compiled for when the bucket's is none of the four supported.
constexpr int kUnknownPixelType = -1;

// Loops<Kind, PixelType, Channels>::get() gives the loop of one case (a function pointer; null
// for a case the caller does not serve). For channels, 3 or anything else (4).
template <template <OutputKind, int, unsigned> class Loops, OutputKind Kind, int PixelType>
auto for_channels(unsigned channels) {
  return channels == 3 ? Loops<Kind, PixelType, 3>::get() : Loops<Kind, PixelType, 4>::get();
}

template <template <OutputKind, int, unsigned> class Loops, OutputKind Kind>
auto for_pixel_type(int pixel_type, unsigned channels) {
  switch (pixel_type) {
    case AI_TYPE_FLOAT:
      return for_channels<Loops, Kind, AI_TYPE_FLOAT>(channels);
    case AI_TYPE_RGB:
      return for_channels<Loops, Kind, AI_TYPE_RGB>(channels);
    case AI_TYPE_RGBA:
      return for_channels<Loops, Kind, AI_TYPE_RGBA>(channels);
    case AI_TYPE_VECTOR:
      return for_channels<Loops, Kind, AI_TYPE_VECTOR>(channels);
    default:
      return for_channels<Loops, Kind, kUnknownPixelType>(channels);
  }
}

// The loop of one case; null for kind None.
template <template <OutputKind, int, unsigned> class Loops>
auto pick(OutputKind kind, int pixel_type, unsigned channels)
    -> decltype(Loops<OutputKind::Beauty, AI_TYPE_FLOAT, 4>::get()) {
  switch (kind) {
    case OutputKind::Beauty:
      return for_pixel_type<Loops, OutputKind::Beauty>(pixel_type, channels);
    case OutputKind::Normals:
      return for_pixel_type<Loops, OutputKind::Normals>(pixel_type, channels);
    case OutputKind::Depth:
      return for_pixel_type<Loops, OutputKind::Depth>(pixel_type, channels);
    case OutputKind::None:
      break;
  }
  return nullptr;
}

}  // namespace orvend::dispatch
