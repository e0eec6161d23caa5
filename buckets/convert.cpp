#include "buckets/convert.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "buckets/dispatch.h"
#include "buckets/lanes.h"
#include "node_values/node_values.h"

// Two kinds of line below. "Contract" marks what the renderer must see, the same on both paths
// (one pixel step by step, and four at a time in runs): which renderer functions are called,
// with which values, in which order: per pixel the colour transform (beauty) or the matrix
// multiply (normals of non-zero length), then the quantiser for channels 0, 1, 2 and, with an
// alpha byte, 3; and the bytes each pixel gets. "Tuning" marks choices made for speed only, held
// by the instruction-count gate (bench.ConversionInstructions): how pixels are batched, laid out
// and branched on. A tuning line may change freely as long as the conversion tests and the gate
// pass; a contract line changes what the renderer sees.

#if defined(__GNUC__)
#define ORVEND_NOINLINE __attribute__((noinline))
#elif defined(_MSC_VER)
#define ORVEND_NOINLINE __declspec(noinline)
#else
#define ORVEND_NOINLINE
#endif

namespace orvend {
namespace {

using lanes::F4;

// Copies `size` bytes, as memcpy would (which MSVC's secure runtime may mark deprecated).
inline void copy_bytes(const void* from, std::size_t size, void* to) {
  const auto* bytes = static_cast<const unsigned char*>(from);
  std::copy(bytes, bytes + size, static_cast<unsigned char*>(to));
}

// ---- the pixel rules, for one pixel (V = float) or four side by side (V = F4) ----------------

// A pixel on its way to bytes: red, green, blue and the working alpha (what the colour
// transform sees), and the alpha α that alone feeds the alpha byte. The working alpha (1 + a × a
// for an RGBA source, not a) is fixed by the renderer contract as the fourth value of the colour
// handed to the colour transform; nothing reads it after that.
template <typename V>
struct Working {
  V r, g, b, work_alpha, alpha;
};

// The background colour as the rules take it, made once per bucket or run: for V = F4 each
// component already in all four lanes.
template <typename V>
struct Background {
  explicit Background(const AtRGB& bg) : r(bg.r), g(bg.g), b(bg.b) {}
  V r;
  V g;
  V b;
};

// An RGBA element over the background: each colour bg × (1 − a) + a × source; the working
// alpha is 1 + a × a and α is a.
template <typename V>
Working<V> composite(V r, V g, V b, V a, const Background<V>& bg) {
  // Contract: the values the transform, the multiply and the quantiser get.
  const V under = V(1.0f) - a;
  return {bg.r * under + a * r, bg.g * under + a * g, bg.b * under + a * b, V(1.0f) + a * a, a};
}

// Floats per source element.
template <int PixelType>
constexpr int kFloats = PixelType == AI_TYPE_FLOAT                                  ? 1
                        : PixelType == AI_TYPE_RGBA                                 ? 4
                        : (PixelType == AI_TYPE_RGB || PixelType == AI_TYPE_VECTOR) ? 3
                                                                                    : 0;

// The element at p (for F4, the four elements from p on) as a working colour; any other pixel
// type than the four (dispatch::kUnknownPixelType) is not read.
template <int PixelType, typename V>
Working<V> read_element(const float* p, const Background<V>& bg) {
  if constexpr (PixelType == AI_TYPE_FLOAT) {
    V v;
    lanes::load1(p, v);
    return {v, v, v, V(1.0f), V(1.0f)};
  } else if constexpr (PixelType == AI_TYPE_RGB || PixelType == AI_TYPE_VECTOR) {
    V r, g, b;
    lanes::load3(p, r, g, b);
    return {r, g, b, V(1.0f), V(1.0f)};
  } else if constexpr (PixelType == AI_TYPE_RGBA) {
    V r, g, b, a;
    lanes::load4(p, r, g, b, a);
    return composite(r, g, b, a, bg);
  } else {
    return {V(0.0f), V(0.0f), V(0.0f), V(0.0f), V(1.0f)};
  }
}

// Whether a normal has length 0: its squared length is 0 exactly when its length is, and an
// underflowing square counts as 0.
template <typename V>
auto is_zero_length(V x, V y, V z) {
  return x * x + y * y + z * z == V(0.0f);
}

// A normal after the screen matrix as a normal-map colour: divided by its length (a zero-length
// one is left as it is), then red and green (v + 1) × 0.5 limited to [0, 1] and blue
// 0.5 − z × 0.5 limited to [0.5, 1], so that −z is full blue.
template <typename V>
void encode_normal(V x, V y, V z, V& r, V& g, V& b) {
  const V len = lanes::square_root(x * x + y * y + z * z);
  // len + 1 for a zero length, len + 0 (len itself, NaN and infinity included) for any other.
  const V divisor = len + lanes::select(len == V(0.0f), V(1.0f), V(0.0f));
  x = x / divisor;
  y = y / divisor;
  z = z / divisor;
  r = lanes::limit((x + V(1.0f)) * V(0.5f), V(0.0f), V(1.0f));
  g = lanes::limit((y + V(1.0f)) * V(0.5f), V(0.0f), V(1.0f));
  b = lanes::limit(V(0.5f) - z * V(0.5f), V(0.5f), V(1.0f));
}

// Where a zero-length normal is (`zero`: a bool, or a lane mask), the background in place of
// the colour, unlimited.
template <typename V, typename Mask>
void background_where(Mask zero, const Background<V>& bg, V& r, V& g, V& b) {
  r = lanes::select(zero, bg.r, r);
  g = lanes::select(zero, bg.g, g);
  b = lanes::select(zero, bg.b, b);
}

// The depth range, taken from the context once per bucket.
template <typename V>
struct DepthRange {
  explicit DepthRange(const ConversionContext& context)
      : lo(context.min_depth), range(context.max_depth - context.min_depth) {}
  V lo;
  V range;
};

// Each colour as its place in the depth range, limited to [0, 1].
template <typename V>
void place_in_range(const DepthRange<V>& depth, Working<V>& w) {
  auto place = [&depth](V v) {
    return lanes::limit((v - depth.lo) / depth.range, V(0.0f), V(1.0f));
  };
  w.r = place(w.r);
  w.g = place(w.g);
  w.b = place(w.b);
}

// The beauty's colour transform, in place, with the working alpha as the colour's fourth value;
// its result is not examined.
inline void transform_colour(const ConversionContext& context, float& r, float& g, float& b,
                             float work_alpha) {
  AtRGBA c(r, g, b, work_alpha);
  // Contract: nine arguments, the colour converted in place, its result not examined.
  AiColorManagerTransform(context.color_manager, context.color_space, true, true, nullptr, &c,
                          nullptr, nullptr, nullptr);
  r = c.r;
  g = c.g;
  b = c.b;
}

// ---- the reference: one pixel, step by step ------------------------------------------------

template <OutputKind Kind>
void transform(Working<float>& w, const ConversionContext& context);

template <>
inline void transform<OutputKind::Beauty>(Working<float>& w, const ConversionContext& context) {
  transform_colour(context, w.r, w.g, w.b, w.work_alpha);
}

// A zero-length normal shows the background; any other goes through the screen matrix and is
// encoded.
template <>
inline void transform<OutputKind::Normals>(Working<float>& w, const ConversionContext& context) {
  const bool zero = is_zero_length(w.r, w.g, w.b);
  if (!zero) {
    // Contract: the second matrix, and no multiply for a zero-length normal.
    const AtVector t = AiM4VectorByMatrixMult(context.world_to_screen, AtVector(w.r, w.g, w.b));
    encode_normal(t.x, t.y, t.z, w.r, w.g, w.b);
  }
  background_where(zero, Background<float>(context.background), w.r, w.g, w.b);
}

template <>
inline void transform<OutputKind::Depth>(Working<float>& w, const ConversionContext& context) {
  place_in_range(DepthRange<float>(context), w);
}

// Red, green, blue and (with 4 channels) α to the pixel's bytes. Each value is read just
// before its call: read before the first, the others would be kept across the calls between.
template <unsigned Channels>
inline void quantise(int x, int y, const float* r, const float* g, const float* b,
                     const float* alpha, uint8_t* out) {
  // Contract: image coordinates, channels in order, dithered, α for the alpha byte. (Tuning:
  // the values passed by address and read late.)
  out[0] = AiQuantize8bit(x, y, 0, *r, true);
  out[1] = AiQuantize8bit(x, y, 1, *g, true);
  out[2] = AiQuantize8bit(x, y, 2, *b, true);
  if constexpr (Channels == 4) out[3] = AiQuantize8bit(x, y, 3, *alpha, true);
}

template <OutputKind Kind, int PixelType, unsigned Channels>
inline void convert_one(const float* element, int x, int y, const ConversionContext& context,
                        uint8_t* out) {
  Working<float> w = read_element<PixelType, float>(element, Background<float>(context.background));
  transform<Kind>(w, context);
  quantise<Channels>(x, y, &w.r, &w.g, &w.b, &w.alpha, out);
}

// ---- the bucket loop: four pixels at a time, in runs --------------------------------------

// Pixels are converted in runs of up to kRun along a row: first the quantiser inputs of the
// run's groups of four (with the colour transforms or matrix multiplies their kind calls for),
// then the quantiser calls of those pixels; the last pixels of a row that fill no group go
// through the reference. Each renderer function sees the same calls, with the same values, in
// the same order as pixel by pixel, but the arithmetic does not sit between quantiser calls,
// where its latency showed.
// Tuning: the run's length, and everything up to convert_pixels that serves the runs (the run's
// arrays, the grouped reads, the batched multiplies and the zero-length test per run); what each
// makes of the renderer calls is the contract above.
constexpr int kRun = 64;

// The quantiser inputs of one run, one array per channel (α only with an alpha byte), and what
// normals need on the way.
struct RunValues {
  alignas(16) float r[kRun];
  alignas(16) float g[kRun];
  alignas(16) float b[kRun];
  alignas(16) float alpha[kRun];
  // Beauty only: the working alpha the colour transform sees.
  alignas(16) float work_alpha[kRun];
  // Normals only: the normals as read and after the screen matrix, whether the run holds a
  // zero-length normal, and if it does, the zero-length flags (-1 for a zero-length normal).
  AtVector normal[kRun];
  AtVector transformed[kRun];
  bool may_be_zero;
  alignas(16) int32_t zero[kRun];
};

// The quantiser inputs of pixels i .. i+n-1 of the source (n a multiple of 4) into the run;
// for normals, what their encoding needs.
template <OutputKind Kind, int PixelType, unsigned Channels>
struct Prepare;

// The source's elements from pixel i on, read four at a time as working colours (n a multiple
// of 4): `step(k, w)` for the group at place k of the run.
template <int PixelType, typename Step>
inline void read_groups(const float* source, std::size_t i, int n, const AtRGB& background,
                        Step&& step) {
  const Background<F4> bg(background);
  const float* p = source + i * kFloats<PixelType>;
  for (int k = 0; k < n; k += 4)
    step(k, read_element<PixelType, F4>(p + k * kFloats<PixelType>, bg));
}

template <int PixelType, unsigned Channels>
struct Prepare<OutputKind::Beauty, PixelType, Channels> {
  static void run(const float* source, std::size_t i, int n, const ConversionContext& context,
                  RunValues& out) {
    read_groups<PixelType>(source, i, n, context.background, [&out](int k, const Working<F4>& w) {
      lanes::store(out.r + k, w.r);
      lanes::store(out.g + k, w.g);
      lanes::store(out.b + k, w.b);
      lanes::store(out.work_alpha + k, w.work_alpha);
      if constexpr (Channels == 4) lanes::store(out.alpha + k, w.alpha);
    });
    // Contract: one transform per pixel, in pixel order, before the run's quantiser calls.
    for (int k = 0; k < n; ++k) {
      transform_colour(context, out.r[k], out.g[k], out.b[k], out.work_alpha[k]);
    }
  }
};

template <int PixelType, unsigned Channels>
struct Prepare<OutputKind::Depth, PixelType, Channels> {
  static void run(const float* source, std::size_t i, int n, const ConversionContext& context,
                  RunValues& out) {
    const DepthRange<F4> depth(context);
    read_groups<PixelType>(source, i, n, context.background, [&out, &depth](int k, Working<F4> w) {
      place_in_range(depth, w);
      lanes::store(out.r + k, w.r);
      lanes::store(out.g + k, w.g);
      lanes::store(out.b + k, w.b);
      if constexpr (Channels == 4) lanes::store(out.alpha + k, w.alpha);
    });
  }
};

// The screen matrix applied to the run's normals, four calls per loop step (n is a multiple of
// 4) so that the loop's counters advance once per four. Only a run that holds a zero-length
// normal, which is rare, tests each normal: a zero-length one is not multiplied, and its own
// values stand in, to be replaced by the background when it is encoded.
template <bool MayBeZero>
ORVEND_NOINLINE void multiply(int n, const ConversionContext& context, RunValues& out) {
  const AtMatrix& m = context.world_to_screen;
  // The result is assigned straight to the run's array: through a named copy, the compiler
  // stores each result to the stack as well.
  // Contract: the screen matrix and the normal as read, and no call for a zero-length normal.
  auto multiply_one = [&m](const AtVector& normal, AtVector& transformed, int32_t& zero_flag) {
    if constexpr (MayBeZero) {
      const bool zero = is_zero_length(normal.x, normal.y, normal.z);
      zero_flag = zero ? -1 : 0;
      transformed = zero ? normal : AiM4VectorByMatrixMult(m, normal);
    } else {
      transformed = AiM4VectorByMatrixMult(m, normal);
    }
  };
  for (int k = 0; k < n; k += 4) {
    const AtVector* normal = out.normal + k;
    AtVector* transformed = out.transformed + k;
    int32_t* zero_flag = out.zero + k;
    multiply_one(normal[0], transformed[0], zero_flag[0]);
    multiply_one(normal[1], transformed[1], zero_flag[1]);
    multiply_one(normal[2], transformed[2], zero_flag[2]);
    multiply_one(normal[3], transformed[3], zero_flag[3]);
  }
}

// The quantiser inputs of the run's n normals (n a multiple of 4), four at a time, from the
// multiply's results; only a run that holds a zero-length normal selects the background.
inline void encode(int n, const Background<F4>& bg, RunValues& out) {
  for (int k = 0; k < n; k += 4) {
    F4 x, y, z;
    lanes::load3(reinterpret_cast<const float*>(out.transformed + k), x, y, z);
    F4 r, g, b;
    encode_normal(x, y, z, r, g, b);
    if (out.may_be_zero) background_where(lanes::load_mask(out.zero + k), bg, r, g, b);
    lanes::store(out.r + k, r);
    lanes::store(out.g + k, g);
    lanes::store(out.b + k, b);
  }
}

static_assert(sizeof(AtVector) == 3 * sizeof(float), "an AtVector is its three floats");

template <int PixelType, unsigned Channels>
struct Prepare<OutputKind::Normals, PixelType, Channels> {
  static void run(const float* source, std::size_t i, int n, const ConversionContext& context,
                  RunValues& out) {
    // Three-float elements are laid out as the multiply takes them.
    if constexpr (kFloats<PixelType> == 3) {
      copy_bytes(source + i * 3, sizeof(AtVector) * static_cast<std::size_t>(n), out.normal);
    }
    lanes::M4 any_zero = F4(0.0f) == F4(1.0f);
    read_groups<PixelType>(source, i, n, context.background, [&](int k, const Working<F4>& w) {
      if constexpr (kFloats<PixelType> != 3) {
        lanes::store3(reinterpret_cast<float*>(out.normal + k), w.r, w.g, w.b);
      }
      any_zero = any_zero | is_zero_length(w.r, w.g, w.b);
      if constexpr (Channels == 4) lanes::store(out.alpha + k, w.alpha);
    });
    out.may_be_zero = lanes::any(any_zero);
    if (out.may_be_zero) {
      multiply<true>(n, context, out);
    } else {
      multiply<false>(n, context, out);
    }
  }
};

template <OutputKind Kind, int PixelType, unsigned Channels>
void convert_pixels(const void* data, Tile tile, const ConversionContext& context, uint8_t* dst) {
  const float* source = static_cast<const float*>(data);
  RunValues run;
  std::size_t i = 0;
  const int x_end = tile.x + tile.width;
  const int y_end = tile.y + tile.height;
  for (int y = tile.y; y < y_end; ++y) {
    for (int xs = tile.x; xs < x_end; xs += kRun) {
      const int n = std::min(kRun, x_end - xs);
      const int grouped = n - n % 4;
      // Contract: the run's transforms or multiplies in pixel order, then its quantiser calls in
      // pixel order, then the row's last pixels one by one, as the reference makes them.
      Prepare<Kind, PixelType, Channels>::run(source, i, grouped, context, run);
      if constexpr (Kind == OutputKind::Normals) {
        const Background<F4> bg(context.background);
        encode(grouped, bg, run);
      }
      for (int k = 0; k < grouped; ++k, ++i) {
        quantise<Channels>(xs + k, y, run.r + k, run.g + k, run.b + k, run.alpha + k,
                           dst + i * Channels);
      }
      for (int k = grouped; k < n; ++k, ++i) {
        convert_one<Kind, PixelType, Channels>(source + i * kFloats<PixelType>, xs + k, y, context,
                                               dst + i * Channels);
      }
    }
  }
}

// The bucket loop of one kind × pixel type × channel count.
using BucketLoop = void (*)(const void*, Tile, const ConversionContext&, uint8_t*);

template <OutputKind Kind, int PixelType, unsigned Channels>
struct Loops {
  static BucketLoop get() { return &convert_pixels<Kind, PixelType, Channels>; }
};

}  // namespace

OutputKind classify_output(const char* name) {
  if (name == nullptr) return OutputKind::None;
  // Contract: the whole name, its terminating zero included.
  for (const KindOutput& known : kKinds) {
    if (std::strcmp(name, known.output) == 0) return known.kind;
  }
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
  // Contract: these reads, in this order, once per bucket.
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

void convert_bucket(OutputKind kind, int pixel_type, const void* data, Tile tile,
                    const ConversionContext& context, uint8_t* dst) {
  const BucketLoop loop = dispatch::pick<Loops>(kind, pixel_type, context.channels);
  if (loop != nullptr) loop(data, tile, context, dst);
}

}  // namespace orvend
