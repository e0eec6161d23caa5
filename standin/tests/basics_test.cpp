// Interned strings, the log, AiMalloc / AiFree and the call recorder.
#include <gtest/gtest.h>
#include <standin/host.h>
#include <standin/observers.h>

#include <regex>
#include <set>
#include <thread>
#include <type_traits>

#include "test_support.h"

using standin::LogCapture;
using standin::LogLevel;

// The header is as strict as the renderer's: value types are left uninitialised by default
// construction (so nothing may rely on zeroing), the colour manager is not const, and the
// signatures that were corrected keep their corrected form.
static_assert(std::is_trivially_default_constructible_v<AtRGB>);
static_assert(std::is_trivially_default_constructible_v<AtRGBA>);
static_assert(std::is_trivially_default_constructible_v<AtVector>);
static_assert(std::is_trivially_default_constructible_v<AtMatrix>);
static_assert(std::is_trivially_default_constructible_v<AtBBox2>);
// The layout must copy as plain bytes and also be buildable from two bytes and two sizes, so both
// traits are pinned together.
static_assert(std::is_trivially_copyable_v<AtChannelLayout> &&
              std::is_constructible_v<AtChannelLayout, uint8_t, uint8_t, size_t, size_t>);
static_assert(std::is_convertible_v<AtRGB, AtRGBA>, "AtRGBA converts implicitly from AtRGB");
static_assert(std::is_constructible_v<AtBBox2, int, int, int, int>);
// Comparing whole pointer types makes any change of parameter, reference or constness a compile
// error here, not a mismatch noticed later in a caller.
static_assert(std::is_same_v<decltype(&AiDriverGetMatrices), void (*)(AtMatrix&, AtMatrix&)>);
static_assert(
    std::is_same_v<decltype(&AiNodeParamStr), void (*)(AtList*, int, const char*, const char*)>);
static_assert(
    std::is_same_v<decltype(&AiColorManagerGetDefaults), void (*)(AtNode*, AtString&, AtString&)>);
static_assert(
    !std::is_invocable_v<decltype(&AiColorManagerGetDefaults), const AtNode*, AtString&, AtString&>,
    "a const colour manager is refused");
// The numeric values are pinned, not just the names, so renumbering the type codes stops the
// build.
static_assert(AI_TYPE_HALF == 0x12 && AI_TYPE_USHORT == 0x11 && AI_TYPE_CLOSURE == 0x10);

