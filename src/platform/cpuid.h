// The processor identification instruction behind a replaceable source, so
// tests (and a simulated board) can present the leaves of any processor.
#pragma once

#include <cstdint>
#include <functional>

namespace lw {

struct CpuIdRegisters {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

using CpuIdSource = std::function<CpuIdRegisters(uint32_t leaf, uint32_t subleaf)>;

// Runs the current source: the real instruction unless one was installed.
CpuIdRegisters ExecuteCpuId(uint32_t leaf, uint32_t subleaf);

// The real instruction (all zero on processors without it).
CpuIdRegisters HardwareCpuId(uint32_t leaf, uint32_t subleaf);

// Installs a source; nullptr restores the real instruction.
void SetCpuIdSource(CpuIdSource source);
bool HasCpuIdSource();

}  // namespace lw
