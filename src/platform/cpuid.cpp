/*
 * Routes processor identification queries to an installed replacement function or to the hardware
 * instruction. The replacement lives in a shared_ptr guarded by a mutex; ExecuteCpuId copies the
 * pointer under the lock and calls it after releasing it, so a source replaced by another thread
 * stays alive for the call already in progress.
 */
#include "platform/cpuid.h"

#include <memory>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace lw {
namespace {
std::mutex& SourceMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<CpuIdSource>& Source() {
  static std::shared_ptr<CpuIdSource> source;
  return source;
}
}  // namespace

CpuIdRegisters HardwareCpuId(uint32_t leaf, uint32_t subleaf) {
  CpuIdRegisters r;
#if defined(__x86_64__) || defined(__i386__)
  // The instruction itself, without the library's highest-leaf check, so a
  // leaf beyond the highest answers as the processor answers it.
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#else
  (void)leaf;
  (void)subleaf;
#endif
  // On builds for other processors nothing is filled in, so every register stays zero.
  return r;
}

CpuIdRegisters ExecuteCpuId(uint32_t leaf, uint32_t subleaf) {
  std::shared_ptr<CpuIdSource> source;
  {
    std::lock_guard<std::mutex> lock(SourceMutex());
    source = Source();
  }
  // Both the pointer and the function it holds must be set; otherwise the real instruction
  // answers.
  if (source && *source) return (*source)(leaf, subleaf);
  return HardwareCpuId(leaf, subleaf);
}

void SetCpuIdSource(CpuIdSource source) {
  std::lock_guard<std::mutex> lock(SourceMutex());
  if (source) {
    Source() = std::make_shared<CpuIdSource>(std::move(source));
  } else {
    Source().reset();
  }
}

bool HasCpuIdSource() {
  std::lock_guard<std::mutex> lock(SourceMutex());
  return Source() != nullptr;
}

}  // namespace lw
