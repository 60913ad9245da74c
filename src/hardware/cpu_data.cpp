/*
 * Picks a processor-specific reader from CPUID vendor and family fields and runs it on one
 * background sampling thread. That thread measures the time-stamp counter rate and the current
 * multiplier, and the stored samples become a ratio, a maximum ratio and a clock in MHz.
 * CreateCpuData builds a CpuSampler holding the chosen BasicCpuData subclass, and StartSampling
 * launches the thread and waits for its first sample. QueryCpuClock reads the stored atomics,
 * wakes the thread and re-arms its countdown, while StopSampling ends the thread and drops the
 * reader. CpuMonitor holds one sampler per process, guarded by a mutex that the three-argument
 * query also takes.
 */
#include "hardware/cpu_data.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "hardware/acpi_access.h"
#include "hardware/bios_item.h"
#include "hardware/driver_io.h"
#include "platform/debug_output.h"
#include "platform/thread_control.h"
#include "platform/tsc.h"

namespace lw::hw {
namespace {

constexpr uint32_t kIntelEbx = 0x756E6547;  // "Genu"
constexpr uint32_t kIntelEdx = 0x49656E69;  // "ineI"

// Every wait of the sampling thread goes through this gate, so a stop ends
// it at once instead of after seconds of sleeping.
ThreadGate& SamplingGate() {
  // Allocated once and never deleted, so the gate stays valid through static destruction at exit.
  static auto* gate = new ThreadGate;
  return *gate;
}

void SamplingSleep(uint32_t ms) { SamplingGate().SleepFor(std::chrono::milliseconds(ms)); }

uint32_t Bits(uint64_t v, unsigned high, unsigned low) {
  // Returns bits high..low of v shifted down to bit 0, e.g. Bits(0xABCD, 15, 8) is 0xAB. The width
  // high - low + 1 must stay under 64.
  return static_cast<uint32_t>((v >> low) & ((uint64_t{1} << (high - low + 1)) - 1));
}

// Count of significant bits: 0 for 0, 3 for 5 and for 7, 4 for 8. So BitLength(n - 1) is the
// number of bits needed to number n items.
uint32_t BitLength(uint32_t v) {
  uint32_t n = 0;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n;
}

CpuIdResult Leaf(uint32_t leaf) {
  CpuIdResult r;
  CpuId(leaf, &r);
  return r;
}

// Cached processor facts; -1 while unknown.
std::atomic<int> cachedKeepsMsrMaxRatio{-1};
std::atomic<int> cachedInvariantTsc{-1};
std::atomic<int64_t> cachedBoostStates{-1};

uint32_t CoresPerPackage(const CpuIdResult& leaf1) {
  // Needs leaf 1 EDX bit 28 and a highest standard leaf of at least 4; then leaf 4 EAX bits 31..26
  // plus one, e.g. 7 there gives 8.
  if ((leaf1.edx & (1u << 28)) && Leaf(0).eax >= 4) return (Leaf(4).eax >> 26) + 1;
  return 1;
}

}  // namespace

// ---- base ----

BasicCpuData::BasicCpuData() { LoadDriverIo(); }

void BasicCpuData::WaitInterval() { SamplingSleep(500); }

uint64_t BasicCpuData::MeasureTscRate() {
  uint64_t t0 = ReadTimeStampCounter();
  uint32_t m0 = MillisecondClock();
  WaitInterval();
  uint64_t t1 = ReadTimeStampCounter();
  uint32_t m1 = MillisecondClock();
  // Casting the unsigned difference back to 32 bits keeps the interval right across a wrap of the
  // millisecond clock.
  uint64_t ms = static_cast<uint32_t>(m1 - m0);
  // An interval cut short by a stop has no rate.
  if (ms == 0) return 0;
  // Ticks per millisecond is kHz, and the division by 10 follows. For example, a 3 GHz counter
  // over 500 ms gives 1,500,000,000 / 500 / 10 = 300,000, which QueryCpuClock scales by 0.01 to
  // 3000 MHz.
  return (t1 - t0) / ms / 10;
}

// ---- core map ----

CoreMap BuildCoreMap() {
  CoreMap map;
  uint32_t n = LogicalProcessorCount();
  if (n > 64) n = 64;  // masks are 64-bit
  CpuIdResult leaf1 = Leaf(1);
  // Logical processors per package come from leaf 1 EBX bits 23..16, but only when EDX bit 28 is
  // set.
  uint32_t logical = (leaf1.edx & (1u << 28)) ? Bits(leaf1.ebx, 23, 16) : 1;
  uint32_t cores = CoresPerPackage(leaf1);
  uint32_t perCore = cores ? logical / cores : 0;
  // Bits of the APIC ID below the core field; e.g. 16 logical over 8 cores gives perCore 2 and
  // threadBits 1.
  uint32_t threadBits = perCore > 1 ? BitLength(perCore - 1) : 0;
  // Linux threads inherit their creator's affinity, so the constructing
  // thread gets its own mask back instead of staying on the last processor.
  uint64_t original = CurrentThreadAffinity();
  // Each logical processor in turn is pinned and reads its own leaf 1; the yield lets the
  // scheduler move the thread before CPUID runs.
  for (uint32_t k = 0; k < n; ++k) {
    uint64_t mask = uint64_t{1} << k;
    if (SetCurrentThreadAffinity(mask)) std::this_thread::yield();
    CpuIdResult r = Leaf(1);
    uint32_t apic = r.ebx >> 24;
    uint32_t coreBits = BitLength(CoresPerPackage(r) - 1);
    uint32_t keep = coreBits >= 32 ? 0xFFFFFFFFu : ((1u << coreBits) - 1);
    // APIC ID (EBX bits 31..24) shifted past the thread bits and masked to the core bits. E.g.
    // APIC 5 with threadBits 1 and 8 cores gives (5 >> 1) & 7 = 2, the same as APIC 4, so sibling
    // threads name one core.
    uint32_t coreId = threadBits >= 32 ? 0 : ((apic >> threadBits) & keep);
    map.emplace(coreId, mask);
  }
  if (original) SetCurrentThreadAffinity(original);
  return map;
}

const CoreMap& GetCoreMap() {
  static const CoreMap* map = new CoreMap(BuildCoreMap());  // lives until the process ends
  return *map;
}

// ---- Intel ----

BasicCpuDataIntel::BasicCpuDataIntel() {
  signature = Leaf(1).eax;
  // Both fields are set before ReadTurboRatioLimits, which sizes its table by GetCoreCount.
  coreMap = &GetCoreMap();
  ReadTurboRatioLimits();
}

uint32_t BasicCpuDataIntel::GetCoreCount() { return coreMap ? static_cast<uint32_t>(coreMap->size()) : 0; }

float BasicCpuDataIntel::ReadMaxRatio() { return static_cast<float>(Bits(ReadMsr(0xCE), 15, 8)); }

void BasicCpuDataIntel::PinToCore(uint32_t core) {
  if (!coreMap) return;
  auto it = coreMap->find(core);
  if (it == coreMap->end()) return;
  SetCurrentThreadAffinity(it->second);
  // Unknown cores leave the affinity unchanged; the short sleep lets the thread move before the
  // caller reads per-core registers.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BasicCpuDataIntel::ReadTurboRatioLimits() {
  uint64_t limits = ReadMsr(0x1AD);
  turboRatios.clear();
  // One byte per core from MSR 0x1AD, lowest byte for core 0; cores past the eighth get 0.
  for (uint32_t i = 0; i < GetCoreCount(); ++i)
    turboRatios.push_back(i < 8 ? Bits(limits, 8 * i + 7, 8 * i) : 0);
}

void BasicCpuDataIntel::MeasureCoreClocks(uint64_t* core, uint64_t* reference, uint64_t* stamp) {
  // Counter control is written before the two counters are zeroed. The time-stamp reads bracket
  // both counter reads, so stamp spans the same window as core and reference.
  WriteMsr(0x38D, ReadMsr(0x38D) | 0xFFF);
  WriteMsr(0x38F, (ReadMsr(0x38F) | (uint64_t{7} << 32)) & 0xFFFFFFFF00000000ull);
  uint64_t t0 = ReadTimeStampCounter();
  WriteMsr(0x30A, 0);
  WriteMsr(0x30B, 0);
  uint64_t c0 = ReadMsr(0x30A);
  uint64_t r0 = ReadMsr(0x30B);
  SamplingSleep(100);
  uint64_t c1 = ReadMsr(0x30A);
  uint64_t r1 = ReadMsr(0x30B);
  uint64_t t1 = ReadTimeStampCounter();
  *core = c1 - c0;
  *reference = r1 - r0;
  *stamp = t1 - t0;
}

float BasicCpuDataIntel::MeasureTurboRatio() {
  uint32_t n = GetCoreCount();
  // Every core is sampled, and those busy for at least 40% of the window are counted. Their
  // effective ratios are averaged and the average is looked up in the per-core turbo table.
  std::vector<bool> active(n, false);
  double sum = 0.0;
  ReadTurboRatioLimits();
  for (uint32_t i = 0; i < n; ++i) {
    PinToCore(i);
    uint64_t core = 0, reference = 0, stamp = 0;
    MeasureCoreClocks(&core, &reference, &stamp);
    // Counters that did not move give no ratio rather than a division by 0.
    if (stamp == 0 || reference == 0) continue;
    if (static_cast<double>(core) / static_cast<double>(stamp) >= 0.4) {
      active[i] = true;
      // Effective ratio is the maximum scaled by core over reference clocks; e.g. maximum 30 with
      // core/reference 1.3 adds 39.
      sum += GetMaxRatio() * (static_cast<double>(core) / static_cast<double>(reference));
    }
  }
  size_t length = turboRatios.size();
  if (length == 0) return 0.0f;
  uint32_t a = 0;
  for (bool b : active) a += b ? 1 : 0;
  size_t index;
  if (a == 0) {
    // With no busy core, the last table entry is picked.
    index = length - 1;
  } else {
    auto avg = static_cast<uint32_t>(sum / a + 0.5);
    // Prefers the entry for the busy-core count; e.g. table 40,39,38,37 with two busy cores
    // averaging 39 keeps index 1. Otherwise the first entry equal to the average is taken, else a
    // - 1 stays.
    if (a - 1 < length && avg == turboRatios[a - 1]) {
      index = a - 1;
    } else {
      index = a - 1;
      for (uint32_t k = 0; k < n && k < length; ++k) {
        if (turboRatios[k] == avg) {
          index = k;
          break;
        }
      }
    }
  }
  // An idle or out-of-range selected core moves one entry down, e.g. from 39 to 38, clamped to the
  // last entry.
  if (selectedCore >= n || !active[selectedCore]) ++index;
  if (index >= length) index = length - 1;
  return static_cast<float>(turboRatios[index]);
}

float BasicCpuDataIntel::GetCurrentRatio() {
  LoadDriverIo();
  PinToCore(selectedCore);
  auto low = static_cast<uint32_t>(ReadMsr(0x198));
  uint32_t r = low >> 8;
  uint32_t x = r != 0 ? r : low;
  // x is the low half of MSR 0x198 shifted right by 8, or the whole low half when that is zero.
  // Only an unshifted value above the maximum ratio falls back to MeasureTurboRatio.
  if (GetMaxRatio() >= static_cast<float>(x) || r != 0) return static_cast<float>(x);
  return MeasureTurboRatio();
}

float BasicCpuDataIntel775::ReadMaxRatio() {
  auto high = static_cast<uint32_t>(ReadMsr(0x198) >> 32);
  // Bits 12..8 of the high half give the whole part and bit 14 adds a half; e.g. 0x4900 gives 9.5.
  return static_cast<float>(Bits(high, 12, 8)) + ((high & (1u << 14)) ? 0.5f : 0.0f);
}

float BasicCpuDataIntel775::GetCurrentRatio() {
  auto low = static_cast<uint32_t>(ReadMsr(0x198));
  return static_cast<float>(Bits(low, 12, 8)) + ((low & (1u << 14)) ? 0.5f : 0.0f);
}

void BasicCpuDataIntel775::WaitInterval() {
  uint32_t start = MillisecondClock();
  // Waits 500 ms in 1 ms gate sleeps and ends early when SleepFor returns false.
  while (static_cast<uint32_t>(MillisecondClock() - start) < 500) {
    if (!SamplingGate().SleepFor(std::chrono::milliseconds(1))) break;
  }
}

// ---- AMD ----

BasicCpuDataAmd::BasicCpuDataAmd() {
  uint32_t eax = Leaf(0x80000001).eax;
  baseFamily = Bits(eax, 11, 8);
  extendedFamily = Bits(eax, 27, 20);
  extendedModel = Bits(eax, 19, 16);
}

// Every logical processor counts as a core here, unlike the Intel core map.
uint32_t BasicCpuDataAmd::GetCoreCount() { return LogicalProcessorCount(); }

void BasicCpuDataAmd::SelectCore(uint32_t core) {
  // Processors past 63 do not fit the 64-bit mask, so the affinity is left as is.
  if (core < 64) SetCurrentThreadAffinity(uint64_t{1} << core);
}

float BasicCpuDataAmd::ReadMaxRatio() {
  // Bits 21..16 in half steps above 4, e.g. 20 gives 14.0; GetCurrentRatio reads bits 5..0 the
  // same way.
  return static_cast<float>(Bits(ReadMsr(0xC0010042), 21, 16)) * 0.5f + 4.0f;
}

float BasicCpuDataAmd::GetCurrentRatio() {
  return static_cast<float>(Bits(ReadMsr(0xC0010042), 5, 0)) * 0.5f + 4.0f;
}

uint32_t BasicCpuDataAmd::NumBoostStates() { return ReadNumBoostStates(); }

uint32_t BasicCpuDataAmd::PStateRegister() {
  // With leaf 0x80000007 EDX bit 9 set, the register past the boost-state entries is read; e.g.
  // two boost states give 0xC0010066.
  if (Leaf(0x80000007).edx & (1u << 9)) return 0xC0010064 + NumBoostStates();
  return 0xC0010064;
}

uint32_t BasicCpuDataAmdM2Plus::PStateRegister() {
  if ((Leaf(0x80000007).edx & (1u << 9)) && extendedFamily == 1 && baseFamily == 15) return 0xC0010065;
  return BasicCpuDataAmd::PStateRegister();
}

float BasicCpuDataAmdM2Plus::ReadMaxRatio() {
  uint64_t p = ReadMsr(PStateRegister());
  // Computed as (bits 5..0 + 16) / 2, e.g. 14 gives 15.0.
  return static_cast<float>(Bits(p, 5, 0) + 16) * 0.5f;
}

float BasicCpuDataAmdM2Plus::GetCurrentRatio() {
  uint64_t v = ReadMsr(0xC0010071);
  // A power of two from bits 8..6 divides the value; e.g. 14 and 1 give 30 / 2 / 2 = 7.5.
  return static_cast<float>(Bits(v, 5, 0) + 16) / static_cast<float>(1u << Bits(v, 8, 6)) * 0.5f;
}

namespace {
float InaguaDivisor(uint64_t v) {
  // Quarter steps from bits 3..0, plus whole steps from bits 8..4, plus one; e.g. 2 and 1 give
  // 2.5. Never below 1.
  return static_cast<float>(Bits(v, 3, 0)) * 0.25f + static_cast<float>(Bits(v, 8, 4)) + 1.0f;
}
}  // namespace

float BasicCpuDataAmdInagua::ReadMaxRatio() {
  uint64_t p = ReadMsr(PStateRegister());
  uint64_t status = ReadMsr(0xC0010071);
  // Status bits 54..49 plus 16 over the P-state divisor; e.g. 24 over 2.5 gives 16.
  return static_cast<float>(Bits(status, 54, 49) + 16) / InaguaDivisor(p);
}

float BasicCpuDataAmdInagua::GetCurrentRatio() {
  uint64_t status = ReadMsr(0xC0010071);
  float d = InaguaDivisor(status);
  // The numerator comes from a 32-bit PCI configuration read: the address goes to port 0xCF8 and
  // the data comes from 0xCFC. The divisor comes from the status register.
  OutPortD(0xCF8, 0x8000C3D4);
  uint32_t v = InPortD(0xCFC);
  return static_cast<float>(Bits(v, 5, 0) + 16) / d;
}

namespace {
float LlanoRatio(uint64_t v) {
  static constexpr float kDivisors[] = {1, 1.5f, 2, 3, 4, 6, 8, 12, 16};
  uint32_t d = Bits(v, 3, 0);
  // Divisor index is bits 3..0, with values above 8 clamped to the last entry; e.g. 8 and index 2
  // give 24 / 2 = 12.
  return static_cast<float>(Bits(v, 8, 4) + 16) / kDivisors[d < 8 ? d : 8];
}
float TrinityRatio(uint64_t v) {
  static constexpr float kDivisors[] = {1, 2, 4, 8, 16};
  uint32_t d = Bits(v, 8, 6);
  // Indexes 4 through 7 all mean 16; e.g. 14 with index 1 gives 30 / 2 = 15.
  return static_cast<float>(Bits(v, 5, 0) + 16) / kDivisors[d < 4 ? d : 4];
}
}  // namespace

float BasicCpuDataAmdLlnao::ReadMaxRatio() { return LlanoRatio(ReadMsr(PStateRegister())); }
float BasicCpuDataAmdLlnao::GetCurrentRatio() { return LlanoRatio(ReadMsr(0xC0010071)); }
float BasicCpuDataAmdTrinity::ReadMaxRatio() { return TrinityRatio(ReadMsr(PStateRegister())); }
float BasicCpuDataAmdTrinity::GetCurrentRatio() { return TrinityRatio(ReadMsr(0xC0010071)); }

uint32_t ReadNumBoostStates() {
  int64_t cached = cachedBoostStates.load();
  // The result is kept after the first call, including a 0 from a missing base or mapping, until
  // ResetCpuCachesForTesting clears it.
  if (cached >= 0) return static_cast<uint32_t>(cached);
  uint32_t states = 0;
  // Without a configuration base or a mapping there is nothing to read:
  // no boost states.
  if (uint32_t base = GetPciConfigBase()) {
    // Maps 0xFFFFF bytes from the configuration base for the rest of the process and takes bits
    // 4..2 of the byte at offset 0xC415C.
    if (const uint8_t* config = MapMemoryForever(base, 0xFFFFF)) states = Bits(config[0xC415C], 4, 2);
  }
  cachedBoostStates.store(states);
  return states;
}

// ---- choice ----

namespace {

enum class CpuClass { Intel, Intel775, Amd, AmdM2Plus, AmdInagua, AmdLlnao, AmdTrinity };

struct Choice {
  CpuClass cls;
  std::string reason;
};

Choice ChooseClass() {
  char text[160];
  CpuIdResult l0 = Leaf(0);
  if (l0.ebx == kIntelEbx && l0.edx == kIntelEdx) {
    uint32_t signature = Leaf(1).eax;
    // Bits 3..0 are masked first; e.g. 0x106A5 becomes 0x106A0, which is not below the limit, so
    // it gets the Intel class.
    bool old = (signature & ~0xFu) < 0x106A0;
    std::snprintf(text, sizeof text, "GenuineIntel, leaf 1 signature 0x%08X %s 0x106A0", signature,
                  old ? "below" : "at or above");
    return {old ? CpuClass::Intel775 : CpuClass::Intel, text};
  }
  uint32_t eax = Leaf(0x80000001).eax;
  uint32_t ef = Bits(eax, 27, 20), bf = Bits(eax, 11, 8), em = Bits(eax, 19, 16);
  std::snprintf(
      text, sizeof text,
      "not GenuineIntel, leaf 0x80000001 EAX 0x%08X: extended family %u, base family %u, extended model %u",
      eax, ef, bf, em);
  CpuClass cls = CpuClass::Amd;
  // Tests run in order; the two ef == 6 branches split on extended model 1, and anything unmatched
  // stays plain Amd.
  if (ef == 1 && bf == 15) {
    cls = CpuClass::AmdM2Plus;
  } else if (ef == 6 && bf == 15 && em != 1) {
    cls = CpuClass::AmdM2Plus;
  } else if (ef == 5 && bf == 15) {
    cls = CpuClass::AmdInagua;
  } else if (ef == 3 && bf == 15) {
    cls = CpuClass::AmdLlnao;
  } else if (ef == 6 && bf == 15 && em == 1) {
    cls = CpuClass::AmdTrinity;
  }
  return {cls, text};
}

const char* ClassNameOf(CpuClass c) {
  switch (c) {
    case CpuClass::Intel:
      return "BasicCpuDataIntel";
    case CpuClass::Intel775:
      return "BasicCpuDataIntel775";
    case CpuClass::Amd:
      return "BasicCpuDataAmd";
    case CpuClass::AmdM2Plus:
      return "BasicCpuDataAmdM2Plus";
    case CpuClass::AmdInagua:
      return "BasicCpuDataAmdInagua";
    case CpuClass::AmdLlnao:
      return "BasicCpuDataAmdLlnao";
    case CpuClass::AmdTrinity:
      return "BasicCpuDataAmdTrinity";
  }
  return "";
}

}  // namespace

// Only builds the reader; no thread runs until StartSampling.
std::unique_ptr<CpuSampler> CreateCpuData() {
  auto sampler = std::make_unique<CpuSampler>();
  switch (ChooseClass().cls) {
    case CpuClass::Intel:
      sampler->object = std::make_unique<BasicCpuDataIntel>();
      break;
    case CpuClass::Intel775:
      sampler->object = std::make_unique<BasicCpuDataIntel775>();
      break;
    case CpuClass::Amd:
      sampler->object = std::make_unique<BasicCpuDataAmd>();
      break;
    case CpuClass::AmdM2Plus:
      sampler->object = std::make_unique<BasicCpuDataAmdM2Plus>();
      break;
    case CpuClass::AmdInagua:
      sampler->object = std::make_unique<BasicCpuDataAmdInagua>();
      break;
    case CpuClass::AmdLlnao:
      sampler->object = std::make_unique<BasicCpuDataAmdLlnao>();
      break;
    case CpuClass::AmdTrinity:
      sampler->object = std::make_unique<BasicCpuDataAmdTrinity>();
      break;
  }
  return sampler;
}

// Repeats the CPUID choice, so it names the class CreateCpuData would build.
std::string DescribeCpuChoice() {
  Choice c = ChooseClass();
  return std::string(ClassNameOf(c.cls)) + " (" + c.reason + ")";
}

// ---- sampling ----

namespace {

// stop ends the loop and ready marks the first stored sample. countdown is how many rounds run
// before the thread suspends itself, and done, under doneMutex, tells StopSampling the thread body
// returned.
struct SamplingState {
  std::mutex mutex;  // start and stop
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};
  std::atomic<int32_t> countdown{2};
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  bool done = true;
};

SamplingState& Sampling() {
  static auto* state = new SamplingState;
  return *state;
}

void ResumeUntilRunning() {
  while (SamplingGate().Resume() > 1) {
  }
}

int SamplingLoop(CpuSampler* sampler) {
  SamplingState& s = Sampling();
  if (!sampler || !sampler->object) return 1;
  SetCurrentThreadPriority(ThreadPriority::Highest);
  while (!s.stop.load()) {
    uint32_t t = MillisecondClock();
    // Starting at 2, two rounds decrement and sample, and the third suspends the thread.
    // QueryCpuClock resumes it and sets countdown back to 2, so queries keep sampling going and
    // idle periods park the thread.
    if (s.countdown.load() == 0) {
      SamplingGate().SuspendSelf();
    } else {
      s.countdown.fetch_sub(1);
    }
    // Checked again after a suspension, so a stop starts no new measurement.
    if (s.stop.load()) break;
    sampler->tscRate.store(static_cast<uint32_t>(sampler->object->MeasureTscRate()));
    sampler->currentRatio.store(sampler->object->GetCurrentRatio());
    // Set only after both values are stored, so StartSampling returns once a first sample exists.
    s.ready.store(true);
    auto elapsed = static_cast<int32_t>(MillisecondClock() - t);
    // Pads each round to at least 3000 ms; a longer round starts the next one at once.
    if (elapsed < 3000) SamplingSleep(static_cast<uint32_t>(3000 - elapsed));
  }
  return 0;
}

}  // namespace

