// Quantisation, the default colour manager and vector-by-matrix maths.
#include <cmath>

#include "internal.h"

namespace {

using standin::detail::g_recording;

// A deterministic offset in (-0.5, 0.5) of one level for pixel (x, y), channel i.
inline float dither_offset(int x, int y, int i) {
  // The casts to unsigned make negative coordinates valid and let the multiplications wrap modulo
  // 2^32 without undefined behaviour.
  uint32_t h = static_cast<uint32_t>(x) * 0x8da6b343u ^ static_cast<uint32_t>(y) * 0xd8163841u ^
               static_cast<uint32_t>(i) * 0xcb1ab31fu;
  // Each xor-shift and odd multiplication is reversible, so mixing loses nothing before the low 9
  // bits are dropped. Zero stays zero: pixel (0, 0), channel 0 gets the lowest offset, just above
  // -0.5.
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  h ^= h >> 16;
  // 23 bits keep (k + 0.5) / 2^23 exact in a float, so the ends are never reached.
  return (static_cast<float>(h >> 9) + 0.5f) * (1.0f / 8388608.0f) - 0.5f;
}

// Rounds to nearest by adding half a level and truncating: 0.5 gives 127.5 + 0.5 = 128.
inline uint8_t quantize_value(int x, int y, int i, float value, bool dither) {
  // NaN fails both comparisons of the clamp and would reach the cast to int, which is undefined
  // for it.
  if (std::isnan(value)) return 0;
  const float clamped = value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value);
  float level = clamped * 255.0f + 0.5f;
  // The offset stays inside half a level, so 0.0 still gives 0 and 1.0 still gives 255 with dither
  // on.
  if (dither) level += dither_offset(x, y, i);
  const int q = static_cast<int>(level);  // level > 0 here, so this is floor
  // For 1.0 the sum 255.5 + 0.49999994 rounds to 256.0 in a float, and 256 would wrap to 0 in a
  // uint8_t.
  return static_cast<uint8_t>(q > 255 ? 255 : q);
}

// Negative input takes the straight segment, so pow never sees a negative base. Nothing is
// clamped: values above 1 follow the curve on.
inline float srgb_encode(float x) {
  return x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
}

// Inverse of srgb_encode; the limits correspond, as 0.0031308 * 12.92 is about 0.04045.
inline float srgb_decode(float x) {
  return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
}

// Interned once at load, so the code below can compare pointers instead of text and hand these to
// as_atstring, which requires interned text.
const char* const k_srgb = AiCreateAtStringData_private("sRGB");
const char* const k_linear = AiCreateAtStringData_private("linear");
const char* const k_narrow_param = AiCreateAtStringData_private("color_space_narrow");
const char* const k_linear_param = AiCreateAtStringData_private("color_space_linear");

// One pixel's red, green and blue in place (nothing past them is touched): towards "sRGB" as
// output applies the sRGB curve, from "sRGB" as input removes it; every other colour space is
// taken as linear and left alone.
bool transform(AtString color_space, bool is_output, void* src, const AtChannelLayout* src_layout,
               void* dst, const AtChannelLayout* dst_layout) {
  if (src_layout != nullptr || dst_layout != nullptr) {
    standin::detail::log(standin::LogLevel::Warning,
                         "AiColorManagerTransform: buffers with channel layouts are not supported");
    return false;
  }
  if (src == nullptr) return false;
  AtRGB* pixel = static_cast<AtRGB*>(src);
  // Work on a copy: when dst is given, src keeps its original values.
  AtRGB out = *pixel;
  // A pointer comparison is enough because equal texts share one interned pointer.
  if (color_space.c_str() == k_srgb) {
    float (*curve)(float) = is_output ? srgb_encode : srgb_decode;
    out.r = curve(out.r);
    out.g = curve(out.g);
    out.b = curve(out.b);
  }
  *(dst != nullptr ? static_cast<AtRGB*>(dst) : pixel) = out;
  return true;
}