// Pointer identity stands for text equality here. The two "beauty" arguments live in different
// buffers, so only a look-up by content can give them one pointer, and the comparison is
// case-sensitive.
TEST(Strings, EqualTextGivesOnePointerAcrossThreads) {
  EXPECT_EQ(AiCreateAtStringData_private(nullptr), nullptr);
  const std::string text = "beauty";  // a separate buffer from the literal below
  EXPECT_EQ(AiCreateAtStringData_private(text.c_str()), AiCreateAtStringData_private("beauty"));
  EXPECT_NE(AtString("beauty"), AtString("Beauty"));
  EXPECT_STREQ(AtString("beauty").c_str(), "beauty");
  EXPECT_TRUE(AtString("").empty());
  EXPECT_NE(AtString("").c_str(), nullptr);
  EXPECT_EQ(AtString().c_str(), nullptr);

  // Threads interning the same names at once still agree on one pointer per name.
  constexpr int kThreads = 8, kNames = 200;
  // Sized for all threads before any starts, so the outer vector never reallocates. Each thread
  // appends only to its own seen[t], which is why no lock is needed.
  std::vector<std::vector<const char*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen] {
      for (int n = 0; n < kNames; ++n) {
        // The temporary name dies at the end of this statement, so the returned pointer must refer
        // to the table's own copy, not to the argument.
        seen[t].push_back(AiCreateAtStringData_private(("name_" + std::to_string(n)).c_str()));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // This compares pointers, not characters: every thread must have got the same 200 addresses in
  // the same order.
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
  // Agreement alone would also hold if every name shared one pointer, so the set checks that 200
  // names gave 200 different ones.
  EXPECT_EQ(std::set<const char*>(seen[0].begin(), seen[0].end()).size(), size_t{kNames});
}

TEST(Log, CapturesFormattedLinesByLevel) {
  LogCapture log;
  AiMsgInfo("value %d of %s", 3, "three");
  AiMsgWarning("careful: %.2f\n", 0.5);
  AiMsgError("[driver] failed: %s", "reason");
  const std::vector<standin::LogLine> lines = log.lines();
  // An assertion, not an expectation, because the indexing below would read past the end if a line
  // were missing.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, LogLevel::Info);
  EXPECT_EQ(lines[0].text, "value 3 of three");
  EXPECT_EQ(lines[1].level, LogLevel::Warning);
  EXPECT_EQ(lines[1].text, "careful: 0.50");  // the trailing newline is not part of the line
  EXPECT_EQ(lines[2].level, LogLevel::Error);
  EXPECT_EQ(log.lines(LogLevel::Error, "[driver]"),
            std::vector<std::string>{"[driver] failed: reason"});
  EXPECT_TRUE(log.lines(LogLevel::Info, "[driver]").empty());

  // The formatted line is 3001 characters long. The closing "!" would be the first thing lost if
  // formatting cut the text at a smaller fixed buffer.
  const std::string long_text(3000, 'x');
  AiMsgInfo("%s!", long_text.c_str());
  EXPECT_EQ(log.lines().back().text, long_text + "!");
  log.clear();
  EXPECT_TRUE(log.lines().empty());
}

TEST(Log, NestedCapturesSeeTheirOwnLifetime) {
  LogCapture outer;
  AiMsgInfo("before");
  {
    // Starts after "before" was logged, so that line must not show up here, while the outer
    // capture keeps receiving everything logged during the inner one's life.
    LogCapture inner;
    AiMsgInfo("during");
    ASSERT_EQ(inner.lines().size(), 1u);
    EXPECT_EQ(inner.lines()[0].text, "during");
    // Taking lines empties this capture only.
    const std::vector<standin::LogLine> taken = inner.take();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].text, "during");
    EXPECT_TRUE(inner.lines().empty());
    EXPECT_TRUE(inner.take().empty());
  }
  AiMsgInfo("after");
  // The outer capture still holds "during" although the inner one took its copy, and it goes on
  // collecting after the inner one has ended.
  EXPECT_EQ(outer.lines(LogLevel::Info), (std::vector<std::string>{"before", "during", "after"}));
}

TEST(Log, CapturesLinesFromManyThreads) {
  LogCapture log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int n = 0; n < 250; ++n) AiMsgWarning("thread %d line %d", t, n);
    });
  }
  for (std::thread& th : threads) th.join();
  // 8 threads times 250 lines is 2000. The exact count, read after every join, shows that no line
  // is lost when threads log at once.
  EXPECT_EQ(log.lines(LogLevel::Warning, "thread ").size(), 2000u);
}

