// Four floats that go through the same arithmetic side by side: one SSE2 register where the
// target has SSE2, four plain floats otherwise. Every operation gives, lane by lane, exactly
// what the same operation gives on one float, so a formula written once for `float` and for `F4`
// yields the same values for a pixel alone and for that pixel in a group of four.
#pragma once

#include <cmath>
#include <cstdint>

// SSE2 is part of every x86-64 target; elsewhere, or with ORVEND_NO_SSE2 defined (the CMake
// option ORVEND_SSE2=OFF), F4 is four plain floats.
#if (defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)) && !defined(ORVEND_NO_SSE2)
#include <emmintrin.h>
#define ORVEND_LANES_SSE2 1
#else
#define ORVEND_LANES_SSE2 0
#endif

namespace orvend {
namespace lanes {

// ---- one float ------------------------------------------------------------------------------

// Below lo becomes lo, above hi becomes hi; anything else, NaN included, passes unchanged
// (lo <= hi). Both tests are made on v itself and at most one holds, so the two selects are
// independent and compile without branches.
inline float limit(float v, float lo, float hi) {
  float result = v;
  result = v < lo ? lo : result;
  result = v > hi ? hi : result;
  return result;
}

inline float select(bool mask, float if_set, float if_clear) { return mask ? if_set : if_clear; }
inline float square_root(float v) { return std::sqrt(v); }

inline void load1(const float* p, float& v) { v = p[0]; }
inline void load3(const float* p, float& x, float& y, float& z) {
  x = p[0];
  y = p[1];
  z = p[2];
}
inline void load4(const float* p, float& r, float& g, float& b, float& a) {
  r = p[0];
  g = p[1];
  b = p[2];
  a = p[3];
}

// ---- four floats ----------------------------------------------------------------------------

#if ORVEND_LANES_SSE2

struct F4 {
  __m128 v;
  F4() = default;
  explicit F4(float x) : v(_mm_set1_ps(x)) {}
  explicit F4(__m128 x) : v(x) {}
};

// A lane mask: all bits set where a comparison holds.
struct M4 {
  __m128 v;
};

inline F4 operator+(F4 a, F4 b) { return F4(_mm_add_ps(a.v, b.v)); }
inline F4 operator-(F4 a, F4 b) { return F4(_mm_sub_ps(a.v, b.v)); }
inline F4 operator*(F4 a, F4 b) { return F4(_mm_mul_ps(a.v, b.v)); }
inline F4 operator/(F4 a, F4 b) { return F4(_mm_div_ps(a.v, b.v)); }
inline M4 operator==(F4 a, F4 b) { return {_mm_cmpeq_ps(a.v, b.v)}; }
inline M4 operator|(M4 a, M4 b) { return {_mm_or_ps(a.v, b.v)}; }
inline bool any(M4 m) { return _mm_movemask_ps(m.v) != 0; }

inline F4 select(M4 mask, F4 if_set, F4 if_clear) {
  return F4(_mm_or_ps(_mm_and_ps(mask.v, if_set.v), _mm_andnot_ps(mask.v, if_clear.v)));
}
inline F4 square_root(F4 a) { return F4(_mm_sqrt_ps(a.v)); }

// max(lo, v) is lo > v ? lo : v and min(hi, t) is hi < t ? hi : t, as the instructions define
// them: a NaN v passes both unchanged, and with lo <= hi this is limit() on every lane, -0
// included.
inline F4 limit(F4 v, F4 lo, F4 hi) { return F4(_mm_min_ps(hi.v, _mm_max_ps(lo.v, v.v))); }

// Four consecutive floats, at any alignment.
inline void load1(const float* p, F4& v) { v = F4(_mm_loadu_ps(p)); }
inline void store(float* p, F4 a) { _mm_storeu_ps(p, a.v); }

// A mask from four integers, each -1 (set) or 0 (clear).
inline M4 load_mask(const int32_t* p) {
  return {_mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))};
}

// Four elements of three floats (x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3) as three registers.
inline void load3(const float* p, F4& x, F4& y, F4& z) {
  const __m128 a = _mm_loadu_ps(p);                                   // x0 y0 z0 x1
  const __m128 b = _mm_loadu_ps(p + 4);                               // y1 z1 x2 y2
  const __m128 c = _mm_loadu_ps(p + 8);                               // z2 x3 y3 z3
  const __m128 x2z2 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 0, 3, 2));  // x2 y2 z2 x3
  x = F4(_mm_shuffle_ps(a, x2z2, _MM_SHUFFLE(3, 0, 3, 0)));
  const __m128 y01 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1));  // y0 y0 y1 y1
  const __m128 y23 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3));  // y2 y2 y3 y3
  y = F4(_mm_shuffle_ps(y01, y23, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128 z01 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2));  // z0 z0 z1 z1
  const __m128 z23 = _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 0, 0));  // z2 z2 z3 z3
  z = F4(_mm_shuffle_ps(z01, z23, _MM_SHUFFLE(2, 0, 2, 0)));
}

