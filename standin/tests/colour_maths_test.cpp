// Quantisation, the default colour manager, matrices.
#include <gtest/gtest.h>
#include <standin/host.h>
#include <standin/observers.h>

#include <cmath>
#include <limits>

TEST(Quantize, ClampsScalesAndRoundsToNearest) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The values around 0.5 and 254.5 levels pin down the rounding: 0.49 + 0.5 truncates to 0, 0.51
  // + 0.5 to 1, 254.4 + 0.5 to 254 and 254.6 + 0.5 to 255.
  const struct {
    float value;
    int expected;
  } cases[] = {
      {0.0f, 0},           {1.0f, 255},         {-0.5f, 0},       {2.0f, 255},
      {inf, 255},          {-inf, 0},           {nan, 0},         {0.5f, 128},  // 127.5 rounds up
      {0.2f, 51},          {1.0f / 255, 1},     {0.49f / 255, 0}, {0.51f / 255, 1},
      {254.4f / 255, 254}, {254.6f / 255, 255},
  };
  for (const auto& c : cases) {
    // Adds the input value to a failure message, as both checks below are shared by every case.
    SCOPED_TRACE(c.value);
    EXPECT_EQ(AiQuantize8bit(5, 6, 1, c.value, false), c.expected);
    EXPECT_EQ(standin::quantize(5, 6, 1, c.value, false), c.expected);
  }
  // NaN is answered before any dither is added, so the offset cannot lift it off 0.
  EXPECT_EQ(AiQuantize8bit(5, 6, 1, nan, true), 0);
}

TEST(Quantize, DitherIsDeterministicWithinOneLevelAndUnbiased) {
  // 127.5 / 255 and 0.5 lie on a rounding boundary, where the offset's sign decides the level; 0.0
  // and 1.0 test the ends of the range.
  const float values[] = {0.0f, 0.1f, 127.5f / 255, 0.5f, 0.73f, 1.0f};
  for (float value : values) {
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        for (int i = 0; i < 4; ++i) {
          const int plain = standin::quantize(x, y, i, value, false);
          const int dithered = AiQuantize8bit(x, y, i, value, true);
          // ASSERT rather than EXPECT stops at the first bad pixel instead of reporting up to 6144
          // combinations.
          ASSERT_LE(std::abs(dithered - plain), 1) << value << " at " << x << "," << y << "," << i;
          // The exported call and the host-side function must agree for the same x, y and i, which
          // also shows that the offset depends on nothing else.
          ASSERT_EQ(dithered, standin::quantize(x, y, i, value, true));
        }
      }
    }
  }
  // Halfway between two levels, dither picks each about half of the time.
  int low = 0, high = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // 100.5 levels plus the rounding half is 101; an offset in (-0.5, 0.5) puts it between 100.5
      // and 101.5, which truncates to 100 or 101.
      const int q = AiQuantize8bit(x, y, 0, 100.5f / 255, true);
      (q == 100 ? low : high) += 1;
      ASSERT_TRUE(q == 100 || q == 101);
    }
  }
  // An even split of the 1024 pixels would be 512 each; 350 leaves wide room. The offsets are
  // fixed by the coordinates, so the counts do not vary between runs.
  EXPECT_GT(low, 350);
  EXPECT_GT(high, 350);
}

TEST(ColorManager, SrgbOutputAppliesTheCurveAndKeepsAlpha) {
  // 0.001 and 0.0031308 use the straight segment (0.001 * 12.92 = 0.01292), the latter being its
  // end; from 0.18 upwards the power curve applies.
  const struct {
    float linear, encoded;
  } cases[] = {{0.0f, 0.0f},        {0.001f, 0.01292f}, {0.0031308f, 0.040449936f},
               {0.18f, 0.4613561f}, {0.5f, 0.7353570f}, {1.0f, 1.0f}};
  const AtString srgb("sRGB");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linear);
    AtRGBA pixel(c.linear, c.linear, c.linear, 0.25f);
    EXPECT_TRUE(AiColorManagerTransform(nullptr, srgb, true, false, nullptr, &pixel));
    EXPECT_NEAR(pixel.r, c.encoded, 1e-5f);
    EXPECT_NEAR(pixel.g, c.encoded, 1e-5f);
    EXPECT_NEAR(pixel.b, c.encoded, 1e-5f);
    // Exact equality, because alpha must be left untouched and not merely come back close.
    EXPECT_EQ(pixel.a, 0.25f);

    // As input, "sRGB" takes the curve off again.
    EXPECT_TRUE(AiColorManagerTransform(nullptr, srgb, false, false, nullptr, &pixel));
    // The pixel still holds the encoded value from the first call, so this checks a full round
    // trip, within the rounding error of two float curves.
    EXPECT_NEAR(pixel.r, c.linear, 1e-5f);
  }
}

TEST(ColorManager, OtherColourSpacesLeaveValues) {
  for (const char* space : {"linear", "ACEScg", ""}) {
    // One value below 0 and one above 1 show that nothing is clamped on the way through.
    AtRGBA pixel(0.5f, -0.25f, 3.0f, 0.5f);
    EXPECT_TRUE(AiColorManagerTransform(nullptr, AtString(space), true, false, nullptr, &pixel))
        << space;
    EXPECT_EQ(pixel.r, 0.5f);
    EXPECT_EQ(pixel.g, -0.25f);
    EXPECT_EQ(pixel.b, 3.0f);
    EXPECT_EQ(pixel.a, 0.5f);
  }
}