// A STRING parameter of a colour manager node, or null when it has none.
const char* string_param(const AtNode* node, const char* interned_name) {
  // The lock covers only the search. The returned pointer stays usable after it is released, since
  // interned text is never freed.
  std::lock_guard lock(node->mutex);
  for (const standin::detail::Slot& slot : node->slots) {
    // A slot with the right name but another type is passed over, so the caller keeps its default.
    if (slot.name == interned_name && slot.value.type == AI_TYPE_STRING) return slot.str;
  }
  return nullptr;
}

}  // namespace

extern "C" {

AI_API uint8_t AiQuantize8bit(int x, int y, int i, float value, bool dither) {
  const uint8_t result = quantize_value(x, y, i, value, dither);
  // A relaxed load is enough here: the recorder checks the flag again under its mutex before it
  // appends.
  if (STANDIN_UNLIKELY(g_recording.load(std::memory_order_relaxed))) {
    standin::detail::record_quantize({x, y, i, value, dither, result});
  }
  return result;
}

AI_API void AiColorManagerGetDefaults(AtNode* color_manager, AtString& sRGB, AtString& linear) {
  const char* narrow = k_srgb;
  const char* lin = k_linear;
  if (color_manager != nullptr) {
    // Only a null result keeps the default; an empty string set on the node replaces it.
    if (const char* s = string_param(color_manager, k_narrow_param)) narrow = s;
    if (const char* s = string_param(color_manager, k_linear_param)) lin = s;
  }
  sRGB = standin::detail::as_atstring(narrow);
  linear = standin::detail::as_atstring(lin);
}

// Only the colour space, direction and buffers affect the result; color_manager, dither and roi
// are merely recorded.
AI_API bool AiColorManagerTransform(AtNode* color_manager, AtString color_space, bool is_output,
                                    bool dither, const AtBBox2* roi, void* src,
                                    const AtChannelLayout* src_layout, void* dst,
                                    const AtChannelLayout* dst_layout) {
  if (STANDIN_UNLIKELY(g_recording.load(std::memory_order_relaxed))) {
    standin::ColorTransformCall call{color_manager,
                                     color_space.c_str() != nullptr ? color_space.c_str() : "",
                                     is_output,
                                     dither,
                                     roi,
                                     src,
                                     src_layout,
                                     dst,
                                     dst_layout,
                                     AtRGB(0.0f, 0.0f, 0.0f),
                                     AtRGB(0.0f, 0.0f, 0.0f),
                                     0.0f};
    // The pixel must be copied before the transform, which may overwrite it in place. With a
    // channel layout it is not read, and the zeros above stay.
    if (src != nullptr && src_layout == nullptr) {
      call.before = *static_cast<AtRGB*>(src);
      call.fourth = static_cast<const float*>(src)[3];
    }
    const bool ok = transform(color_space, is_output, src, src_layout, dst, dst_layout);
    if (src != nullptr && src_layout == nullptr) call.after = *static_cast<AtRGB*>(src);
    standin::detail::record_color_transform(call);
    return ok;
  }
  return transform(color_space, is_output, src, src_layout, dst, dst_layout);
}

// Treats v as a row vector and leaves out row 3, so a translation has no effect, and there is no
// division by w.
AI_API AtVector AiM4VectorByMatrixMult(const AtMatrix& m, const AtVector& v) {
  const AtVector result(v.x * m[0][0] + v.y * m[1][0] + v.z * m[2][0],
                        v.x * m[0][1] + v.y * m[1][1] + v.z * m[2][1],
                        v.x * m[0][2] + v.y * m[1][2] + v.z * m[2][2]);
  if (STANDIN_UNLIKELY(g_recording.load(std::memory_order_relaxed))) {
    standin::detail::record_matrix_mult({m, v, result});
  }
  return result;
}

}  // extern "C"

namespace standin {

// Same arithmetic as AiQuantize8bit but never recorded, so computing an expected value adds
// nothing to a CallRecorder's list.
uint8_t quantize(int x, int y, int i, float value, bool dither) {
  return quantize_value(x, y, i, value, dither);
}

}  // namespace standin
