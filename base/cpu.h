// Identifies the processor with the CPUID instruction: vendor, base family
// and whether the time-stamp counter runs at a constant rate in all power
// states. Made on the caller's stack and filled by its constructor; it keeps
// no state between uses. On processors without CPUID every field is empty.

#ifndef BASE_CPU_H_
#define BASE_CPU_H_

#include <cstdint>
#include <string>

namespace base {

class ProcessorInfo {
 public:
  // Runs CPUID `leaf` (subleaf 0) and stores EAX, EBX, ECX, EDX in `regs`.
  using CpuidFunction = void (*)(uint32_t leaf, uint32_t regs[4]);

  // Identifies the processor this code runs on.
  ProcessorInfo();
  // Identifies the processor that `cpuid` describes (tests pass a fake).
  explicit ProcessorInfo(CpuidFunction cpuid);

  // The 12-character vendor text of leaf 0, such as "AuthenticAMD".
  const std::string& vendor() const { return vendor_; }
  // Bits 8-11 of leaf 1's EAX; the extended family is not added. 0 when leaf
  // 1 is not available.
  int family() const { return family_; }
  // Bit 8 of EDX of leaf 0x80000007 (the invariant time-stamp counter);
  // false when that leaf is not available.
  bool has_non_stop_time_stamp_counter() const {
    return has_non_stop_time_stamp_counter_;
  }

 private:
  std::string vendor_;
  int family_ = 0;
  bool has_non_stop_time_stamp_counter_ = false;
};

}  // namespace base

#endif  // BASE_CPU_H_
