#include "buckets/convert.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "plugin/settings.h"

// SSE2 is part of every x86-64 target; elsewhere, or with ORVEND_NO_SSE2 defined (the CMake
// option ORVEND_SSE2=OFF), the per-pixel code below does all the work.
#if (defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)) && !defined(ORVEND_NO_SSE2)
#include <emmintrin.h>
#define ORVEND_LANES_SSE2 1
#else
#define ORVEND_LANES_SSE2 0
#endif

#if defined(__GNUC__)
#define ORVEND_NOINLINE __attribute__((noinline))
#elif defined(_MSC_VER)
#define ORVEND_NOINLINE __declspec(noinline)
#else
#define ORVEND_NOINLINE
#endif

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

#if ORVEND_LANES_SSE2
// limit() on four values at once. max(lo, v) is lo > v ? lo : v and min(hi, t) is
// hi < t ? hi : t, exactly as the instructions define them: a NaN v passes both unchanged, and
// with lo <= hi this gives limit()'s result for every v, -0 included.
inline __m128 limit4(__m128 v, __m128 lo, __m128 hi) { return _mm_min_ps(hi, _mm_max_ps(lo, v)); }
#endif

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
  AiColorManagerTransform(context.color_manager, context.color_space, true, true, nullptr, &w.color,
                          nullptr, nullptr, nullptr);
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
  // Depth of three-float elements only: red, green and blue of pixel k at 3k, 3k + 1, 3k + 2.
  alignas(64) float flat[3 * kRun];
  // Normals only: the run's normals, the multiply's x and y pairs, and the zero-length flags.
  AtVector normal[kRun];
  alignas(64) float xy[2 * kRun];
  alignas(64) int zero[kRun];
};

// The quantiser inputs of pixels i .. i+n-1 of the source, a pixel at a time (beauty, depth).
template <OutputKind Kind, int PixelType>
void prepare_each(const float* source, std::size_t i, int n, const ConversionContext& context,
                  RunValues& out) {
  for (int k = 0; k < n; ++k) {
    Working w = read_source<PixelType>(source, i + static_cast<std::size_t>(k), context.background);
    transform<Kind>(w, context);
    out.r[k] = w.color.r;
    out.g[k] = w.color.g;
    out.b[k] = w.color.b;
    out.alpha[k] = w.alpha;
  }
}

template <OutputKind Kind, int PixelType>
struct Prepare {
  static constexpr int kStride = 1;  // the run's values in r, g and b, one per pixel
  static void run(const float* source, std::size_t i, int n, const ConversionContext& context,
                  RunValues& out) {
    prepare_each<Kind, PixelType>(source, i, n, context, out);
  }
};

// Depth of three-float elements: every float of the run goes through the same transform, so
// they are transformed as they lie, four at a time, into the run's flat values (red, green and
// blue of pixel k at 3k, 3k + 1, 3k + 2).
#if ORVEND_LANES_SSE2
template <int PixelType>
struct Prepare<OutputKind::Depth, PixelType> {
  static constexpr bool kFlat = PixelType == AI_TYPE_RGB || PixelType == AI_TYPE_VECTOR;
  static constexpr int kStride = kFlat ? 3 : 1;
  static void run(const float* source, std::size_t i, int n, const ConversionContext& context,
                  RunValues& out) {
    if constexpr (kFlat) {
      const float* p = source + 3 * i;
      const float lo = context.min_depth;
      const float range = context.max_depth - context.min_depth;
      const __m128 lo4 = _mm_set1_ps(lo);
      const __m128 range4 = _mm_set1_ps(range);
      const __m128 zero = _mm_setzero_ps();
      const __m128 one = _mm_set1_ps(1.0f);
      int j = 0;
      for (; j + 4 <= 3 * n; j += 4) {
        const __m128 v = _mm_loadu_ps(p + j);
        _mm_store_ps(out.flat + j, limit4(_mm_div_ps(_mm_sub_ps(v, lo4), range4), zero, one));
      }
      for (; j < 3 * n; ++j) out.flat[j] = limit((p[j] - lo) / range, 0.0f, 1.0f);
      std::fill_n(out.alpha, n, 1.0f);
    } else {
      prepare_each<OutputKind::Depth, PixelType>(source, i, n, context, out);
    }
  }
};
#endif

