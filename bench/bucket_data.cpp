/*
 * Makes repeatable test input for the benchmarks by hashing the image position, so a pixel gets
 * the same values however the frame is cut into buckets. Each pixel's values are built as four
 * floats and cut to the element's size. For normals and depth, one real conversion of that data is
 * then recorded, and the values it quantised become the floor's input. A fixed rotation and scale
 * serves as the screen matrix.
 */
#include "bucket_data.h"

#include <standin/host.h>
#include <standin/observers.h>

#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace orvend_bench {
namespace {

using orvend::OutputKind;

// A well-mixed value in [0, 1) for pixel (x, y) and stream k.
float noise(int x, int y, uint32_t k) {
  // The + 1 keeps pixel (0, 0) of stream 0 from hashing to 0, which the shifts and multiplications
  // below would leave at 0.
  uint32_t h = static_cast<uint32_t>(x) * 0x9e3779b1u ^ static_cast<uint32_t>(y) * 0x85ebca77u ^
               (k + 1u) * 0xc2b2ae3du;
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  h *= 0x297a2d39u;
  h ^= h >> 15;
  // The top 24 bits fit a float exactly, so the largest result is 16777215/16777216 and rounding
  // never gives 1.
  return static_cast<float>(h >> 8) * (1.0f / 16777216.0f);
}

float beauty_alpha(int x, int y) {
  // Streams 7 and 8 are not used for colours, directions or depths, so alpha does not follow them.
  const float u = noise(x, y, 7);
  if (u < 0.15f) return 0.0f;
  if (u < 0.35f) return noise(x, y, 8);
  return 1.0f;
}

void fill_pixel(OutputKind kind, int pixel_type, int x, int y, float* out) {
  float v[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  switch (kind) {
    case OutputKind::Beauty:
      for (uint32_t k = 0; k < 3; ++k) v[k] = 1.2f * noise(x, y, k);
      v[3] = beauty_alpha(x, y);
      break;
    case OutputKind::Normals: {
      const float dx = 2.0f * noise(x, y, 0) - 1.0f;
      const float dy = 2.0f * noise(x, y, 1) - 1.0f;
      // z lies between -1 and -0.2, so the length divided by below is never zero.
      const float dz = -(0.2f + 0.8f * noise(x, y, 2));
      const float scale = (0.5f + 1.5f * noise(x, y, 3)) / std::sqrt(dx * dx + dy * dy + dz * dz);
      v[0] = dx * scale;
      v[1] = dy * scale;
      v[2] = dz * scale;
      v[3] = beauty_alpha(x, y);
      break;
    }
    case OutputKind::Depth:
      for (uint32_t k = 0; k < 3; ++k) {
        // Runs from 0.5 to 110, past both depth limits; a noise of 0.5 gives 55.25.
        v[k] = 0.5f * kMinDepth + noise(x, y, k) * (1.1f * kMaxDepth - 0.5f * kMinDepth);
      }
      v[3] = beauty_alpha(x, y);
      break;
    case OutputKind::None:
      break;
  }
  const int n = standin::element_floats(pixel_type);
  for (int k = 0; k < n; ++k) out[k] = v[k];
}

}  // namespace

Floats make_bucket_data(OutputKind kind, int pixel_type, int x0, int y0, int width, int height) {
  const int n = standin::element_floats(pixel_type);
  Floats data(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
              static_cast<std::size_t>(n));
  float* out = data.data();
  for (int y = y0; y < y0 + height; ++y) {
    for (int x = x0; x < x0 + width; ++x, out += n) fill_pixel(kind, pixel_type, x, y, out);
  }
  return data;
}

Floats quantiser_inputs(OutputKind kind, int pixel_type, const Floats& data, int x0, int y0,
                        int width, int height, const orvend::ConversionContext& context) {
  if (kind == OutputKind::Beauty) return {};
  orvend::ConversionContext four = context;
  // The floor steps four floats per pixel even when it writes three channels, so alpha is recorded
  // too.
  four.channels = 4;
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<uint8_t> bytes(pixels * 4);
  Floats values(pixels * 4);
  // Must exist before the conversion, whose quantiser calls it records.
  const standin::CallRecorder recorder;
  orvend::convert_bucket(kind, pixel_type, data.data(), {x0, y0, width, height}, four,
                         bytes.data());
  const std::vector<standin::QuantizeCall> calls = recorder.quantize_calls();
  if (calls.size() != values.size()) throw std::runtime_error("unexpected quantiser calls");
  for (const standin::QuantizeCall& call : calls) {
    // Calls carry image coordinates: with origin (640, 384) and width 64, a call at (642, 385) is
    // pixel 66, and its channel 1 lands in values[265].
    const std::size_t i = static_cast<std::size_t>(call.y - y0) * static_cast<std::size_t>(width) +
                          static_cast<std::size_t>(call.x - x0);
    values[i * 4 + static_cast<std::size_t>(call.i)] = call.value;
  }
  return values;
}

AtMatrix screen_matrix() {
  // Rotation about y by 30 degrees, then about x by 15, scaled by 1.7; row-vector convention.
  const float a = 0.5235988f;
  const float b = 0.2617994f;
  const float s = 1.7f;
  const float ry[3][3] = {
      {std::cos(a), 0.0f, -std::sin(a)}, {0.0f, 1.0f, 0.0f}, {std::sin(a), 0.0f, std::cos(a)}};
  const float rx[3][3] = {
      {1.0f, 0.0f, 0.0f}, {0.0f, std::cos(b), std::sin(b)}, {0.0f, -std::sin(b), std::cos(b)}};
  AtMatrix m{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      float sum = 0.0f;
      // With row vectors the left factor acts first, hence ry before rx.
      for (int k = 0; k < 3; ++k) sum += ry[i][k] * rx[k][j];
      m[i][j] = s * sum;
    }
  }
  m[3][3] = 1.0f;
  return m;
}

}  // namespace orvend_bench
