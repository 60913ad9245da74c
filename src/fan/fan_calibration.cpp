#include "fan/fan_calibration.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "fan/fan_profiles.h"
#include "fan/settings_xml.h"
#include "platform/bus.h"
#include "platform/debug_output.h"
#include "platform/notices.h"
#include "platform/paths.h"

namespace lw {
namespace {

// The progress the library last reported. The callback has no context, so
// it lives outside the library object; a new object starts it at 0.
std::atomic<int32_t> progressValue{0};

std::mutex libraryMutex;
std::shared_ptr<CalibrationLibrary>& LibrarySlot() {
  static std::shared_ptr<CalibrationLibrary> slot;
  return slot;
}
std::optional<CalibrationEntryPoints>& TestEntryPoints() {
  static std::optional<CalibrationEntryPoints> entryPoints;
  return entryPoints;
}

std::atomic<int64_t> stopTimeoutMs{60000};
std::atomic<int> workersStarted{0};

// Worker state under calibrationLock. The worker is marked busy before its
// thread starts, so a second start that comes right after the first finds
// it busy instead of joining a running calibration.
enum class WorkerPhase { Idle, Launching, InLibrary, Settling };
struct WorkerState {
  std::mutex calibrationLock;
  bool workerIdle = true;
  WorkerPhase phase = WorkerPhase::Idle;
  bool firstStart = true;
  std::thread worker;
  std::condition_variable settled;  // phase left Settling
};
WorkerState& Worker() {
  static WorkerState state;
  return state;
}

std::shared_ptr<CalibrationLibrary> CreateLibrary() {
  auto library = std::make_shared<CalibrationLibrary>();
  progressValue.store(0);
  if (TestEntryPoints()) {
    const CalibrationEntryPoints& e = *TestEntryPoints();
    library->Start = e.start;
    library->Cancel = e.cancel;
    library->OptimizeFan = e.optimizeFan;
    library->OptimizeFanForSwitchDualMode = e.optimizeDualMode;
    library->loaded = true;
    return library;
  }
  library->module = LoadLibraryFrom(Paths::Current().programFolder, kCalibrationLibraryName);
  if (!library->module) {
    OutputDebugFormat("Fan : %s", LastLibraryError().c_str());
    ShowNotice("", "Failed to LoadLibraryW QTX4FanCalibration.dll.");
    return library;
  }
  library->loaded = true;
  library->Start = reinterpret_cast<CalibrationStartFn>(GetLibrarySymbol(library->module, "Start"));
  library->Cancel = reinterpret_cast<CalibrationCancelFn>(GetLibrarySymbol(library->module, "Cancel"));
  library->OptimizeFan =
      reinterpret_cast<CalibrationOptimizeFanFn>(GetLibrarySymbol(library->module, "OptimizeFan"));
  library->OptimizeFanForSwitchDualMode = reinterpret_cast<CalibrationOptimizeDualModeFn>(
      GetLibrarySymbol(library->module, "OptimizeFanForSwitchDualMode"));
  if (!library->Start || !library->Cancel || !library->OptimizeFan ||
      !library->OptimizeFanForSwitchDualMode) {
    ShowNotice("", "Failed to GetProcAddress QTX4FanCalibration.dll.");
  }
  // Our build of the library keeps its own copy of the folder layout and bus
  // choice; hand it the server's.
  if (auto configure = reinterpret_cast<CalibrationConfigureFn>(
          GetLibrarySymbol(library->module, kCalibrationConfigureExport))) {
    const std::string folder = Paths::Current().commonAppDataFolder.string();
    const std::string bus = BusChoice();
    configure(folder.c_str(), bus.c_str());
  }
  return library;
}

void WorkerBody(CALIBRATION_PARAMETER parameter) {
  WorkerState& state = Worker();
  {
    std::lock_guard<std::mutex> lock(state.calibrationLock);
    state.workerIdle = false;
    state.phase = WorkerPhase::InLibrary;
  }
  std::shared_ptr<CalibrationLibrary> library = calibrationLibrary();
  if (library->Loaded() && library->Start) library->Start(CalibrationProgressCallback, parameter);
  library.reset();
  {
    std::lock_guard<std::mutex> lock(state.calibrationLock);
    state.phase = WorkerPhase::Settling;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  {
    std::lock_guard<std::mutex> lock(state.calibrationLock);
    state.workerIdle = true;
    state.phase = WorkerPhase::Idle;
  }
  state.settled.notify_all();
}

bool WorkerInLibrary() {
  WorkerState& state = Worker();
  std::lock_guard<std::mutex> lock(state.calibrationLock);
  return state.phase == WorkerPhase::Launching || state.phase == WorkerPhase::InLibrary;
}

std::filesystem::path CommonFolderWith(std::initializer_list<const char*> parts) {
  std::filesystem::path folder = Paths::Current().commonAppDataFolder;
  if (folder.empty()) return {};
  for (const char* part : parts) folder /= part;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return folder;
}

// The fan's rpm table of a freshly loaded data file.
const TiXmlElement* FindRpmTable(const SettingsDocument& document, int32_t fan) {
  if (!document.Loaded()) return nullptr;
  const TiXmlElement* fanElement = FindChild(document.root, "fan", std::to_string(fan));
  if (!fanElement) return nullptr;
  return FindChild(fanElement, "rpmtable");
}

std::array<int, 11> ReadRpmTable(const TiXmlElement* table) {
  std::array<int, 11> rpm{};
  for (int k = 0; k < 11; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "RPM_%d", k);
    ReadIntValue(table, name, &rpm[static_cast<size_t>(k)]);
  }
  return rpm;
}

}  // namespace

CalibrationLibrary::~CalibrationLibrary() { FreeLibraryHandle(module); }

std::shared_ptr<CalibrationLibrary> calibrationLibrary() {
  std::lock_guard<std::mutex> lock(libraryMutex);
  std::shared_ptr<CalibrationLibrary>& slot = LibrarySlot();
  if (!slot) slot = CreateLibrary();
  return slot;
}

int32_t CalibrationProgressCallback(int32_t progress, int32_t /*detail*/) {
  progressValue.store(progress);
  return 1;
}

bool StartCalibration() {
  WorkerState& state = Worker();
  std::unique_lock<std::mutex> lock(state.calibrationLock);
  state.firstStart = false;
  // A worker whose calibration has ended and that only waits out its last
  // half second is no running calibration: a start then would be answered
  // and silently dropped, so wait for it instead.
  state.settled.wait(lock, [&] { return state.phase != WorkerPhase::Settling; });
  if (!state.workerIdle) return true;
  // Idle: the last worker, if any, has done its work and only has to end.
  if (state.worker.joinable()) state.worker.join();
  state.workerIdle = false;
  state.phase = WorkerPhase::Launching;
  // A finished calibration's 100 would otherwise read as this one's result.
  progressValue.store(0);
  workersStarted.fetch_add(1);
  state.worker = std::thread(WorkerBody, CALIBRATION_PARAMETER{{6, 1, 1, 1, 1, 0}});
  return true;
}

bool StopCalibration() {
  std::shared_ptr<CalibrationLibrary> library = calibrationLibrary();
  if (library->Cancel) library->Cancel();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stopTimeoutMs.load());
  for (;;) {
    const int32_t progress = progressValue.load();
    const bool inLibrary = WorkerInLibrary();
    if ((progress == 0 || progress == 100) && !inLibrary) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      OutputDebugFormat("Fan : calibration did not end within %lld ms; applying the standard profile",
                        static_cast<long long>(stopTimeoutMs.load()));
      break;
    }
    // A cancel that came before the library entered its Start is lost; ask
    // again while the worker is inside it.
    if (inLibrary && library->Cancel) library->Cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  library.reset();
  ApplyProfile(kStandardProfileName);
  return true;
}