void StartSampling(CpuSampler* sampler) {
  if (!sampler || !sampler->object) return;
  SamplingState& s = Sampling();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.thread.joinable()) return;  // one sampling thread per process
  SamplingGate().Reset();
  s.stop.store(false);
  s.ready.store(false);
  s.countdown.store(2);
  {
    std::lock_guard<std::mutex> done(s.doneMutex);
    s.done = false;
  }
  // The thread keeps the raw sampler pointer, so the sampler must outlive it until StopSampling.
  s.thread = std::thread([sampler, &s] {
    SamplingLoop(sampler);
    std::lock_guard<std::mutex> done(s.doneMutex);
    s.done = true;
    s.doneChanged.notify_all();
  });
  while (!s.ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void StopSampling(CpuSampler* sampler) {
  SamplingState& s = Sampling();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.thread.joinable()) {
      // The thread is resumed before stop is set so a suspended thread reaches its stop check;
      // RequestStop cuts any gate sleep short.
      ResumeUntilRunning();
      s.stop.store(true);
      SamplingGate().RequestStop();
      std::unique_lock<std::mutex> done(s.doneMutex);
      if (!s.doneChanged.wait_for(done, std::chrono::milliseconds(3000), [&s] { return s.done; })) {
        // A thread cannot be killed here; it is stuck in a driver call and
        // is joined when that returns.
        OutputDebugText("[StopSampling] sampling thread did not end within 3000 ms");
      }
      // Released before join because the thread body takes doneMutex to set done.
      done.unlock();
      s.thread.join();
      SamplingGate().Reset();
    }
  }
  // The reader is dropped even when no thread ran; QueryCpuClock on this sampler then returns
  // false.
  if (sampler) sampler->object.reset();
}

