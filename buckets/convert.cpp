#include "buckets/convert.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "plugin/settings.h"

namespace orvend {
namespace {

// One pixel on its way to bytes: red, green, blue and a working alpha (what the colour
// transform sees), plus the alpha that alone feeds the alpha byte.
struct Working {
  AtRGBA color;
  float alpha = 1.0f;
};

// Below lo becomes lo, above hi becomes hi; anything else, NaN included, passes unchanged.
// Both tests are made on v itself, and at most one holds (lo <= hi at every call): two
// independent selects, which compile without branches (a limit that branches mispredicts on
// the pixels that clamp) and, in the vectorised loops, to a few mask operations, where a
// select on the result of the other costs twice as many.
inline float limit(float v, float lo, float hi) {
  float result = v;
  result = v < lo ? lo : result;
  result = v > hi ? hi : result;
  return result;
}

inline float length(float x, float y, float z) { return std::sqrt(x * x + y * y + z * z); }

// ---- source layouts, by pixel type ----------------------------------------------------------

template <int PixelType>
Working read_source(const float* data, std::size_t i, const AtRGB& background);

template <>
inline Working read_source<AI_TYPE_FLOAT>(const float* data, std::size_t i, const AtRGB&) {
  const float v = data[i];
  return {AtRGBA(v, v, v, 1.0f), 1.0f};
}

template <>
inline Working read_source<AI_TYPE_RGB>(const float* data, std::size_t i, const AtRGB&) {
  const float* p = data + 3 * i;
  return {AtRGBA(p[0], p[1], p[2], 1.0f), 1.0f};
}

template <>
inline Working read_source<AI_TYPE_VECTOR>(const float* data, std::size_t i, const AtRGB& bg) {
  return read_source<AI_TYPE_RGB>(data, i, bg);
}

// Composited over the background; the working alpha is 1 + a·a, the alpha byte gets a.
template <>
inline Working read_source<AI_TYPE_RGBA>(const float* data, std::size_t i, const AtRGB& bg) {
  const float* p = data + 4 * i;
  const float a = p[3];
  const float under = 1.0f - a;
  return {AtRGBA(bg.r * under + a * p[0], bg.g * under + a * p[1], bg.b * under + a * p[2],
                 1.0f + a * a),
          a};
}

// Any other type is not read.
constexpr int kUnknownType = -1;
template <>
inline Working read_source<kUnknownType>(const float*, std::size_t, const AtRGB&) {
  return {AtRGBA(0.0f, 0.0f, 0.0f, 0.0f), 1.0f};
}

// ---- transforms, by kind --------------------------------------------------------------------

template <OutputKind Kind>
void transform(Working& w, const ConversionContext& context);

template <>
inline void transform<OutputKind::Depth>(Working& w, const ConversionContext& context) {
  const float lo = context.min_depth;
  const float range = context.max_depth - context.min_depth;
  AtRGBA& c = w.color;
  c.r = limit((c.r - lo) / range, 0.0f, 1.0f);
  c.g = limit((c.g - lo) / range, 0.0f, 1.0f);
  c.b = limit((c.b - lo) / range, 0.0f, 1.0f);
}

template <>
inline void transform<OutputKind::Beauty>(Working& w, const ConversionContext& context) {
  AiColorManagerTransform(context.color_manager, context.color_space, true, true, nullptr,
                          &w.color, nullptr, nullptr, nullptr);
}

// ---- the bucket loop, one instance per kind × pixel type × channel count --------------------

// Pixels are converted in runs of up to kRun along a row: first the quantiser inputs of every
// pixel of the run (with the colour transform or the matrix multiply its kind calls for), then
// the quantiser calls of the run. Each renderer function sees the same calls, with the same
// values, in the same order as pixel by pixel; but the arithmetic no longer sits between
// quantiser calls, where its latency showed, and loops without calls may be vectorised.
constexpr int kRun = 64;

// The quantiser inputs of one run of pixels, one array per channel: the loops that fill them
// vectorise without interleaving, and the quantiser loop reads all four at one index.
struct RunValues {
  alignas(64) float r[kRun];
  alignas(64) float g[kRun];
  alignas(64) float b[kRun];
  alignas(64) float alpha[kRun];
  // Normals only: the run's normals, the multiply's x and y pairs, and the zero-length flags.
  AtVector normal[kRun];
  alignas(64) float xy[2 * kRun];
  alignas(64) int zero[kRun];
};

// The quantiser inputs of pixels i .. i+n-1 of the source (beauty and depth).
template <OutputKind Kind, int PixelType>
struct Prepare {
  static void run(const float* source, std::size_t i, int n, const ConversionContext& context,
                  RunValues& out) {
    for (int k = 0; k < n; ++k) {
      Working w =
          read_source<PixelType>(source, i + static_cast<std::size_t>(k), context.background);
      transform<Kind>(w, context);
      out.r[k] = w.color.r;
      out.g[k] = w.color.g;
      out.b[k] = w.color.b;
      out.alpha[k] = w.alpha;
    }
  }
};

// Normals: a normal map through the screen matrix, normalised, x and y to [0, 1], z to [0.5, 1]
// with -z at full blue; a zero-length normal shows the background, unlimited. In three passes:
// the normals of the run as the multiply takes them; the matrix multiplies alone, each leaving
// x and y side by side (the pair the call returns in one register) and z in the run's blue; then
// the normalisation and encoding of the whole run into the run's red, green and blue.
//
// A normal is zero-length exactly when each of its components squares to 0 (a sum of squares,
// none negative, is 0 only when each is). A run in which no component squares to 0 therefore
// has no zero-length normal, and skips both the per-pixel test and the background selects.
template <bool MayBeZero>
void multiply_and_encode(int n, const ConversionContext& context, RunValues& out) {
  const AtMatrix& m = context.world_to_screen;
  for (int k = 0; k < n; ++k) {
    const AtVector& v = out.normal[k];
    if constexpr (MayBeZero) {
      // The length is 0 exactly when its square is: no square root for the test.
      const bool zero = v.x * v.x + v.y * v.y + v.z * v.z == 0.0f;
      out.zero[k] = zero;
      if (zero) continue;
    }
    const AtVector t = AiM4VectorByMatrixMult(m, v);
    out.xy[2 * k] = t.x;
    out.xy[2 * k + 1] = t.y;
    out.b[k] = t.z;
  }
  const AtRGB bg = context.background;
  for (int k = 0; k < n; ++k) {
    float x = out.xy[2 * k];
    float y = out.xy[2 * k + 1];
    float z = out.b[k];
    // A zero-length t stays unchanged: divided by 1, which leaves every value as it is. The
    // divisor is 0 + 1 when len is 0 and len + 0 = len otherwise (len is never -0; NaN stays
    // NaN): one select for the three divisions, where a select per quotient cost three.
    const float len = length(x, y, z);
    const float divisor = len + (len == 0.0f ? 1.0f : 0.0f);
    x = x / divisor;
    y = y / divisor;
    z = z / divisor;
    float r = limit((x + 1.0f) * 0.5f, 0.0f, 1.0f);
    float g = limit((y + 1.0f) * 0.5f, 0.0f, 1.0f);
    float b = limit(0.5f - z * 0.5f, 0.5f, 1.0f);
    if constexpr (MayBeZero) {
      const bool zero = out.zero[k];
      r = zero ? bg.r : r;
      g = zero ? bg.g : g;
      b = zero ? bg.b : b;
    }
    out.r[k] = r;
    out.g[k] = g;
    out.b[k] = b;
  }
}

template <int PixelType>
struct Prepare<OutputKind::Normals, PixelType> {
  static void run(const float* source, std::size_t i, int n, const ConversionContext& context,
                  RunValues& out) {
    AtVector* const normal = out.normal;
    // Whether some component of the run squares to 0; if none does, no normal is zero-length.
    bool may_be_zero = false;
    if constexpr (PixelType == AI_TYPE_RGB || PixelType == AI_TYPE_VECTOR) {
      // Three floats per element, as an AtVector holds them: a straight copy, and the test on
      // the floats as they lie, which vectorises.
      const float* p = source + 3 * i;
      for (int k = 0; k < n; ++k) normal[k] = AtVector(p[3 * k], p[3 * k + 1], p[3 * k + 2]);
      std::fill_n(out.alpha, n, 1.0f);
      int any = 0;
      for (int j = 0; j < 3 * n; ++j) any |= p[j] * p[j] == 0.0f;
      may_be_zero = any != 0;
    } else if constexpr (PixelType == AI_TYPE_RGBA) {
      // Composited into the run's red, green and blue first, where the compositing vectorises,
      // then gathered into the normals.
      int any = 0;
      for (int k = 0; k < n; ++k) {
        const Working w =
            read_source<PixelType>(source, i + static_cast<std::size_t>(k), context.background);
        const AtRGBA& c = w.color;
        out.r[k] = c.r;
        out.g[k] = c.g;
        out.b[k] = c.b;
        out.alpha[k] = w.alpha;
        any |= (c.r * c.r == 0.0f) | (c.g * c.g == 0.0f) | (c.b * c.b == 0.0f);
      }
      for (int k = 0; k < n; ++k) normal[k] = AtVector(out.r[k], out.g[k], out.b[k]);
      may_be_zero = any != 0;
    } else {
      // One float per element (or none): the smallest square of the run, a minimum per
      // component being cheaper here than a flag. (A NaN is never the minimum, and is not 0.)
      float smallest = 1.0f;
      for (int k = 0; k < n; ++k) {
        const Working w =
            read_source<PixelType>(source, i + static_cast<std::size_t>(k), context.background);
        const AtRGBA& c = w.color;
        out.alpha[k] = w.alpha;
        normal[k] = AtVector(c.r, c.g, c.b);
        smallest = std::min({smallest, c.r * c.r, c.g * c.g, c.b * c.b});
      }
      may_be_zero = !(smallest > 0.0f);
    }
    if (may_be_zero) {
      multiply_and_encode<true>(n, context, out);
    } else {
      multiply_and_encode<false>(n, context, out);
    }
  }
};

template <OutputKind Kind, int PixelType, unsigned Channels>
void convert_pixels(const void* data, int x0, int y0, int width, int height,
                    const ConversionContext& context, uint8_t* dst) {
  const float* source = static_cast<const float*>(data);
  // Zeroed once: the encoding of normals reads, and then discards, the x, y and blue of
  // zero-length normals, which their multiply never wrote.
  RunValues run{};
  std::size_t i = 0;
  for (int y = y0; y < y0 + height; ++y) {
    for (int xs = x0; xs < x0 + width; xs += kRun) {
      const int n = std::min(kRun, x0 + width - xs);
      Prepare<Kind, PixelType>::run(source, i, n, context, run);
      for (int k = 0; k < n; ++k, ++i) {
        const int x = xs + k;
        uint8_t* out = dst + i * Channels;
        out[0] = AiQuantize8bit(x, y, 0, run.r[k], true);
        out[1] = AiQuantize8bit(x, y, 1, run.g[k], true);
        out[2] = AiQuantize8bit(x, y, 2, run.b[k], true);
        if constexpr (Channels == 4) out[3] = AiQuantize8bit(x, y, 3, run.alpha[k], true);
      }
    }
  }
}

using PixelLoop = void (*)(const void*, int, int, int, int, const ConversionContext&, uint8_t*);

template <OutputKind Kind, int PixelType>
PixelLoop pick_channels(unsigned channels) {
  return channels == 3 ? &convert_pixels<Kind, PixelType, 3> : &convert_pixels<Kind, PixelType, 4>;
}

template <OutputKind Kind>
PixelLoop pick_pixel_type(int pixel_type, unsigned channels) {
  switch (pixel_type) {
    case AI_TYPE_FLOAT:
      return pick_channels<Kind, AI_TYPE_FLOAT>(channels);
    case AI_TYPE_RGB:
      return pick_channels<Kind, AI_TYPE_RGB>(channels);
    case AI_TYPE_RGBA:
      return pick_channels<Kind, AI_TYPE_RGBA>(channels);
    case AI_TYPE_VECTOR:
      return pick_channels<Kind, AI_TYPE_VECTOR>(channels);
    default:
      return pick_channels<Kind, kUnknownType>(channels);
  }
}

PixelLoop pick_loop(OutputKind kind, int pixel_type, unsigned channels) {
  switch (kind) {
    case OutputKind::Beauty:
      return pick_pixel_type<OutputKind::Beauty>(pixel_type, channels);
    case OutputKind::Normals:
      return pick_pixel_type<OutputKind::Normals>(pixel_type, channels);
    case OutputKind::Depth:
      return pick_pixel_type<OutputKind::Depth>(pixel_type, channels);
    case OutputKind::None:
      break;
  }
  return nullptr;
}

}  // namespace

OutputKind classify_output(const char* name) {
  if (name == nullptr) return OutputKind::None;
  if (std::strcmp(name, "RGBA") == 0) return OutputKind::Beauty;
  if (std::strcmp(name, "N") == 0) return OutputKind::Normals;
  if (std::strcmp(name, "Z") == 0) return OutputKind::Depth;
  return OutputKind::None;
}

bool supports_pixel_type(uint8_t pixel_type) {
  switch (pixel_type) {
    case AI_TYPE_FLOAT:
    case AI_TYPE_RGB:
    case AI_TYPE_RGBA:
    case AI_TYPE_VECTOR:
      return true;
    default:
      return false;
  }
}

ConversionContext read_conversion_context(const AtNode* node, unsigned channels) {
  ConversionContext context;
  context.channels = channels;
  AiDriverGetMatrices(context.world_to_camera, context.world_to_screen);
  const PixelSettings settings = read_pixel_settings(node);
  context.min_depth = settings.min_depth;
  context.max_depth = settings.max_depth;
  context.background = settings.background;
  context.color_manager = settings.color_manager;
  AtString srgb;
  AtString linear;
  AiColorManagerGetDefaults(context.color_manager, srgb, linear);
  context.color_space = srgb.empty() ? linear : srgb;
  return context;
}

void convert_bucket(OutputKind kind, int pixel_type, const void* data, int x0, int y0, int width,
                    int height, const ConversionContext& context, uint8_t* dst) {
  const PixelLoop loop = pick_loop(kind, pixel_type, context.channels);
  if (loop != nullptr) loop(data, x0, y0, width, height, context, dst);
}

}  // namespace orvend
