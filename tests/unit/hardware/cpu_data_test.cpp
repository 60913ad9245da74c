/*
 * Tests the processor code: which CpuData class the CPUID leaves select, the ratio formulas over
 * MSR values, the turbo estimate from per-core counters, frequency from the TSC rate and ratios,
 * the BIOS reference clock, the sampling thread's start and stop, and ThreadGate. The fakes supply
 * CPUID leaves (FakeCpuScope), MSR, PCI and memory contents (Machine under FakeDriverScope) and
 * firmware items (Firmware under FakeAcpiScope). Each case opens fresh scopes and fills Machine
 * before building the object under test, since constructors such as ScriptedIntel's read registers
 * at once.
 */
#include "hardware/cpu_data.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "hardware_fakes.h"
#include "platform/thread_control.h"

namespace lw::hw {
namespace {

using testing::AmdLeaves;
using testing::FakeAcpiScope;
using testing::FakeCpuScope;
using testing::FakeDriverScope;
using testing::Firmware;
using testing::IntelLeaves;
using testing::Machine;
using testing::NumberPackage;

// Each case pairs a vendor and leaf-1 signature with the class CreateCpuData must pick. A fresh
// sampler has not sampled yet, so its ratio is still 1.0 and its TSC rate 0.
TEST(CpuClassTest, ChosenFromRealProcessorsIdentification) {
  FakeDriverScope driver;
  struct Case {
    bool intel;
    uint32_t signature;
    const char* cls;
  } cases[] = {
      {true, 0x00010676, "BasicCpuDataIntel775"},  // Core 2 (Penryn)
      {true, 0x0001067A, "BasicCpuDataIntel775"},
      {true, 0x0001069F, "BasicCpuDataIntel775"},
      {true, 0x000106A0, "BasicCpuDataIntel"},
      {true, 0x000106A5, "BasicCpuDataIntel"},  // Nehalem
      {true, 0x000106AF, "BasicCpuDataIntel"},
      {true, 0x000306C3, "BasicCpuDataIntel"},       // Haswell
      {true, 0x000A0671, "BasicCpuDataIntel"},       // Rocket Lake
      {false, 0x00100F42, "BasicCpuDataAmdM2Plus"},  // Phenom II
      {false, 0x00300F10, "BasicCpuDataAmdLlnao"},   // Llano
      {false, 0x00500F20, "BasicCpuDataAmdInagua"},  // Bobcat
      {false, 0x00610F01, "BasicCpuDataAmdTrinity"},
      {false, 0x00600F12, "BasicCpuDataAmdM2Plus"},  // Bulldozer, extended model 0
      {false, 0x00620F00, "BasicCpuDataAmdM2Plus"},  // extended model 2
      {false, 0x00800F11, "BasicCpuDataAmd"},        // Zen
      {false, 0x00A20F12, "BasicCpuDataAmd"},        // Zen 3
      {false, 0x00000F48, "BasicCpuDataAmd"},        // K8: extended family 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    FakeCpuScope cpu(c.intel ? IntelLeaves(c.signature) : AmdLeaves(c.signature));
    auto sampler = CreateCpuData();
    ASSERT_TRUE(sampler->object);
    EXPECT_STREQ(sampler->object->ClassName(), c.cls) << std::hex << c.signature;
    // rfind from position 0 only matches at the start, so this checks that the description begins
    // with the class name.
    EXPECT_EQ(DescribeCpuChoice().rfind(c.cls, 0), 0u) << DescribeCpuChoice();
    EXPECT_EQ(sampler->currentRatio.load(), 1.0f);
    EXPECT_EQ(sampler->tscRate.load(), 0u);
  }
}

// A plain function per class lets the case table below hold one factory pointer for each class
// under test.
template <typename T>
std::unique_ptr<BasicCpuData> Make() {
  return std::make_unique<T>();
}

TEST(CpuRatioTest, RegisterFormulas) {
  struct Case {
    const char* name;
    std::unique_ptr<BasicCpuData> (*make)();
    uint32_t extendedSignature;
    std::map<uint32_t, uint64_t> msr;
    float maxRatio;
    float currentRatio;
  } cases[] = {
      {"intel", Make<BasicCpuDataIntel>, 0, {{0xCE, 0x80002200}, {0x198, 0x1D2C00002600}}, 34, 38},
      {"intel ratio field empty", Make<BasicCpuDataIntel>, 0, {{0xCE, 0x2200}, {0x198, 0x1F}}, 34, 31},
      {"775", Make<BasicCpuDataIntel775>, 0, {{0x198, 0x00004A0000000900}}, 10.5, 9},
      {"775 half", Make<BasicCpuDataIntel775>, 0, {{0x198, 0x0000090000004800}}, 9, 8.5},
      {"amd", Make<BasicCpuDataAmd>, 0x00800F11, {{0xC0010042, (20u << 16) | 10}}, 14, 9},
      {"amd without driver values", Make<BasicCpuDataAmd>, 0x00800F11, {}, 4, 4},
      {"m2plus", Make<BasicCpuDataAmdM2Plus>, 0x00100F42, {{0xC0010064, 0x0E}, {0xC0010071, 0x4E}}, 15, 7.5},
      {"inagua",
       Make<BasicCpuDataAmdInagua>,
       0x00500F20,
       {{0xC0010064, 0x12}, {0xC0010071, (24ull << 49) | 0x10}},
       16,
       16},
      {"llano",
       Make<BasicCpuDataAmdLlnao>,
       0x00300F10,
       {{0xC0010064, 0xC0}, {0xC0010071, 0xC3}},
       28,
       28.0f / 3},
      {"llano divisors 8 and 7",
       Make<BasicCpuDataAmdLlnao>,
       0x00300F10,
       {{0xC0010064, 0xC8}, {0xC0010071, 0xC7}},
       1.75,
       28.0f / 12},
      {"llano divisor 9 and 15 clamp to 16",
       Make<BasicCpuDataAmdLlnao>,
       0x00300F10,
       {{0xC0010064, 0xC9}, {0xC0010071, 0xCF}},
       1.75,
       1.75},
      {"trinity", Make<BasicCpuDataAmdTrinity>, 0x00610F01, {{0xC0010064, 0x10}, {0xC0010071, 0x110}}, 32, 2},
      {"trinity divisor 5 and 7 clamp to 16",
       Make<BasicCpuDataAmdTrinity>,
       0x00610F01,
       {{0xC0010064, 0x150}, {0xC0010071, 0x1D0}},
       2,
       2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDriverScope driver;
    Machine().msr = c.msr;
    // This is the same address the board test writes to 0xCF8 for bus 0, device 0x18, function 3,
    // register 0xD4. It is set for every case whether or not that case's class reads it.
    Machine().pciByAddress[0x8000C3D4] = 0xFFFFFF10;
    // A zero extended signature marks an Intel case, which gets signature 0x000306C3; any other
    // value builds AMD leaves from it.
    FakeCpuScope cpu(c.extendedSignature ? AmdLeaves(c.extendedSignature) : IntelLeaves(0x000306C3));
    auto o = c.make();
    EXPECT_FLOAT_EQ(o->GetMaxRatio(), c.maxRatio);
    EXPECT_FLOAT_EQ(o->GetCurrentRatio(), c.currentRatio);
  }
}

// Every case expects the same maximum of 10, so a case passes only when the object reads the one
// register holding 0x04. The boost bit in leaf 7 EDX moves the read only when the PCI
// configuration base can be found.
TEST(CpuRatioTest, BoostStatesMoveThePStateRegister) {
  constexpr uint32_t kBoost = 1u << 9;
  // Bytes 16 to 19 of the RSDP give 0x00100000, where the RSDT sits. The RSDP itself lies at
  // 0xF0031, off the 16-byte grid, and the boost byte lies at the MCFG base plus 0xC415C.
  auto layOutPciSpace = [] {
    // MCFG reached through the memory scan, then the boost field at 0xC415C.
    std::vector<uint8_t> rsdp = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' ', 0,    0,
                                 0,   0,   0,   0,   0,   0,   0,   0,   0x10, 0};
    std::vector<uint8_t> rsdt(40, 0), mcfg(60, 0);
    std::memcpy(rsdt.data(), "RSDT", 4);
    // The 40-byte length leaves room for exactly one four-byte entry after the 36-byte header.
    rsdt[4] = 40;
    rsdt[37] = 0x20;  // entry 0x00002000
    std::memcpy(mcfg.data(), "MCFG", 4);
    mcfg[4] = 60;
    mcfg[47] = 0xE0;  // base 0xE0000000
    Machine().memory = {{0xF0000 + 0x31, rsdp}, {0x100000, rsdt}, {0x2000, mcfg}, {0xE00C415C, {0x0C}}};
  };
  struct Case {
    const char* name;
    uint32_t extendedSignature;
    uint32_t leaf7Edx;
    bool pciSpace;
    uint32_t registerRead;
  } cases[] = {
      {"no boost", 0x00600F12, 0, true, 0xC0010064},
      {"boost, states from PCI space", 0x00600F12, kBoost, true, 0xC0010067},
      {"boost without a configuration base", 0x00600F12, kBoost, false, 0xC0010064},
      {"M2 with boost reads the next register", 0x00100F42, kBoost, true, 0xC0010065},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDriverScope driver;
    if (c.pciSpace) layOutPciSpace();
    Machine().msr[c.registerRead] = 0x04;  // (4 + 16) x 0.5 = 10
    FakeCpuScope cpu(AmdLeaves(c.extendedSignature, c.leaf7Edx));
    // BasicCpuDataAmdM2Plus is built directly for every case, so the 0x00600F12 signature
    // exercises its register choice too.
    BasicCpuDataAmdM2Plus o;
    EXPECT_FLOAT_EQ(o.GetMaxRatio(), 10.0f);
  }
}

// An Intel processor with four cores whose counters are scripted.
class ScriptedIntel : public BasicCpuDataIntel {
 public:
  // coreMap is set before ReadTurboRatioLimits, because the limits are read right away in the
  // constructor.
  explicit ScriptedIntel(std::vector<std::array<uint64_t, 3>> clocks) : clocks_(std::move(clocks)) {
    coreMap = &cores_;
    ReadTurboRatioLimits();
  }