// ---- monitor and query ----

namespace {
std::mutex& MonitorMutex() {
  static std::mutex m;
  return m;
}
CpuMonitor*& MonitorInstance() {
  static CpuMonitor* monitor = nullptr;
  return monitor;
}
}  // namespace

CpuMonitor& CpuMonitor::Create() {
  LoadDriverIo();
  std::lock_guard<std::mutex> lock(MonitorMutex());
  if (!MonitorInstance()) MonitorInstance() = new CpuMonitor;
  return *MonitorInstance();
}

CpuMonitor* CpuMonitor::Instance() {
  std::lock_guard<std::mutex> lock(MonitorMutex());
  return MonitorInstance();
}

void CpuMonitor::Destroy() {
  CpuMonitor* monitor;
  {
    std::lock_guard<std::mutex> lock(MonitorMutex());
    // The pointer is detached under the lock, and the three-argument query holds that lock
    // throughout. So no query is using the monitor when it is stopped and deleted.
    monitor = MonitorInstance();
    MonitorInstance() = nullptr;
  }
  if (!monitor) return;
  StopSampling(monitor->Sampler());
  delete monitor;
}

void CpuMonitor::SetSampler(std::unique_ptr<CpuSampler> sampler) { sampler_ = std::move(sampler); }

bool IsIntelVendor() {
  CpuIdResult l0 = Leaf(0);
  return l0.ebx == kIntelEbx && l0.edx == kIntelEdx;
}