TEST(ColorManager, RecorderSeesArgumentsAndThePixelBeforeAndAfter) {
  // The recorder has to exist before the call; calls made while none is alive are not kept.
  standin::CallRecorder rec;
  // The fourth float is past the pixel: the transform leaves it alone.
  AtRGBA pixel(0.5f, 0.5f, 0.5f, -7.0f);
  AiColorManagerTransform(nullptr, AtString("sRGB"), true, true, nullptr, &pixel);
  const auto calls = rec.color_transform_calls();
  // Must stop the test on a mismatch, since calls[0] is read below.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].color_space, "sRGB");
  EXPECT_TRUE(calls[0].is_output);
  EXPECT_TRUE(calls[0].dither);
  EXPECT_EQ(calls[0].src, &pixel);
  // A null dst means the transform worked in place, so the result is read from pixel itself.
  EXPECT_EQ(calls[0].dst, nullptr);
  EXPECT_EQ(calls[0].before.r, 0.5f);
  EXPECT_NEAR(calls[0].after.r, 0.7353570f, 1e-5f);
  EXPECT_NEAR(calls[0].after.b, 0.7353570f, 1e-5f);
  EXPECT_EQ(calls[0].fourth, -7.0f);
  EXPECT_EQ(pixel.a, -7.0f);
}

TEST(ColorManager, DefaultsComeFromTheNodeWhenGiven) {
  AtString narrow, linear;
  AiColorManagerGetDefaults(nullptr, narrow, linear);
  EXPECT_EQ(narrow, AtString("sRGB"));
  EXPECT_EQ(linear, AtString("linear"));

  AtUniverse* universe = standin::universe_create();
  AtNode* cm = standin::node_create(universe, "color_manager_ocio", "ocio");
  // A null node must end the test here: AiColorManagerGetDefaults accepts null and returns the
  // same defaults, so the next checks would pass without a node.
  ASSERT_NE(cm, nullptr);
  AiColorManagerGetDefaults(cm, narrow, linear);
  EXPECT_EQ(narrow, AtString("sRGB"));
  EXPECT_EQ(linear, AtString("linear"));

  // A config without a narrow space: the caller sees it empty and must fall back itself.
  ASSERT_TRUE(standin::set_param(cm, "color_space_narrow", standin::Value::Str("")));
  ASSERT_TRUE(standin::set_param(cm, "color_space_linear", standin::Value::Str("ACEScg")));
  AiColorManagerGetDefaults(cm, narrow, linear);
  // The empty string is stored as a real value, so it overrides "sRGB" rather than counting as
  // unset.
  EXPECT_TRUE(narrow.empty());
  EXPECT_EQ(linear, AtString("ACEScg"));
  // The universe owns its nodes, so cm is invalid from here on.
  standin::universe_destroy(universe);
}

TEST(Matrices, VectorTimesUpperThreeByThreeRowVectorConvention) {
  AtMatrix m;
  for (int r = 0; r < 4; ++r) {
    // Every element is different, so a transposed or shifted index changes the result: x is 1 + 22
    // + 63 = 86, while the transposed matrix would give 1 + 4 + 9 = 14.
    for (int c = 0; c < 4; ++c) m[r][c] = static_cast<float>(10 * r + c + 1);
  }
  // x' = x·m00 + y·m10 + z·m20; row 3 (translation) and column 3 play no part.
  const AtVector v = AiM4VectorByMatrixMult(m, AtVector(1, 2, 3));
  // Exact comparison is fine: small whole numbers have no rounding error in a float.
  EXPECT_EQ(v.x, 1 * 1 + 2 * 11 + 3 * 21);
  EXPECT_EQ(v.y, 1 * 2 + 2 * 12 + 3 * 22);
  EXPECT_EQ(v.z, 1 * 3 + 2 * 13 + 3 * 23);

  const AtVector same = AiM4VectorByMatrixMult(standin::identity_matrix(), AtVector(4, -5, 6));
  EXPECT_EQ(same.x, 4.0f);
  EXPECT_EQ(same.y, -5.0f);
  EXPECT_EQ(same.z, 6.0f);
}

TEST(Matrices, DriverMatricesDefaultToIdentityAndFollowSetMatrices) {
  AtMatrix w2c, w2s;
  // The matrices outlive a single test, so this part relies on no earlier test leaving others set.
  AiDriverGetMatrices(w2c, w2s);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(w2c[r][c], r == c ? 1.0f : 0.0f);
      EXPECT_EQ(w2s[r][c], r == c ? 1.0f : 0.0f);
    }
  }
  AtMatrix a = standin::identity_matrix(), b = standin::identity_matrix();
  // Each matrix gets a different changed element, so mixing up the two or transposing one would
  // show.
  a[3][0] = 5.0f;
  b[0][1] = 2.0f;
  standin::set_matrices(a, b);
  AiDriverGetMatrices(w2c, w2s);
  EXPECT_EQ(w2c[3][0], 5.0f);
  EXPECT_EQ(w2s[0][1], 2.0f);
  // Puts the identity back for tests that run later in the same process.
  standin::set_matrices(standin::identity_matrix(), standin::identity_matrix());
}
