#include "base/cpu.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "gtest/gtest.h"

namespace base {
namespace {

// What the fake processor answers: the highest leaves, the vendor text, leaf
// 1's EAX and leaf 0x80000007's EDX.
struct FakeProcessor {
  uint32_t max_basic_leaf;
  const char* vendor;
  uint32_t leaf1_eax;
  uint32_t max_extended_leaf;
  uint32_t leaf80000007_edx;
};

FakeProcessor g_fake;

void FakeCpuid(uint32_t leaf, uint32_t regs[4]) {
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
  if (leaf == 0) {
    regs[0] = g_fake.max_basic_leaf;
    char text[12] = {};
    std::memcpy(text, g_fake.vendor,
                std::min<size_t>(12, strlen(g_fake.vendor)));
    std::memcpy(&regs[1], text + 0, 4);  // EBX
    std::memcpy(&regs[3], text + 4, 4);  // EDX
    std::memcpy(&regs[2], text + 8, 4);  // ECX
  } else if (leaf == 1 && g_fake.max_basic_leaf >= 1) {
    regs[0] = g_fake.leaf1_eax;
  } else if (leaf == 0x80000000u) {
    regs[0] = g_fake.max_extended_leaf;
  } else if (leaf == 0x80000007u) {
    regs[3] = g_fake.leaf80000007_edx;
  }
}

TEST(ProcessorInfoTest, DecodesCpuidLeaves) {
  struct Case {
    FakeProcessor processor;
    const char* vendor;
    int family;
    bool non_stop;
  };
  const Case cases[] = {
      // Family 15 with an extended family of 6: the base family alone.
      {{0xD, "AuthenticAMD", 0x00600F20, 0x8000001F, 1u << 8},
       "AuthenticAMD",
       15,
       true},
      {{0x16, "GenuineIntel", 0x000906EA, 0x80000008, 1u << 8},
       "GenuineIntel",
       6,
       true},
      {{0x16, "GenuineIntel", 0x000906EA, 0x80000008, ~(1u << 8)},
       "GenuineIntel",
       6,
       false},
      // The highest extended leaf is below the one that holds the flag.
      {{0x16, "GenuineIntel", 0x00000F41, 0x80000006, 1u << 8},
       "GenuineIntel",
       15,
       false},
      // No extended leaves at all: leaf 0x80000000 echoes a basic leaf.
      {{0x2, "GenuineIntel", 0x00000F41, 0x00000002, 1u << 8},
       "GenuineIntel",
       15,
       false},
      // No leaf 1: family 0.
      {{0x0, "Weird", 0x00000F41, 0x80000000, 0}, "Weird", 0, false},
  };
  for (const Case& c : cases) {
    g_fake = c.processor;
    ProcessorInfo info(&FakeCpuid);
    EXPECT_EQ(info.vendor(), c.vendor);
    EXPECT_EQ(info.family(), c.family) << c.vendor;
    EXPECT_EQ(info.has_non_stop_time_stamp_counter(), c.non_stop) << c.vendor;
  }
}

TEST(ProcessorInfoTest, IdentifiesThisProcessor) {
  ProcessorInfo info;
#if defined(__x86_64__) || defined(__i386__)
  EXPECT_EQ(info.vendor().size(), 12u);
  EXPECT_GT(info.family(), 0);
#else
  EXPECT_TRUE(info.vendor().empty());
#endif
}

}  // namespace
}  // namespace base