bool KeepsMsrMaxRatio() {
  int cached = cachedKeepsMsrMaxRatio.load();
  if (cached < 0) {
    uint32_t eax = Leaf(0x80000001).eax;
    uint32_t ef = Bits(eax, 27, 20);
    bool keeps = ef == 5 || ef == 3 || (ef == 6 && Bits(eax, 19, 16) != 1 && Bits(eax, 11, 8) == 15);
    cached = keeps ? 1 : 0;
    cachedKeepsMsrMaxRatio.store(cached);
  }
  return cached == 1;
}

bool HasInvariantTsc() {
  int cached = cachedInvariantTsc.load();
  if (cached < 0) {
    cached = (Leaf(0x80000007).edx & (1u << 8)) ? 1 : 0;
    cachedInvariantTsc.store(cached);
  }
  return cached == 1;
}

void ResetCpuCachesForTesting() {
  cachedKeepsMsrMaxRatio.store(-1);
  cachedInvariantTsc.store(-1);
  cachedBoostStates.store(-1);
}

bool BiosMaxRatio(uint32_t rate, float* result) {
  BasicBiosItem* item = FindReferenceClockItem();
  if (!item) return false;
  uint32_t index = 0;
  if (!item->GetItem(&index)) return false;
  double clock = item->IndexToValue(index);
  // The negated test also rejects NaN.
  if (!(clock > 0.0)) return false;
  // Rounds rate / clock / 100 to the nearest half; e.g. rate 300,000 and clock 100 give 30,
  // doubled 60, so 30.0.
  double halves = std::floor(static_cast<double>(rate) / clock / 100.0 * 2.0 + 0.5);
  if (result) *result = static_cast<float>(halves * 0.5);
  return true;
}

