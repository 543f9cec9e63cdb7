#include "base/cpu.h"

#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace base {

namespace {

void RunCpuid(uint32_t leaf, uint32_t regs[4]) {
#if defined(__i386__) || defined(__x86_64__)
  __cpuid_count(leaf, 0, regs[0], regs[1], regs[2], regs[3]);
#else
  // No CPUID: report no leaves at all, so every field stays empty.
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
#endif
}

}  // namespace

ProcessorInfo::ProcessorInfo() : ProcessorInfo(&RunCpuid) {}

ProcessorInfo::ProcessorInfo(CpuidFunction cpuid) {
  uint32_t regs[4] = {};  // EAX, EBX, ECX, EDX
  cpuid(0, regs);
  const uint32_t max_basic_leaf = regs[0];

  // The vendor text is EBX, EDX, ECX in that order, each lowest byte first.
  char vendor[13] = {};
  std::memcpy(vendor + 0, &regs[1], 4);
  std::memcpy(vendor + 4, &regs[3], 4);
  std::memcpy(vendor + 8, &regs[2], 4);
  vendor_ = vendor;  // up to the first NUL

  if (max_basic_leaf > 0) {
    cpuid(1, regs);
    family_ = static_cast<int>((regs[0] >> 8) & 0xF);
  }

  cpuid(0x80000000u, regs);
  const uint32_t max_extended_leaf = regs[0];
  if (max_extended_leaf >= 0x80000007u) {
    cpuid(0x80000007u, regs);
    has_non_stop_time_stamp_counter_ = (regs[3] >> 8) & 1;
  }
}

}  // namespace base