TEST(Log, PrintsRendererStyleLinesToStderrUnlessTurnedOff) {
  standin::set_log_to_stderr(true);
  testing::internal::CaptureStderr();
  AiMsgError("boom %d", 7);
  AiMsgInfo("fine");
  const std::string printed = testing::internal::GetCapturedStderr();
  // The ^ anchors at the start of the captured text, which works because the error is logged
  // before the info line.
  const std::regex error_line("^[0-9]{2}:[0-9]{2}:[0-9]{2} +ERROR +\\| boom 7\n");
  EXPECT_TRUE(std::regex_search(printed, error_line)) << printed;
  EXPECT_NE(printed.find("INFO"), std::string::npos);
  EXPECT_NE(printed.find("| fine\n"), std::string::npos);

  // The earlier capture ended when its text was fetched, so a new one is started for the silent
  // phase. The test leaves printing switched off.
  standin::set_log_to_stderr(false);
  testing::internal::CaptureStderr();
  AiMsgError("silent");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Memory, CountsLiveBlocksAndCalls) {
  // The counters cover the whole process, so the checks below use differences from these starting
  // values and not absolute numbers.
  const size_t live = standin::live_allocations();
  const size_t total = standin::total_allocations();
  void* a = AiMalloc(16);
  // A request for zero bytes still gives a distinct, non-null block that counts as live and has to
  // be freed.
  void* b = AiMalloc(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(standin::live_allocations(), live + 2);
  EXPECT_EQ(standin::total_allocations(), total + 2);
  AiFree(a);
  // Freeing null is accepted and not counted: after two AiFree calls the live count has dropped by
  // one only.
  AiFree(nullptr);
  EXPECT_EQ(standin::live_allocations(), live + 1);
  AiFree(b);
  EXPECT_EQ(standin::live_allocations(), live);
}

TEST(Memory, FailNextMallocs) {
  const size_t live = standin::live_allocations();
  // The next two calls return null and the third succeeds. Since the live count ends where it
  // began, the failed calls were not counted as blocks.
  standin::fail_next_mallocs(2);
  EXPECT_EQ(AiMalloc(8), nullptr);
  EXPECT_EQ(AiMalloc(8), nullptr);
  void* third = AiMalloc(8);
  EXPECT_NE(third, nullptr);
  AiFree(third);
  EXPECT_EQ(standin::live_allocations(), live);

  // A new count replaces the pending one. If the two were added, the next AiMalloc would still
  // fail; setting zero also leaves no failure waiting for a later test.
  standin::fail_next_mallocs(5);
  standin::fail_next_mallocs(0);
  void* after_off = AiMalloc(8);
  EXPECT_NE(after_off, nullptr);
  AiFree(after_off);
}

// A quantise call is made before, during and after the recorder's life, and only the middle one
// may be kept. 0.5 scales to 127.5, which rounds up to 128.
TEST(CallRecorder, RecordsOnlyWhileAlive) {
  // The quantiser is pure, so each result is used: a call whose result is dropped may be elided.
  EXPECT_EQ(AiQuantize8bit(0, 0, 0, 0.5f, false), 128);  // before any recorder: not kept anywhere
  {
    standin::CallRecorder rec;
    EXPECT_TRUE(rec.quantize_calls().empty());
    EXPECT_EQ(AiQuantize8bit(3, 4, 2, 1.0f, true), 255);
    void* block = AiMalloc(24);
    AiFree(block);
    const AtVector v = AiM4VectorByMatrixMult(standin::identity_matrix(), AtVector(1, 2, 3));

    const auto q = rec.quantize_calls();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].x, 3);
    EXPECT_EQ(q[0].y, 4);
    EXPECT_EQ(q[0].i, 2);
    EXPECT_EQ(q[0].value, 1.0f);
    EXPECT_TRUE(q[0].dither);
    EXPECT_EQ(q[0].result, 255);
    // The block is already freed, yet its size stays on record: the list holds requests made, not
    // live blocks.
    EXPECT_EQ(rec.malloc_sizes(), std::vector<size_t>{24});
    const auto m = rec.matrix_mult_calls();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].v.z, 3.0f);
    // The recorded result is checked against what the caller received, so the record cannot differ
    // from the real return value.
    EXPECT_EQ(m[0].result.z, v.z);
    EXPECT_EQ(m[0].m[2][2], 1.0f);

    rec.clear();
    EXPECT_TRUE(rec.quantize_calls().empty());
    EXPECT_TRUE(rec.malloc_sizes().empty());
  }
  EXPECT_EQ(AiQuantize8bit(0, 0, 0, 0.5f, false), 128);
  // Made after the last quantise call, so it must start empty and inherit nothing from that call
  // or from the earlier recorder.
  standin::CallRecorder fresh;
  EXPECT_TRUE(fresh.quantize_calls().empty());
}

TEST(CallRecorder, RecordsFromManyThreads) {
  standin::CallRecorder rec;
  std::vector<std::thread> threads;
  // One slot per thread avoids sharing, and summing the results keeps the pure calls from being
  // dropped.
  std::vector<unsigned> sums(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &sums] {
      for (int n = 0; n < 1000; ++n) sums[t] += AiQuantize8bit(n, t, 0, 0.25f, false);
    });
  }
  for (std::thread& th : threads) th.join();
  // 0.25 times 255 is 63.75, which rounds to 64, so each thread's 1000 calls add up to 64000.
  EXPECT_EQ(sums, std::vector<unsigned>(4, 64u * 1000u));
  const auto calls = rec.quantize_calls();
  // 4 threads times 1000 calls: each must leave exactly one record.
  ASSERT_EQ(calls.size(), 4000u);
  for (const standin::QuantizeCall& c : calls) EXPECT_EQ(c.result, 64);
}