bool QueryCpuClock(CpuSampler& sampler, float* ratioOut, float* maxRatioOut, float* frequencyOut) {
  BasicCpuData* o = sampler.object.get();
  if (!o) return false;
  float maxRatio = o->GetMaxRatio();
  float ratio = sampler.currentRatio.load();
  // Before the first sample the ratio is 0, and the maximum stands in.
  if (ratio == 0.0f) ratio = maxRatio;
  ResumeUntilRunning();
  Sampling().countdown.store(2);
  uint32_t rate = sampler.tscRate.load();
  auto frequency = static_cast<float>(rate);
  if (IsIntelVendor()) {
    if (maxRatio <= 1.0f) maxRatio = 1.0f;
    // Rate 300,000, maximum 30 and ratio 36 give 360,000, which the 0.01 below turns into 3600.
    frequency = frequency / maxRatio * ratio;
  } else {
    EnsureAcpiInit();
    uint32_t info = 0;
    float biosRatio = 0.0f;
    // The BIOS maximum applies only when board info's low byte is 3, the reader does not report
    // its time-stamp frequency, and KeepsMsrMaxRatio is false.
    if (ReadBoardInfo(&info) && (info & 0xFF) == 3 && !o->ReportsTscFrequency() && !KeepsMsrMaxRatio() &&
        BiosMaxRatio(rate, &biosRatio)) {
      maxRatio = biosRatio;
    }
    // At least 1, so the division below never uses zero.
    if (maxRatio <= 1.0f) maxRatio = 1.0f;
    // Without an invariant counter, or when the reader reports its frequency, the raw rate is
    // taken as the clock.
    if (HasInvariantTsc() && !o->ReportsTscFrequency()) frequency = frequency / maxRatio * ratio;
  }
  frequency *= 0.01f;
  if (ratioOut) *ratioOut = ratio;
  if (maxRatioOut) *maxRatioOut = maxRatio;
  if (frequencyOut) *frequencyOut = frequency;
  return true;
}

bool QueryCpuClock(float* ratio, float* maxRatio, float* frequency) {
  std::lock_guard<std::mutex> lock(MonitorMutex());
  CpuMonitor* monitor = MonitorInstance();
  if (!monitor || !monitor->Sampler()) return false;
  return QueryCpuClock(*monitor->Sampler(), ratio, maxRatio, frequency);
}

}  // namespace lw::hw
