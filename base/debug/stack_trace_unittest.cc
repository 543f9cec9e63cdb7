/*
 * Checks the size limits, rendered text and concurrent rendering of stack traces, using real
 * stacks of this test binary and one made-up address. The helpers are never inlined, so their
 * frames exist to be found. Their names have internal linkage, so the tests that look for them
 * need a symbol reader that sees more than exported symbols.
 */
#include "base/debug/stack_trace.h"

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base::debug {
namespace {

// Keeps the compiler from turning the recursion into a loop or a tail call.
#define KEEP_FRAME() asm volatile("" ::: "memory")

[[gnu::noinline]] StackTrace CaptureInNamedFunction() {
  StackTrace trace;
  KEEP_FRAME();
  return trace;
}

// The count is returned through every level and the barrier follows the inner call, so no level
// becomes a tail call. Depth 100 therefore puts 101 frames of this function on the stack, well
// over the cap of 62.
[[gnu::noinline]] size_t CaptureAtDepth(int depth) {
  if (depth > 0) {
    size_t count = CaptureAtDepth(depth - 1);
    KEEP_FRAME();
    return count;
  }
  return StackTrace().count();
}

TEST(StackTraceTest, CaptureIsCappedAt62Frames) {
  EXPECT_EQ(CaptureAtDepth(100), StackTrace::kMaxTraces);
  EXPECT_EQ(StackTrace::kMaxTraces, 62u);
}

TEST(StackTraceTest, CaptureKeepsAtMostTheFramesAskedFor) {
  StackTrace ten(10);
  EXPECT_GT(ten.count(), 0u);
  EXPECT_LE(ten.count(), 10u);
  EXPECT_EQ(StackTrace(0).count(), 0u);
}

TEST(StackTraceTest, RendersFunctionNamesAndSourceLines) {
  const std::string text = CaptureInNamedFunction().ToString();
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix test.
  ASSERT_EQ(text.rfind("Backtrace:\n", 0), 0u) << text;
  // The capturing function and this test, each with its file and line.
  EXPECT_TRUE(std::regex_search(
      text, std::regex("\n\tbase::debug::\\(anonymous namespace\\)::"
                       "CaptureInNamedFunction\\(\\) \\[0x[0-9a-f]+\\+[0-9]+\\]"
                       " \\(.*stack_trace_unittest\\.cc:[0-9]+\\)\n")))
      << text;
  EXPECT_NE(text.find("RendersFunctionNamesAndSourceLines"), std::string::npos)
      << text;
}

TEST(StackTraceTest, FrameWithoutSymbolRendersItsAddressOnly) {
  const void* frames[] = {reinterpret_cast<const void*>(uintptr_t{0x10})};
  StackTrace trace(frames, 1);
  EXPECT_EQ(trace.ToString(), "Backtrace:\n\t(No symbol) [0x10]\n");

  size_t count = 0;
  const void* const* addresses = trace.Addresses(&count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(addresses[0], frames[0]);
}

TEST(StackTraceTest, RenderingStopsOnceTheStreamFails) {
  std::ostringstream stream;
  stream.setstate(std::ios::badbit);
  CaptureInNamedFunction().OutputToStream(&stream);
  // The header is written without testing the stream, but a failed stream ignores insertions, and
  // the frame loop then ends at once.
  EXPECT_EQ(stream.str(), "");
}

TEST(StackTraceTest, ThreadsRenderAtTheSameTime) {
  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  for (std::string& text : texts)
    threads.emplace_back([&text] {
      // Each thread writes only its own string; what they share is the symbol reader and its lock.
      for (int i = 0; i < 5; ++i) text = CaptureInNamedFunction().ToString();
    });
  for (std::thread& thread : threads) thread.join();
  for (const std::string& text : texts)
    EXPECT_NE(text.find("CaptureInNamedFunction"), std::string::npos) << text;
}

}  // namespace
}  // namespace base::debug
