// What a bucket conversion cannot avoid: the renderer calls it must make for every pixel, in a
// plain loop over the same bucket data, with nothing else around them. The benchmarks time the
// driver against this floor in the same run.
//
// Per pixel the floor reads the source element, hands beauty colours to the colour transform and
// normals to the matrix multiply, and quantises three values (four with an alpha byte). It does
// not composite, normalise or limit, which is the conversion's own work; but the quantiser, whose
// clamps branch, must see values like the conversion's:
//  - beauty: the transform's results, as in the conversion;
//  - normals and depth: the multiply's results and the raw depths lie far outside [0, 1], so the
//    floor quantises the conversion's own values for the bucket, prepared before timing
//    (`prepared`, four floats per pixel: red, green, blue, alpha), and leaves the multiply's
//    result unused.
#pragma once

#include <ai.h>
#include <standin/host.h>

#include <cstdint>

#include "buckets/convert.h"
#include "buckets/dispatch.h"

namespace orvend_bench {

using orvend::OutputKind;

// The renderer state the floor's calls need, read once per bucket like the conversion's.
struct FloorContext {
  AtMatrix world_to_screen;
  AtNode* color_manager = nullptr;
  AtString color_space;
};

// One source element as a colour and an alpha, without arithmetic.
template <int PixelType>
struct Element;

template <>
struct Element<AI_TYPE_FLOAT> {
  static constexpr int kFloats = standin::element_floats(AI_TYPE_FLOAT);
  static AtRGBA read(const float* p) { return AtRGBA(p[0], p[0], p[0], 1.0f); }
};

template <>
struct Element<AI_TYPE_RGB> {
  static constexpr int kFloats = standin::element_floats(AI_TYPE_RGB);
  static AtRGBA read(const float* p) { return AtRGBA(p[0], p[1], p[2], 1.0f); }
};

template <>
struct Element<AI_TYPE_VECTOR> : Element<AI_TYPE_RGB> {};

template <>
struct Element<AI_TYPE_RGBA> {
  static constexpr int kFloats = standin::element_floats(AI_TYPE_RGBA);
  static AtRGBA read(const float* p) { return AtRGBA(p[0], p[1], p[2], p[3]); }
};

// Red, green, blue and (with 4 channels) the alpha to the pixel's bytes, each value read just
// before its call, as the conversion reads them.
template <unsigned Channels>
inline void quantise(int x, int y, const float* r, const float* g, const float* b,
                     const float* alpha, uint8_t* dst) {
  dst[0] = AiQuantize8bit(x, y, 0, *r, true);
  dst[1] = AiQuantize8bit(x, y, 1, *g, true);
  dst[2] = AiQuantize8bit(x, y, 2, *b, true);
  if constexpr (Channels == 4) dst[3] = AiQuantize8bit(x, y, 3, *alpha, true);
}

// Beauty: along each row, in runs of up to 64 pixels, the colour transforms of the run, each on
// the colour in place in the run's array, and then its quantiser calls, as the conversion batches
// them; with one transform between quantiser calls, g++'s code for the floor came out slower than
// the conversion itself.
template <int PixelType, unsigned Channels>
void floor_beauty(const float* p, int x0, int y0, int width, int height,
                  const FloorContext& context, uint8_t* dst) {
  constexpr int kRun = 64;
  AtRGBA colors[kRun];
  alignas(16) float alpha[kRun];
  // Only an RGBA source has an alpha of its own; every other pixel's is 1.
  static constexpr float kOpaque = 1.0f;
  for (int y = y0; y < y0 + height; ++y) {
    for (int xs = x0; xs < x0 + width; xs += kRun) {
      const int n = x0 + width - xs < kRun ? x0 + width - xs : kRun;
      for (int k = 0; k < n; ++k, p += Element<PixelType>::kFloats) {
        colors[k] = Element<PixelType>::read(p);
        if constexpr (PixelType == AI_TYPE_RGBA) alpha[k] = colors[k].a;
        AiColorManagerTransform(context.color_manager, context.color_space, true, true, nullptr,
                                &colors[k], nullptr, nullptr, nullptr);
      }
      for (int k = 0; k < n; ++k, dst += Channels) {
        const AtRGBA& c = colors[k];
        quantise<Channels>(xs + k, y, &c.r, &c.g, &c.b,
                           PixelType == AI_TYPE_RGBA ? alpha + k : &kOpaque, dst);
      }
    }
  }
}

// Normals and depth: per pixel the multiply (normals only, its result unused), then the
// prepared values to the quantiser.
template <OutputKind Kind, int PixelType, unsigned Channels>
void floor_bucket(const void* data, const float* prepared, int x0, int y0, int width, int height,
                  const FloorContext& context, uint8_t* dst) {
  const float* p = static_cast<const float*>(data);
  if constexpr (Kind == OutputKind::Beauty) {
    floor_beauty<PixelType, Channels>(p, x0, y0, width, height, context, dst);
  } else {
    for (int y = y0; y < y0 + height; ++y) {
      for (int x = x0; x < x0 + width; ++x, prepared += 4, dst += Channels) {
        if constexpr (Kind == OutputKind::Normals) {
          const AtRGBA n = Element<PixelType>::read(p);
          p += Element<PixelType>::kFloats;
          AiM4VectorByMatrixMult(context.world_to_screen, AtVector(n.r, n.g, n.b));
        }
        quantise<Channels>(x, y, prepared, prepared + 1, prepared + 2, prepared + 3, dst);
      }
    }
  }
}

using FloorLoop = void (*)(const void*, const float*, int, int, int, int, const FloorContext&,
                           uint8_t*);

// The pixel type whose loop serves a case: one loop per distinct job, as the conversion has. A
// vector reads as RGB does, and the depth floor never reads its source. Copies of one loop
// would time differently by where each lies in the program (see README.md).
template <OutputKind Kind, int PixelType>
constexpr int kFloorType = Kind == OutputKind::Depth
                               ? AI_TYPE_FLOAT
                               : (PixelType == AI_TYPE_VECTOR ? AI_TYPE_RGB : PixelType);

// The floor's loops for the conversion's dispatch: none for an unsupported pixel type.
template <OutputKind Kind, int PixelType, unsigned Channels>
struct FloorLoops {
  static FloorLoop get() {
    if constexpr (PixelType == orvend::dispatch::kUnknownPixelType) {
      return nullptr;
    } else {
      return &floor_bucket<Kind, kFloorType<Kind, PixelType>, Channels>;
    }
  }
};

// The floor loop of one kind × pixel type × channel count, chosen as the conversion chooses its
// own; null for an unsupported pixel type.
inline FloorLoop floor_loop(OutputKind kind, int pixel_type, unsigned channels) {
  return orvend::dispatch::pick<FloorLoops>(kind, pixel_type, channels);
}

}  // namespace orvend_bench