// Normals: a normal map through the screen matrix, normalised, x and y to [0, 1], z to [0.5, 1]
// with -z at full blue; a zero-length normal shows the background, unlimited. In three passes:
// the normals of the run as the multiply takes them; the matrix multiplies alone, each leaving
// x and y side by side (the pair the call returns in one register) and z in the run's blue; then
// the normalisation and encoding of the whole run into the run's red, green and blue, four
// pixels at a time where SSE2 is there.
//
// A normal is zero-length exactly when each of its components squares to 0 (a sum of squares,
// none negative, is 0 only when each is). A run in which no component squares to 0 therefore
// has no zero-length normal, and skips both the per-pixel test and the background selects.
template <bool MayBeZero>
void multiply(int n, const ConversionContext& context, RunValues& out) {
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
}

// The encoding of pixel k of the run from its multiplied normal.
template <bool MayBeZero>
inline void encode_one(int k, const AtRGB& bg, RunValues& out) {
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
    const bool zero = out.zero[k] != 0;
    r = zero ? bg.r : r;
    g = zero ? bg.g : g;
    b = zero ? bg.b : b;
  }
  out.r[k] = r;
  out.g[k] = g;
  out.b[k] = b;
}

#if ORVEND_LANES_SSE2
// encode_one() for pixels k .. k+3, operation for operation in the same order, so each lane
// comes out as the pixel would alone. k is a multiple of 4.
template <bool MayBeZero>
inline void encode_four(int k, const AtRGB& bg, RunValues& out) {
  const __m128 zero = _mm_setzero_ps();
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 xy01 = _mm_load_ps(out.xy + 2 * k);
  const __m128 xy23 = _mm_load_ps(out.xy + 2 * k + 4);
  __m128 x = _mm_shuffle_ps(xy01, xy23, _MM_SHUFFLE(2, 0, 2, 0));
  __m128 y = _mm_shuffle_ps(xy01, xy23, _MM_SHUFFLE(3, 1, 3, 1));
  __m128 z = _mm_load_ps(out.b + k);
  const __m128 square =
      _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)), _mm_mul_ps(z, z));
  const __m128 len = _mm_sqrt_ps(square);
  const __m128 divisor = _mm_add_ps(len, _mm_and_ps(_mm_cmpeq_ps(len, zero), one));
  x = _mm_div_ps(x, divisor);
  y = _mm_div_ps(y, divisor);
  z = _mm_div_ps(z, divisor);
  __m128 r = limit4(_mm_mul_ps(_mm_add_ps(x, one), half), zero, one);
  __m128 g = limit4(_mm_mul_ps(_mm_add_ps(y, one), half), zero, one);
  __m128 b = limit4(_mm_sub_ps(half, _mm_mul_ps(z, half)), half, one);
  if constexpr (MayBeZero) {
    const __m128 flagged = _mm_castsi128_ps(_mm_cmpgt_epi32(
        _mm_load_si128(reinterpret_cast<const __m128i*>(out.zero + k)), _mm_setzero_si128()));
    r = _mm_or_ps(_mm_and_ps(flagged, _mm_set1_ps(bg.r)), _mm_andnot_ps(flagged, r));
    g = _mm_or_ps(_mm_and_ps(flagged, _mm_set1_ps(bg.g)), _mm_andnot_ps(flagged, g));
    b = _mm_or_ps(_mm_and_ps(flagged, _mm_set1_ps(bg.b)), _mm_andnot_ps(flagged, b));
  }
  _mm_store_ps(out.r + k, r);
  _mm_store_ps(out.g + k, g);
  _mm_store_ps(out.b + k, b);
}
#endif