 protected:
  void MeasureCoreClocks(uint64_t* core, uint64_t* reference, uint64_t* stamp) override {
    // Calls run through the script in order and wrap around, so a single-entry script like
    // allIdle's serves every core.
    const auto& c = clocks_[calls_++ % clocks_.size()];
    *core = c[0];
    *reference = c[1];
    *stamp = c[2];
  }

 private:
  CoreMap cores_{{0, 1}, {1, 2}, {2, 4}, {3, 8}};
  std::vector<std::array<uint64_t, 3>> clocks_;
  size_t calls_ = 0;
};

// busy gives 110 core cycles per 100 reference cycles, which is 1.1 times the maximum ratio, while
// idle gives 10; the number and position of busy cores pick the limit. The thread's affinity is
// saved first and put back at the end, since measuring may move the thread.
TEST(CpuRatioTest, TurboEstimateFromActiveCores) {
  FakeDriverScope driver;
  FakeCpuScope cpu(IntelLeaves(0x000306C3));
  uint64_t affinity = CurrentThreadAffinity();
  // Limits 38, 37, 36, 36; maximum 34; the ratio field reads 0 with 38 beyond the maximum.
  Machine().msr = {{0x1AD, 0x24242526}, {0xCE, 0x2200}, {0x198, 0x26}};
  std::array<uint64_t, 3> busy{110, 100, 100}, idle{10, 100, 100};
  {
    // Two active cores at 34 x 1.1 = 37.4 -> 37, the two-core limit.
    ScriptedIntel o({busy, busy, idle, idle});
    // TurboRatios lists the limits from the lowest byte of 0x1AD upward: 0x26, 0x25, 0x24, 0x24.
    EXPECT_EQ(o.TurboRatios(), (std::vector<uint32_t>{38, 37, 36, 36}));
    EXPECT_FLOAT_EQ(o.GetCurrentRatio(), 37.0f);
  }
  {
    // The selected core (0) is idle: one limit further.
    ScriptedIntel o({idle, idle, busy, busy});
    EXPECT_FLOAT_EQ(o.MeasureTurboRatio(), 36.0f);
  }
  {
    // With every core idle the estimate still lands on 36, the lowest limit.
    ScriptedIntel allIdle({idle});
    EXPECT_FLOAT_EQ(allIdle.MeasureTurboRatio(), 36.0f);
    ScriptedIntel one({busy, idle, idle, idle});  // 37 is not the one-core limit: first equal limit
    EXPECT_FLOAT_EQ(one.MeasureTurboRatio(), 37.0f);
  }
  if (affinity) SetCurrentThreadAffinity(affinity);
}

struct QueryCase {
  float ratio, maxRatio, frequency;
};

// The outputs start at -1 so that any value QueryCpuClock leaves unwritten shows up in the checks.
QueryCase Query(CpuSampler& s) {
  QueryCase q{-1, -1, -1};
  EXPECT_TRUE(QueryCpuClock(s, &q.ratio, &q.maxRatio, &q.frequency));
  return q;
}

// Frequency is the TSC rate divided by the maximum ratio, times the current ratio, times 0.01:
// 340000 / 34 x 38 x 0.01 = 3800. With no driver values the same formula gives 340000 / 1 x 20 x
// 0.01 = 68000.
TEST(CpuClockTest, IntelFrequencyFromTscRateAndRatios) {
  FakeDriverScope driver;
  FakeCpuScope cpu(IntelLeaves(0x000306C3));
  Machine().msr = {{0xCE, 0x2200}};
  CpuSampler s;
  s.object = std::make_unique<BasicCpuDataIntel>();
  s.tscRate = 340000;
  s.currentRatio = 38.0f;
  QueryCase q = Query(s);
  EXPECT_FLOAT_EQ(q.ratio, 38.0f);
  EXPECT_FLOAT_EQ(q.maxRatio, 34.0f);
  EXPECT_FLOAT_EQ(q.frequency, 3800.0f);
  char bclk[16];
  // The base clock, 3800 / 38 = 100, printed with %3.1f must read "100.0".
  std::snprintf(bclk, sizeof bclk, "%3.1f", q.frequency / q.ratio);
  EXPECT_STREQ(bclk, "100.0");

  s.currentRatio = 0.0f;  // no ratio sampled: the maximum stands in
  q = Query(s);
  EXPECT_FLOAT_EQ(q.ratio, 34.0f);
  EXPECT_FLOAT_EQ(q.frequency, 3400.0f);

  Machine().msr.clear();  // no driver values: maximum clamped to 1
  s.currentRatio = 20.0f;
  q = Query(s);
  EXPECT_FLOAT_EQ(q.maxRatio, 1.0f);
  EXPECT_FLOAT_EQ(q.frequency, 68000.0f);
}

// The BCLK item reads 200 MHz at index 0. With board info 0x103 or 0x003 the maximum becomes the
// rate over the clock, 3200 / 200 = 16, and the frequency becomes the clock times the current
// ratio, 200 x 9 = 1800. Board info 2 keeps the MSR maximum of 14, and so does signature
// 0x00300F10. Without an invariant TSC the rate itself, 320000 x 0.01 = 3200, is the frequency.
TEST(CpuClockTest, AmdMaximumFromReferenceClockWhenBoardAsks) {
  FakeDriverScope driver;
  FakeAcpiScope acpi;
  constexpr uint32_t kInvariantTsc = 1u << 8;
  Firmware().groups[3] = {NumberPackage(0x03000011, "BCLK", 200, 1, 100)};
  Firmware().indexes[0x03000011] = 0;
  Machine().msr = {{0xC0010042, (20u << 16) | 10}};  // MSR maximum 14, current 9
  struct Case {
    const char* name;
    uint32_t boardInfo;
    uint32_t extendedSignature;
    uint32_t leaf7Edx;
    float maxRatio;
    float frequency;
  } cases[] = {
      {"board info 3", 0x103, 0x00800F11, kInvariantTsc, 16, 1800},
      {"board info 2", 0x002, 0x00800F11, kInvariantTsc, 14, 320000.0f / 14 * 9 * 0.01f},
      {"processor keeps its MSR maximum", 0x003, 0x00300F10, kInvariantTsc, 14, 320000.0f / 14 * 9 * 0.01f},
      {"no invariant TSC: the rate is the frequency", 0x003, 0x00800F11, 0, 16, 3200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so one case's board info does not carry into the next.
    ResetCpuCachesForTesting();
    Firmware().boardInfo = {0, 0, c.boardInfo};
    FakeCpuScope cpu(AmdLeaves(c.extendedSignature, c.leaf7Edx));
    CpuSampler s;
    s.object = std::make_unique<BasicCpuDataAmd>();
    s.tscRate = 320000;
    s.currentRatio = 9.0f;
    QueryCase q = Query(s);
    EXPECT_FLOAT_EQ(q.ratio, 9.0f);
    EXPECT_FLOAT_EQ(q.maxRatio, c.maxRatio);
    EXPECT_NEAR(q.frequency, c.frequency, 0.01);
  }
}

// The ratio is the TSC rate x 0.01 divided by the reference clock, rounded to a half. So 1665 /
// 100 = 16.65 gives 16.5, 1675 / 100 = 16.75 gives 17, 1676 / 100 gives 17 and 1674 / 100 gives
// 16.5.
TEST(CpuClockTest, BiosMaxRatioRoundsToHalves) {
  FakeAcpiScope acpi;
  // Reference clock 200 MHz at index 0, 100 MHz at index 1.
  Firmware().groups[3] = {NumberPackage(0x03000011, "BCLK", 200, 0xFFFF9C, 3)};  // step -100
  struct Case {
    uint32_t index;
    uint32_t rate;
    float ratio;
  } cases[] = {
      {0, 320000, 16.0f}, {1, 166500, 16.5f}, {1, 167500, 17.0f}, {1, 167400, 16.5f}, {1, 167600, 17.0f}};
  for (const auto& c : cases) {
    Firmware().indexes[0x03000011] = c.index;
    float ratio = 0;
    EXPECT_TRUE(BiosMaxRatio(c.rate, &ratio));
    EXPECT_FLOAT_EQ(ratio, c.ratio) << c.rate;
  }
  float untouched = 5.0f;
  Firmware().indexes.erase(0x03000011);  // item cannot be read
  // A failed read returns false and leaves the output as it was.
  EXPECT_FALSE(BiosMaxRatio(320000, &untouched));
  Firmware().indexes[0x03000011] = 2;  // 200 - 2 x 100 = 0 MHz
  EXPECT_FALSE(BiosMaxRatio(320000, &untouched));
  EXPECT_EQ(untouched, 5.0f);
  // The reset makes the next call look the item up again, this time against no groups at all.
  ResetBiosCachesForTesting();
  Firmware().groups.clear();
  EXPECT_FALSE(BiosMaxRatio(320000, &untouched));
}

// StartSampling returns only after the first sample, so the ratio is already there; the TSC rate
// is checked only on x86 builds. Destroy must return well inside the thread's 3-second sleep.
TEST(CpuSamplingTest, StartReturnsAfterFirstSampleAndStopIsPrompt) {
  FakeDriverScope driver;
  FakeCpuScope cpu(AmdLeaves(0x00800F11));
  Machine().msr = {{0xC0010042, (20u << 16) | 10}};
  CpuMonitor& monitor = CpuMonitor::Create();
  EXPECT_EQ(CpuMonitor::Instance(), &monitor);
  monitor.SetSampler(CreateCpuData());
  CpuSampler* s = monitor.Sampler();
  StartSampling(s);
  EXPECT_FLOAT_EQ(s->currentRatio.load(), 9.0f);
#if defined(__x86_64__) || defined(__i386__)
  EXPECT_GT(s->tscRate.load(), 0u);
#endif
  float ratio = 0, maxRatio = 0, frequency = -1;
  EXPECT_TRUE(QueryCpuClock(&ratio, &maxRatio, &frequency));
  EXPECT_FLOAT_EQ(ratio, 9.0f);
  // The thread now sleeps out its 3-second interval; a stop must cut it short.
  auto start = std::chrono::steady_clock::now();
  CpuMonitor::Destroy();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_EQ(CpuMonitor::Instance(), nullptr);
  // With the monitor gone the global query has no sampler and fails.
  EXPECT_FALSE(QueryCpuClock(&ratio, &maxRatio, &frequency));
}

// A sampler with no object starts no thread, and stopping it, or stopping null, must simply
// return.
TEST(CpuSamplingTest, StopWithoutObjectOrThreadIsHarmless) {
  CpuSampler empty;
  StartSampling(&empty);  // nothing to sample: no thread
  StopSampling(&empty);
  StopSampling(nullptr);
  SUCCEED();
}

// The worker suspends twice and then sleeps for an hour. SuspendCount tells the main thread it is
// parked, Resume lets it past the first suspension, and RequestStop ends both the second
// suspension and the sleep.
TEST(ThreadGateTest, SuspendResumeAndStop) {
  ThreadGate gate;
  std::atomic<int> passed{0};
  std::thread t([&] {
    gate.SuspendSelf();
    passed = 1;
    gate.SuspendSelf();
    passed = 2;
    gate.SleepFor(std::chrono::hours(1));
    passed = 3;
  });
  while (gate.SuspendCount() == 0) std::this_thread::yield();
  EXPECT_EQ(passed.load(), 0);
  EXPECT_EQ(gate.Resume(), 1);
  while (passed.load() < 1 || gate.SuspendCount() == 0) std::this_thread::yield();
  EXPECT_EQ(passed.load(), 1);
  gate.RequestStop();  // ends the suspension and the hour-long sleep
  t.join();
  EXPECT_EQ(passed.load(), 3);
  // After the stop, Resume returns 1 once and then 0, and SleepFor returns false at once.
  EXPECT_EQ(gate.Resume(), 1);
  EXPECT_EQ(gate.Resume(), 0);
  EXPECT_FALSE(gate.SleepFor(std::chrono::hours(1)));
}

}  // namespace
}  // namespace lw::hw