int32_t CalibrationProgress() {
  calibrationLibrary();
  return progressValue.load();
}

void UnloadCalibrationLibrary() {
  std::shared_ptr<CalibrationLibrary> library = calibrationLibrary();
  WorkerState& state = Worker();
  std::thread worker;
  bool running = false;
  {
    std::lock_guard<std::mutex> lock(state.calibrationLock);
    running = !state.workerIdle;
    worker = std::move(state.worker);
  }
  if (worker.joinable()) {
    // Freeing the library under a running calibration would pull its code
    // away; end the calibration first.
    if (running && library->Cancel) library->Cancel();
    while (running && WorkerInLibrary()) {
      if (library->Cancel) library->Cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    worker.join();
  }
  library.reset();
  std::lock_guard<std::mutex> lock(libraryMutex);
  LibrarySlot().reset();
}

std::filesystem::path CalibrationDataFolder() { return CommonFolderWith({"QORV", "Qtx", "Brisvane"}); }

std::filesystem::path CalibrationDataPath() { return CalibrationDataFolder() / kCalibrationDataFileName; }

bool IsFanCalibrated(int32_t fan) {
  SettingsDocument document;
  LoadSettingsDocument(CalibrationDataPath(), &document);
  const TiXmlElement* table = FindRpmTable(document, fan);
  if (!table) return false;
  return ReadRpmTable(table)[10] != 0;
}

bool ReadRpmLimits(int32_t fan, int32_t* minRpm, int32_t* maxRpm) {
  SettingsDocument document;
  LoadSettingsDocument(CalibrationDataPath(), &document);
  const TiXmlElement* table = FindRpmTable(document, fan);
  if (!table) return false;
  const std::array<int, 11> rpm = ReadRpmTable(table);
  *maxRpm = rpm[10];
  *minRpm = rpm[10];
  for (int value : rpm) {
    if (value > 0) {
      *minRpm = value;
      break;
    }
  }
  return true;
}

void SetCalibrationEntryPointsForTest(std::optional<CalibrationEntryPoints> entryPoints) {
  std::lock_guard<std::mutex> lock(libraryMutex);
  TestEntryPoints() = entryPoints;
}

void SetCalibrationStopTimeout(std::chrono::milliseconds timeout) { stopTimeoutMs.store(timeout.count()); }

int CalibrationWorkersStarted() { return workersStarted.load(); }

}  // namespace lw