// The inverse of load3.
inline void store3(float* p, F4 x, F4 y, F4 z) {
  const __m128 xy01 = _mm_unpacklo_ps(x.v, y.v);                           // x0 y0 x1 y1
  const __m128 xy23 = _mm_unpackhi_ps(x.v, y.v);                           // x2 y2 x3 y3
  const __m128 z0x1 = _mm_shuffle_ps(z.v, x.v, _MM_SHUFFLE(1, 1, 0, 0));   // z0 z0 x1 x1
  const __m128 y1z1 = _mm_shuffle_ps(y.v, z.v, _MM_SHUFFLE(1, 1, 1, 1));   // y1 y1 z1 z1
  const __m128 z2x3 = _mm_shuffle_ps(z.v, xy23, _MM_SHUFFLE(3, 2, 3, 2));  // z2 z3 x3 y3
  _mm_storeu_ps(p, _mm_shuffle_ps(xy01, z0x1, _MM_SHUFFLE(2, 0, 1, 0)));
  _mm_storeu_ps(p + 4, _mm_shuffle_ps(y1z1, xy23, _MM_SHUFFLE(1, 0, 2, 0)));
  _mm_storeu_ps(p + 8, _mm_shuffle_ps(z2x3, z2x3, _MM_SHUFFLE(1, 3, 2, 0)));
}

// Four elements of four floats (r g b a, four times) as four registers.
inline void load4(const float* p, F4& r, F4& g, F4& b, F4& a) {
  const __m128 e0 = _mm_loadu_ps(p);
  const __m128 e1 = _mm_loadu_ps(p + 4);
  const __m128 e2 = _mm_loadu_ps(p + 8);
  const __m128 e3 = _mm_loadu_ps(p + 12);
  const __m128 rg01 = _mm_unpacklo_ps(e0, e1);  // r0 r1 g0 g1
  const __m128 rg23 = _mm_unpacklo_ps(e2, e3);
  const __m128 ba01 = _mm_unpackhi_ps(e0, e1);  // b0 b1 a0 a1
  const __m128 ba23 = _mm_unpackhi_ps(e2, e3);
  r = F4(_mm_movelh_ps(rg01, rg23));
  g = F4(_mm_movehl_ps(rg23, rg01));
  b = F4(_mm_movelh_ps(ba01, ba23));
  a = F4(_mm_movehl_ps(ba23, ba01));
}

#else  // four plain floats

struct F4 {
  float v[4];
  F4() = default;
  explicit F4(float x) : v{x, x, x, x} {}
};

struct M4 {
  bool v[4];
};

template <typename Op>
inline F4 each(F4 a, F4 b, Op op) {
  F4 out;
  for (int k = 0; k < 4; ++k) out.v[k] = op(a.v[k], b.v[k]);
  return out;
}

inline F4 operator+(F4 a, F4 b) {
  return each(a, b, [](float p, float q) { return p + q; });
}
inline F4 operator-(F4 a, F4 b) {
  return each(a, b, [](float p, float q) { return p - q; });
}
inline F4 operator*(F4 a, F4 b) {
  return each(a, b, [](float p, float q) { return p * q; });
}
inline F4 operator/(F4 a, F4 b) {
  return each(a, b, [](float p, float q) { return p / q; });
}
inline M4 operator==(F4 a, F4 b) {
  M4 out;
  for (int k = 0; k < 4; ++k) out.v[k] = a.v[k] == b.v[k];
  return out;
}

inline M4 operator|(M4 a, M4 b) {
  M4 out;
  for (int k = 0; k < 4; ++k) out.v[k] = a.v[k] || b.v[k];
  return out;
}
inline bool any(M4 m) { return m.v[0] || m.v[1] || m.v[2] || m.v[3]; }

inline F4 select(M4 mask, F4 if_set, F4 if_clear) {
  F4 out;
  for (int k = 0; k < 4; ++k) out.v[k] = mask.v[k] ? if_set.v[k] : if_clear.v[k];
  return out;
}
inline F4 square_root(F4 a) {
  F4 out;
  for (int k = 0; k < 4; ++k) out.v[k] = std::sqrt(a.v[k]);
  return out;
}
inline F4 limit(F4 v, F4 lo, F4 hi) {
  F4 out;
  for (int k = 0; k < 4; ++k) out.v[k] = limit(v.v[k], lo.v[k], hi.v[k]);
  return out;
}

inline void load1(const float* p, F4& v) {
  for (int k = 0; k < 4; ++k) v.v[k] = p[k];
}
inline void store(float* p, F4 a) {
  for (int k = 0; k < 4; ++k) p[k] = a.v[k];
}
inline M4 load_mask(const int32_t* p) {
  M4 out;
  for (int k = 0; k < 4; ++k) out.v[k] = p[k] != 0;
  return out;
}

inline void load3(const float* p, F4& x, F4& y, F4& z) {
  for (int k = 0; k < 4; ++k) {
    x.v[k] = p[3 * k];
    y.v[k] = p[3 * k + 1];
    z.v[k] = p[3 * k + 2];
  }
}
inline void store3(float* p, F4 x, F4 y, F4 z) {
  for (int k = 0; k < 4; ++k) {
    p[3 * k] = x.v[k];
    p[3 * k + 1] = y.v[k];
    p[3 * k + 2] = z.v[k];
  }
}
inline void load4(const float* p, F4& r, F4& g, F4& b, F4& a) {
  for (int k = 0; k < 4; ++k) {
    r.v[k] = p[4 * k];
    g.v[k] = p[4 * k + 1];
    b.v[k] = p[4 * k + 2];
    a.v[k] = p[4 * k + 3];
  }
}

#endif

}  // namespace lanes
}  // namespace orvend
