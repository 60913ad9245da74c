// Processor clock: per-generation register knowledge (current and maximum
// non-boost multiplier), a sampling thread that measures the time-stamp rate
// while the report is being asked for, and the query that combines them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lw::hw {

class BasicCpuData {
 public:
  BasicCpuData();
  virtual ~BasicCpuData() = default;

  virtual float GetCurrentRatio() { return 0.0f; }
  virtual float GetMaxRatio() { return ReadMaxRatio(); }
  // Time-stamp ticks per millisecond / 10 (hundredths of a MHz).
  virtual uint64_t MeasureTscRate();
  virtual void WaitInterval();
  virtual uint32_t GetCoreCount() = 0;
  virtual void SelectCore(uint32_t core) = 0;
  virtual bool ReportsTscFrequency() { return false; }
  virtual float ReadMaxRatio() = 0;

  // The class name ("BasicCpuDataIntel", ...), for logs and the probe.
  virtual const char* ClassName() const = 0;
};

// Core id -> affinity mask of the first logical processor on that core.
using CoreMap = std::map<uint32_t, uint64_t>;
// Built once per process by the first Intel object.
const CoreMap& GetCoreMap();
CoreMap BuildCoreMap();

class BasicCpuDataIntel : public BasicCpuData {
 public:
  BasicCpuDataIntel();
  float GetCurrentRatio() override;
  uint32_t GetCoreCount() override;
  void SelectCore(uint32_t core) override { selectedCore = core; }
  float ReadMaxRatio() override;
  const char* ClassName() const override { return "BasicCpuDataIntel"; }

  uint32_t Signature() const { return signature; }
  const std::vector<uint32_t>& TurboRatios() const { return turboRatios; }
  void ReadTurboRatioLimits();
  float MeasureTurboRatio();

 protected:
  void PinToCore(uint32_t core);
  // Core, reference and stamp tick differences over 100 ms.
  virtual void MeasureCoreClocks(uint64_t* core, uint64_t* reference, uint64_t* stamp);

  uint32_t signature = 0;
  const CoreMap* coreMap = nullptr;
  std::vector<uint32_t> turboRatios;
  uint32_t selectedCore = 0;
};

class BasicCpuDataIntel775 : public BasicCpuDataIntel {
 public:
  float GetCurrentRatio() override;
  void WaitInterval() override;
  float ReadMaxRatio() override;
  const char* ClassName() const override { return "BasicCpuDataIntel775"; }
};

class BasicCpuDataAmd : public BasicCpuData {
 public:
  BasicCpuDataAmd();
  float GetCurrentRatio() override;
  uint32_t GetCoreCount() override;
  void SelectCore(uint32_t core) override;
  float ReadMaxRatio() override;
  const char* ClassName() const override { return "BasicCpuDataAmd"; }

  uint32_t baseFamily = 0;
  uint32_t extendedFamily = 0;
  uint32_t extendedModel = 0;

 protected:
  // MSR 0xC0010064, plus the boost states when boost is present.
  virtual uint32_t PStateRegister();
  virtual uint32_t NumBoostStates();
};

class BasicCpuDataAmdM2Plus : public BasicCpuDataAmd {
 public:
  float GetCurrentRatio() override;
  float ReadMaxRatio() override;
  const char* ClassName() const override { return "BasicCpuDataAmdM2Plus"; }

 protected:
  uint32_t PStateRegister() override;
};

class BasicCpuDataAmdInagua : public BasicCpuDataAmdM2Plus {
 public:
  float GetCurrentRatio() override;
  float ReadMaxRatio() override;
  const char* ClassName() const override { return "BasicCpuDataAmdInagua"; }
};

class BasicCpuDataAmdLlnao : public BasicCpuDataAmdM2Plus {
 public:
  float GetCurrentRatio() override;
  float ReadMaxRatio() override;
  const char* ClassName() const override { return "BasicCpuDataAmdLlnao"; }
};

class BasicCpuDataAmdTrinity : public BasicCpuDataAmd {
 public:
  float GetCurrentRatio() override;
  float ReadMaxRatio() override;
  const char* ClassName() const override { return "BasicCpuDataAmdTrinity"; }
};

// Boost states from the PCI configuration space (bus 0, device 0x18,
// function 4, register 0x15C); 0 without a configuration base or mapping.
uint32_t ReadNumBoostStates();

// The record the sampling thread works on.
struct CpuSampler {
  std::unique_ptr<BasicCpuData> object;
  std::atomic<uint32_t> tscRate{0};
  std::atomic<float> currentRatio{1.0f};
};

// A new sampler whose object is chosen from the processor's identification.
std::unique_ptr<CpuSampler> CreateCpuData();
// The class CreateCpuData would choose, with the reason (for the probe).
std::string DescribeCpuChoice();

// Starts the one sampling thread and returns after the first sample.
void StartSampling(CpuSampler* sampler);
// Stops and joins the sampling thread, then deletes the sampler's object.
void StopSampling(CpuSampler* sampler);

// The process-wide processor monitor of the backend.
class CpuMonitor {
 public:
  // Creates the monitor when there is none (loading the driver library).
  static CpuMonitor& Create();
  static CpuMonitor* Instance();
  // StopSampling on its sampler, then deletes sampler and monitor.
  static void Destroy();

  void SetSampler(std::unique_ptr<CpuSampler> sampler);
  CpuSampler* Sampler() const { return sampler_.get(); }

 private:
  std::unique_ptr<CpuSampler> sampler_;
};

// Current ratio, maximum ratio and frequency in MHz from the last sample;
// resumes the sampling thread for three more samples. False (outputs
// unchanged) when there is no monitor with a sampler.
bool QueryCpuClock(float* ratio, float* maxRatio, float* frequency);
// The same on a given sampler (tests, the probe).
bool QueryCpuClock(CpuSampler& sampler, float* ratio, float* maxRatio, float* frequency);

// The maximum ratio from a rate (hundredths of a MHz) and the firmware's
// reference clock item; false when the item is missing, unreadable or not
// positive.
bool BiosMaxRatio(uint32_t rate, float* result);

// Cached processor facts used by the query.
bool KeepsMsrMaxRatio();
bool HasInvariantTsc();
bool IsIntelVendor();

// Tests: forget the cached processor facts and boost states.
void ResetCpuCachesForTesting();

}  // namespace lw::hw