// Not inlined into the bucket loop, where it made the quantiser loop slower.
template <bool MayBeZero>
ORVEND_NOINLINE void multiply_and_encode(int n, const ConversionContext& context, RunValues& out) {
  multiply<MayBeZero>(n, context, out);
  const AtRGB bg = context.background;
  int k = 0;
#if ORVEND_LANES_SSE2
  for (; k + 4 <= n; k += 4) encode_four<MayBeZero>(k, bg, out);
#endif
  for (; k < n; ++k) encode_one<MayBeZero>(k, bg, out);
}

// Pixels k0 .. n-1 of the run as normals (and alpha bytes), a pixel at a time. Returns whether
// one of them may be zero-length: the smallest square of a component, a minimum being cheaper
// here than a flag. (A NaN is never the minimum, and is not 0.)
template <int PixelType>
bool read_normals(const float* source, std::size_t i, int k0, int n, const AtRGB& background,
                  RunValues& out) {
  float smallest = 1.0f;
  for (int k = k0; k < n; ++k) {
    const Working w = read_source<PixelType>(source, i + static_cast<std::size_t>(k), background);
    const AtRGBA& c = w.color;
    out.alpha[k] = w.alpha;
    out.normal[k] = AtVector(c.r, c.g, c.b);
    smallest = std::min({smallest, c.r * c.r, c.g * c.g, c.b * c.b});
  }
  return !(smallest > 0.0f);
}

#if ORVEND_LANES_SSE2
// RGBA elements of pixels 0 .. end-1 of the run (end a multiple of 4) as normals, four pixels
// at a time: the four elements turned into red, green, blue and alpha registers, composited as
// read_source<AI_TYPE_RGBA> does on each lane, and the three colour registers turned back into
// four AtVectors. Returns whether one of them may be zero-length.
inline bool composite_normals(const float* p, int end, const AtRGB& bg, RunValues& out) {
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 zero = _mm_setzero_ps();
  const __m128 bg_r = _mm_set1_ps(bg.r);
  const __m128 bg_g = _mm_set1_ps(bg.g);
  const __m128 bg_b = _mm_set1_ps(bg.b);
  __m128 squares_zero = zero;
  for (int k = 0; k < end; k += 4) {
    const float* e = p + 4 * k;
    const __m128 e0 = _mm_loadu_ps(e);
    const __m128 e1 = _mm_loadu_ps(e + 4);
    const __m128 e2 = _mm_loadu_ps(e + 8);
    const __m128 e3 = _mm_loadu_ps(e + 12);
    const __m128 rg01 = _mm_unpacklo_ps(e0, e1);  // r0 r1 g0 g1
    const __m128 rg23 = _mm_unpacklo_ps(e2, e3);
    const __m128 ba01 = _mm_unpackhi_ps(e0, e1);  // b0 b1 a0 a1
    const __m128 ba23 = _mm_unpackhi_ps(e2, e3);
    const __m128 a = _mm_movehl_ps(ba23, ba01);
    const __m128 under = _mm_sub_ps(one, a);
    const __m128 r = _mm_add_ps(_mm_mul_ps(bg_r, under), _mm_mul_ps(a, _mm_movelh_ps(rg01, rg23)));
    const __m128 g = _mm_add_ps(_mm_mul_ps(bg_g, under), _mm_mul_ps(a, _mm_movehl_ps(rg23, rg01)));
    const __m128 b = _mm_add_ps(_mm_mul_ps(bg_b, under), _mm_mul_ps(a, _mm_movelh_ps(ba01, ba23)));
    _mm_store_ps(out.alpha + k, a);
    squares_zero = _mm_or_ps(squares_zero, _mm_cmpeq_ps(_mm_mul_ps(r, r), zero));
    squares_zero = _mm_or_ps(squares_zero, _mm_cmpeq_ps(_mm_mul_ps(g, g), zero));
    squares_zero = _mm_or_ps(squares_zero, _mm_cmpeq_ps(_mm_mul_ps(b, b), zero));
    // x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3
    const __m128 xy01 = _mm_unpacklo_ps(r, g);  // x0 y0 x1 y1
    const __m128 xy23 = _mm_unpackhi_ps(r, g);  // x2 y2 x3 y3
    const __m128 z0x1 = _mm_shuffle_ps(b, r, _MM_SHUFFLE(1, 1, 0, 0));
    const __m128 y1z1 = _mm_shuffle_ps(g, b, _MM_SHUFFLE(1, 1, 1, 1));
    const __m128 z2x3 = _mm_shuffle_ps(b, xy23, _MM_SHUFFLE(3, 2, 3, 2));  // z2 z3 x3 y3
    float* q = &out.normal[k].x;
    _mm_storeu_ps(q, _mm_shuffle_ps(xy01, z0x1, _MM_SHUFFLE(2, 0, 1, 0)));
    _mm_storeu_ps(q + 4, _mm_shuffle_ps(y1z1, xy23, _MM_SHUFFLE(1, 0, 2, 0)));
    _mm_storeu_ps(q + 8, _mm_shuffle_ps(z2x3, z2x3, _MM_SHUFFLE(1, 3, 2, 0)));
  }
  return _mm_movemask_ps(squares_zero) != 0;
}
#endif

