/*
 * Ray traces a fixed set of spheres on a ground plate and hands the result out as per-pixel
 * callbacks for colour, normal and depth. Each callback snaps its pixel to the representative of
 * its block, builds a camera ray, finds the nearest surface with trace and, for colour, lights it
 * with shade. The callbacks hold copies of the block and sample settings taken when outputs()
 * runs, so set_progressive_pass has to come before it. The two matrices are built from the same
 * camera axes as the rays, which keeps them consistent with the image.
 */
#include "scene.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

namespace standin_render {
namespace {

struct V3 {
  float x = 0.0f, y = 0.0f, z = 0.0f;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
V3 operator*(V3 a, V3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
float dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 cross(V3 a, V3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// The length must not be zero: there is no guard, and the division would give infinities or NaN.
V3 normalize(V3 a) { return a * (1.0f / std::sqrt(dot(a, a))); }

struct Sphere {
  V3 centre;
  float radius;
  V3 albedo;  // linear
};

constexpr float kPi = 3.14159265f;
constexpr float kGroundRadius = 9.0f;
constexpr int kFullSamples = 3;  // beauty samples: 3×3 stratified per pixel
constexpr int kCoarsestBlock = 16;

const V3 kEye{0.0f, 2.2f, 8.0f};
const V3 kTarget{0.0f, 1.0f, 0.0f};  // centre of the central sphere
constexpr float kHorizontalFov = 50.0f;

// Each centre's height equals its radius, so every sphere rests on the ground plane y = 0. Keep
// that when moving or resizing one.
const std::array<Sphere, 4> kSpheres = {{
    {{0.0f, 1.0f, 0.0f}, 1.0f, {0.80f, 0.22f, 0.12f}},
    {{-2.3f, 0.7f, 0.7f}, 0.7f, {0.12f, 0.36f, 0.80f}},
    {{2.1f, 0.55f, 1.0f}, 0.55f, {0.18f, 0.65f, 0.25f}},
    {{1.1f, 0.4f, -1.9f}, 0.4f, {0.90f, 0.68f, 0.15f}},
}};

const V3 kToLight = normalize({-0.55f, 1.0f, 0.65f});
const V3 kLightColour{2.6f, 2.45f, 2.25f};
const V3 kSkyColour{0.16f, 0.19f, 0.25f};

struct Hit {
  float t = -1.0f;  // negative: no hit
  V3 point;
  V3 normal;
  int sphere = -1;  // -1: ground
};

// Solves the ray and sphere quadratic in its reduced form, which holds only for a unit dir. From
// the eye towards the central sphere's centre, b is about -8.09 and disc is 1, giving t of about
// 7.09. A miss returns -1.
float hit_sphere(const Sphere& s, V3 origin, V3 dir) {
  const V3 oc = origin - s.centre;
  const float b = dot(oc, dir);
  const float c = dot(oc, oc) - s.radius * s.radius;
  const float disc = b * b - c;
  if (disc < 0.0f) return -1.0f;
  const float root = std::sqrt(disc);
  float t = -b - root;
  // The near root lies behind or at the origin when the ray starts inside the sphere, so the far
  // root is tried.
  if (t < 1e-4f) t = -b + root;
  return t < 1e-4f ? -1.0f : t;
}

float hit_ground(V3 origin, V3 dir) {
  // Level and rising rays never meet the plate, and stopping here also keeps the division below
  // away from zero.
  if (dir.y >= -1e-6f) return -1.0f;
  const float t = -origin.y / dir.y;
  if (t < 1e-4f) return -1.0f;
  const V3 p = origin + dir * t;
  return p.x * p.x + p.z * p.z <= kGroundRadius * kGroundRadius ? t : -1.0f;
}

// A miss and a ground hit both leave sphere at -1, so callers must test t before they read sphere.
// On a miss, point and normal stay zero.
Hit trace(V3 origin, V3 dir) {
  Hit hit;
  for (int i = 0; i < static_cast<int>(kSpheres.size()); ++i) {
    const float t = hit_sphere(kSpheres[static_cast<size_t>(i)], origin, dir);
    if (t > 0.0f && (hit.t < 0.0f || t < hit.t)) {
      hit.t = t;
      hit.sphere = i;
    }
  }
  const float tg = hit_ground(origin, dir);
  if (tg > 0.0f && (hit.t < 0.0f || tg < hit.t)) {
    hit.t = tg;
    hit.sphere = -1;
  }
  if (hit.t < 0.0f) return hit;
  hit.point = origin + dir * hit.t;
  hit.normal = hit.sphere < 0
                   ? V3{0.0f, 1.0f, 0.0f}
                   : normalize(hit.point - kSpheres[static_cast<size_t>(hit.sphere)].centre);
  return hit;
}

bool in_shadow(V3 point, V3 normal) {
  // Lifts the origin off the surface so that rounding does not make a sphere shadow itself.
  const V3 origin = point + normal * 1e-3f;
  for (const Sphere& s : kSpheres) {
    if (hit_sphere(s, origin, kToLight) > 0.0f) return true;
  }
  return false;
}

// Analytic occlusion of the sky by the spheres, for soft contact shadows.
float sky_visibility(V3 point, V3 normal, int self) {
  float occlusion = 0.0f;
  for (int i = 0; i < static_cast<int>(kSpheres.size()); ++i) {
    // A sphere does not occlude its own surface. Ground points pass -1, which matches no index, so
    // all the spheres count for them.
    if (i == self) continue;
    const Sphere& s = kSpheres[static_cast<size_t>(i)];
    const V3 d = s.centre - point;
    const float dist2 = dot(d, d);
    const float cosine = dot(normal, d) / std::sqrt(dist2);
    if (cosine > 0.0f) occlusion += cosine * s.radius * s.radius / dist2;
  }
  // Contributions are summed without regard to overlap and can exceed 1, hence the clamp.
  return std::max(0.0f, 1.0f - occlusion);
}

V3 shade(const Hit& hit, V3 dir) {
  V3 albedo;
  if (hit.sphere < 0) {
    // floor, unlike a plain cast, keeps the cells on both sides of zero distinct: (-0.5, 0.5)
    // gives -1 + 0, an odd cell, while (0.5, 0.5) gives 0, an even one.
    const int cell =
        static_cast<int>(std::floor(hit.point.x)) + static_cast<int>(std::floor(hit.point.z));
    albedo = (cell & 1) != 0 ? V3{0.42f, 0.42f, 0.40f} : V3{0.62f, 0.61f, 0.58f};
  } else {
    albedo = kSpheres[static_cast<size_t>(hit.sphere)].albedo;
  }
  const V3 n = hit.normal;
  const float lambert = std::max(0.0f, dot(n, kToLight));
  const float lit = lambert > 0.0f && !in_shadow(hit.point, n) ? lambert : 0.0f;
  // The sky term weighs 1 for a normal pointing up and falls to 0.2 for one pointing down.
  const float sky = (0.6f + 0.4f * n.y) * sky_visibility(hit.point, n, hit.sphere);
  V3 colour = albedo * (kLightColour * (lit / kPi) + kSkyColour * sky);
  if (hit.sphere >= 0 && lit > 0.0f) {
    // dir runs from the eye to the surface, so subtracting it adds the direction to the viewer.
    const V3 half = normalize(kToLight - dir);
    const float highlight = std::pow(std::max(0.0f, dot(n, half)), 80.0f) * 0.5f;
    colour = colour + kLightColour * highlight;
  }
  return colour;
}

struct Camera {
  V3 eye, right, up, back;  // camera looks down -back
  float tan_half_x, tan_half_y;

  Camera(int xres, int yres) : eye(kEye) {
    back = normalize(kEye - kTarget);
    right = normalize(cross({0.0f, 1.0f, 0.0f}, back));
    up = cross(back, right);
    tan_half_x = std::tan(kHorizontalFov * 0.5f * kPi / 180.0f);
    // Scaling by the aspect ratio keeps pixels square: at 640x480, 0.466 across gives 0.350 down.
    tan_half_y = tan_half_x * static_cast<float>(yres) / static_cast<float>(xres);
  }

  // Ray through raster position (px, py); y grows downwards.
  V3 direction(float px, float py, int xres, int yres) const {
    const float u = (px / static_cast<float>(xres)) * 2.0f - 1.0f;
    const float v = 1.0f - (py / static_cast<float>(yres)) * 2.0f;
    return normalize(right * (u * tan_half_x) + up * (v * tan_half_y) - back);
  }
};

// Puts the camera axes in the columns, so a row vector times the matrix yields its dot product
// with each axis. Row 3 has no translation; world_to_camera fills it in afterwards.
AtMatrix rotation_rows(const Camera& cam, float z_sign) {
  AtMatrix m{};
  const V3 columns[3] = {cam.right, cam.up, cam.back * z_sign};
  for (int c = 0; c < 3; ++c) {
    m[0][c] = columns[c].x;
    m[1][c] = columns[c].y;
    m[2][c] = columns[c].z;
  }
  m[3][3] = 1.0f;
  return m;
}

// The pixels one pass computes: every pixel of a block takes the value of the pixel at its
// centre, whose beauty is the mean of samples × samples stratified samples.
struct Sampling {
  // Shared, so that copies of this struct use one camera and keep it alive.
  std::shared_ptr<const Camera> cam;
  int w, h, block, samples;

  // The pixel that stands for the block of (x, y).
  void snap(int& x, int& y) const {
    // With block 16, x = 37 becomes 32 + 8 = 40. In a frame 40 wide that is limited to 39, so a
    // cut-off block at the edge still samples inside the image.
    x = std::min(x / block * block + block / 2, w - 1);
    y = std::min(y / block * block + block / 2, h - 1);
  }
  // The ray through the centre of the pixel that stands for (x, y).
  V3 centre_ray(int x, int y) const {
    snap(x, y);
    return cam->direction(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f, w, h);
  }

  void beauty(int x, int y, float* out) const {
    snap(x, y);
    V3 sum;
    float coverage = 0.0f;
    const auto n = static_cast<float>(samples);
    for (int j = 0; j < samples; ++j) {
      for (int i = 0; i < samples; ++i) {
        // Samples sit at the centres of equal cells: 1/6, 1/2 and 5/6 of the pixel for three, the
        // pixel centre for one.
        const float px = static_cast<float>(x) + (static_cast<float>(i) + 0.5f) / n;
        const float py = static_cast<float>(y) + (static_cast<float>(j) + 0.5f) / n;
        const V3 dir = cam->direction(px, py, w, h);
        const Hit hit = trace(cam->eye, dir);
        if (hit.t < 0.0f) continue;
        sum = sum + shade(hit, dir);
        coverage += 1.0f;
      }
    }
    // Misses count in the divisor, which premultiplies the colour: 3 hits out of 9 give alpha
    // 0.333 and a third of their mean colour.
    const float count = n * n;
    out[0] = sum.x / count;
    out[1] = sum.y / count;
    out[2] = sum.z / count;
    out[3] = coverage / count;
  }

  void normal(int x, int y, float* out) const {
    const Hit hit = trace(cam->eye, centre_ray(x, y));
    const V3 n = hit.t < 0.0f ? V3{} : hit.normal;
    out[0] = n.x;
    out[1] = n.y;
    out[2] = n.z;
  }

  void depth(int x, int y, float* out) const {
    const V3 dir = centre_ray(x, y);
    const Hit hit = trace(cam->eye, dir);
    // hit.t is the distance along the ray; the cosine to the viewing axis turns it into depth
    // along that axis.
    out[0] = hit.t < 0.0f ? kBackgroundDepth : hit.t * dot(dir, cam->back * -1.0f);
  }
};

}  // namespace

void Scene::set_progressive_pass(int pass, int passes) {
  const int steps_before_last = passes - pass;
  samples = steps_before_last == 0 ? kFullSamples : 1;
  block = 1;
  // With 4 passes the blocks are 4, 2, 1 and 1 pixels wide, and only the last pass takes 3 × 3
  // samples. With 8 passes the doubling stops at 16 for the first three.
  for (int k = 1; k < steps_before_last && block < kCoarsestBlock; ++k) block *= 2;
}

std::vector<standin::Output> Scene::outputs() const {
  const Sampling s{std::make_shared<const Camera>(xres, yres), xres, yres, block, samples};
  return {{"RGBA", AI_TYPE_RGBA, [s](int x, int y, float* out) { s.beauty(x, y, out); }},
          {"N", AI_TYPE_VECTOR, [s](int x, int y, float* out) { s.normal(x, y, out); }},
          {"Z", AI_TYPE_FLOAT, [s](int x, int y, float* out) { s.depth(x, y, out); }}};
}

AtMatrix Scene::world_to_camera() const {
  const Camera cam(xres, yres);
  AtMatrix m = rotation_rows(cam, 1.0f);
  // The eye projected on each axis and negated, so that the eye itself maps to the origin.
  m[3][0] = -dot(cam.eye, cam.right);
  m[3][1] = -dot(cam.eye, cam.up);
  m[3][2] = -dot(cam.eye, cam.back);
  return m;
}

AtMatrix Scene::world_to_screen() const { return rotation_rows(Camera(xres, yres), -1.0f); }

}  // namespace standin_render