template <int PixelType>
struct Prepare<OutputKind::Normals, PixelType> {
  static constexpr int kStride = 1;
  static void run(const float* source, std::size_t i, int n, const ConversionContext& context,
                  RunValues& out) {
    // Whether some component of the run squares to 0; if none does, no normal is zero-length.
    bool may_be_zero = false;
    if constexpr (PixelType == AI_TYPE_RGB || PixelType == AI_TYPE_VECTOR) {
      // Three floats per element, as an AtVector holds them: a straight copy, and the test on
      // the floats as they lie, which vectorises.
      const float* p = source + 3 * i;
      for (int k = 0; k < n; ++k) out.normal[k] = AtVector(p[3 * k], p[3 * k + 1], p[3 * k + 2]);
      std::fill_n(out.alpha, n, 1.0f);
      int any = 0;
      for (int j = 0; j < 3 * n; ++j) any |= p[j] * p[j] == 0.0f;
      may_be_zero = any != 0;
    } else {
      int k = 0;
#if ORVEND_LANES_SSE2
      if constexpr (PixelType == AI_TYPE_RGBA) {
        k = n - n % 4;
        may_be_zero = composite_normals(source + 4 * i, k, context.background, out);
      }
#endif
      const bool rest_may_be_zero =
          read_normals<PixelType>(source, i, k, n, context.background, out);
      may_be_zero = may_be_zero || rest_may_be_zero;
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
  constexpr int kStride = Prepare<Kind, PixelType>::kStride;
  const float* const r = kStride == 1 ? run.r : run.flat;
  const float* const g = kStride == 1 ? run.g : run.flat + 1;
  const float* const b = kStride == 1 ? run.b : run.flat + 2;
  std::size_t i = 0;
  for (int y = y0; y < y0 + height; ++y) {
    for (int xs = x0; xs < x0 + width; xs += kRun) {
      const int n = std::min(kRun, x0 + width - xs);
      Prepare<Kind, PixelType>::run(source, i, n, context, run);
      for (int k = 0; k < n; ++k, ++i) {
        const int x = xs + k;
        uint8_t* out = dst + i * Channels;
        out[0] = AiQuantize8bit(x, y, 0, r[k * kStride], true);
        out[1] = AiQuantize8bit(x, y, 1, g[k * kStride], true);
        out[2] = AiQuantize8bit(x, y, 2, b[k * kStride], true);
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
