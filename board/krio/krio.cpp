// The driver I/O library: model-specific registers, 32-bit I/O ports and
// physical memory. With LOOKWATCH_BOARD_FILE set it serves the simulated
// board described there; otherwise it uses /dev/cpu/N/msr, /dev/port and
// /dev/mem where the kernel offers them (root only).
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hardware/board_description.h"

namespace {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool ReadMsr(uint32_t index, uint64_t* value) = 0;
  virtual bool WriteMsr(uint32_t index, uint64_t value) = 0;
  virtual void OutPort(uint32_t port, uint32_t value) = 0;
  virtual uint32_t InPort(uint32_t port) = 0;
  // A readable view of [physical, physical+length); handle and token come
  // back to Unmap.
  virtual void* Map(uint32_t physical, uint32_t length, void** handle, uint64_t* token) = 0;
  virtual void Unmap(void* handle, void* mapped, uint64_t token) = 0;
};

// ---- the simulated board ----

class SimulatedBackend : public Backend {
 public:
  // The physical-memory image is built once, here. Later MSR, port and PCI writes change board_,
  // but memory_ is never rebuilt.
  explicit SimulatedBackend(lw::board::BoardDescription board)
      : board_(std::move(board)), memory_(lw::board::BuildPhysicalMemory(board_)) {}

  // An MSR the board does not list reads as 0, and the read still succeeds.
  bool ReadMsr(uint32_t index, uint64_t* value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = board_.msr.find(index);
    *value = it == board_.msr.end() ? 0 : it->second;
    return true;
  }
  bool WriteMsr(uint32_t index, uint64_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Writing creates the MSR if the board lacked it, so a later read returns the written value.
    board_.msr[index] = value;
    return true;
  }
  void OutPort(uint32_t port, uint32_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // 0xCF8 and 0xCFC are the PCI configuration address and data ports. Writing the address port
    // only selects a register. A data write lands only if the board lists the selected register;
    // otherwise it is dropped.
    if (port == 0xCF8) {
      configAddress_ = value;
    } else if (port == 0xCFC) {
      if (auto* reg = SelectedPciRegister()) reg->value = value;
    } else {
      // Any other port keeps the last value written, and InPort returns it.
      board_.ports[port] = value;
    }
  }
  uint32_t InPort(uint32_t port) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port == 0xCF8) return configAddress_;
    if (port == 0xCFC) {
      // No device answers with all ones, as on real hardware.
      auto* reg = SelectedPciRegister();
      return reg ? reg->value : 0xFFFFFFFFu;
    }
    auto it = board_.ports.find(port);
    // Ports never written and not listed by the board read as all ones.
    return it == board_.ports.end() ? 0xFFFFFFFFu : it->second;
  }
  void* Map(uint32_t physical, uint32_t length, void** handle, uint64_t* token) override {
    if (length == 0) return nullptr;
    // end is computed in 64 bits, so a physical address near 4 GiB plus length does not wrap.
    uint64_t begin = physical, end = uint64_t{physical} + length;
    bool any = false;
    for (const auto& r : memory_) {
      if (r.address < end && r.address + r.bytes.size() > begin) any = true;
    }
    // Nothing of the board lies there: the range cannot be mapped.
    if (!any) return nullptr;
    // The view is a zero-filled copy, so gaps between regions read as 0. For a 16-byte region at
    // 0x1000, mapping physical 0x0FF8 with length 16 copies region bytes 0 to 7 into view bytes 8
    // to 15.
    auto* bytes = new uint8_t[length]();
    for (const auto& r : memory_) {
      uint64_t from = std::max<uint64_t>(begin, r.address);
      uint64_t to = std::min<uint64_t>(end, r.address + r.bytes.size());
      if (from < to) std::memcpy(bytes + (from - begin), r.bytes.data() + (from - r.address), to - from);
    }
    // The handle is the allocation that Unmap frees, so it must be passed back. The token only
    // records the length.
    if (handle) *handle = bytes;
    if (token) *token = length;
    return bytes;
  }
  void Unmap(void* handle, void*, uint64_t) override { delete[] static_cast<uint8_t*>(handle); }

 private:
  lw::board::PciRegister* SelectedPciRegister() {
    // Bit 31 must be set. The bus is bits 16 to 23, the device bits 11 to 15 and the function bits
    // 8 to 10. The offset is the low byte with its two lowest bits cleared. So 0x80001008 selects
    // bus 0, device 2, function 0, offset 8.
    if (!(configAddress_ & 0x80000000u)) return nullptr;
    uint32_t bus = (configAddress_ >> 16) & 0xFF, device = (configAddress_ >> 11) & 0x1F;
    uint32_t function = (configAddress_ >> 8) & 7, offset = configAddress_ & 0xFC;
    for (auto& r : board_.pci) {
      if (r.bus == bus && r.device == device && r.function == function && r.offset == offset) return &r;
    }
    return nullptr;
  }

  std::mutex mutex_;
  lw::board::BoardDescription board_;
  std::vector<lw::board::MemoryRegion> memory_;
  uint32_t configAddress_ = 0;
};

// ---- the machine's own devices ----

class LinuxBackend : public Backend {
 public:
  ~LinuxBackend() override {
    for (auto& [cpu, fd] : msrFds_) close(fd);
    if (portFd_ >= 0) close(portFd_);
    if (memFd_ >= 0) close(memFd_);
  }

  bool ReadMsr(uint32_t index, uint64_t* value) override {
    int fd = MsrFd();
    // The MSR index is the file offset in the msr device, and any read shorter than 8 bytes counts
    // as failure.
    return fd >= 0 && pread(fd, value, 8, index) == 8;
  }
  bool WriteMsr(uint32_t index, uint64_t value) override {
    int fd = MsrFd();
    return fd >= 0 && pwrite(fd, &value, 8, index) == 8;
  }
  void OutPort(uint32_t port, uint32_t value) override {
    int fd = PortFd();
    if (fd >= 0 && pwrite(fd, &value, 4, port) != 4) return;
  }
  uint32_t InPort(uint32_t port) override {
    uint32_t value = 0xFFFFFFFFu;
    int fd = PortFd();
    // A missing device or a short read gives all ones, the same value an unknown port returns in
    // the simulation.
    if (fd < 0 || pread(fd, &value, 4, port) != 4) return 0xFFFFFFFFu;
    return value;
  }
  void* Map(uint32_t physical, uint32_t length, void** handle, uint64_t* token) override {
    int fd = MemFd();
    if (fd < 0 || length == 0) return nullptr;
    // mmap needs a page-aligned offset, so the mapping starts at the page holding physical and the
    // returned pointer is moved forward. With 4096-byte pages, physical 0x12345 maps from 0x12000
    // with span 0x345 plus length, and base plus 0x345 is returned.
    long page = sysconf(_SC_PAGESIZE);
    uint64_t aligned = physical & ~static_cast<uint64_t>(page - 1);
    size_t span = static_cast<size_t>(physical - aligned) + length;
    void* base = mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(aligned));
    if (base == MAP_FAILED) return nullptr;
    if (handle) *handle = base;
    // The token carries the span, so Unmap passes munmap the same length.
    if (token) *token = span;
    return static_cast<uint8_t*>(base) + (physical - aligned);
  }
  void Unmap(void* handle, void*, uint64_t token) override {
    if (handle) munmap(handle, static_cast<size_t>(token));
  }

 private:
  // Registers are per processor: use the one the calling thread runs on
  // (callers pin themselves first).
  int MsrFd() {
    // If sched_getcpu fails, CPU 0 is used.
    int cpu = sched_getcpu();
    if (cpu < 0) cpu = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = msrFds_.find(cpu);
    if (it != msrFds_.end()) return it->second;
    std::string path = "/dev/cpu/" + std::to_string(cpu) + "/msr";
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    // Without write access the device is opened read-only, so reads work and WriteMsr fails. A
    // failed open caches -1 for that CPU and is not retried.
    if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    msrFds_[cpu] = fd;
    return fd;
  }
  int PortFd() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first call tries to open the device; a failure is remembered, and later calls get
    // -1 without another attempt.
    if (!portTried_) {
      portTried_ = true;
      portFd_ = open("/dev/port", O_RDWR | O_CLOEXEC);
    }
    return portFd_;
  }
  int MemFd() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!memTried_) {
      memTried_ = true;
      // The device is opened read-only, which matches the PROT_READ mappings made in Map.
      memFd_ = open("/dev/mem", O_RDONLY | O_CLOEXEC | O_SYNC);
    }
    return memFd_;
  }

  std::mutex mutex_;
  std::map<int, int> msrFds_;
  bool portTried_ = false, memTried_ = false;
  int portFd_ = -1, memFd_ = -1;
};

// A board file that cannot be read leaves a backend that reads nothing, so
// a broken simulation never touches the real machine.
class EmptyBackend : public Backend {
 public:
  // Every MSR access fails, every port reads all ones, and writes and maps do nothing.
  bool ReadMsr(uint32_t, uint64_t*) override { return false; }
  bool WriteMsr(uint32_t, uint64_t) override { return false; }
  void OutPort(uint32_t, uint32_t) override {}
  uint32_t InPort(uint32_t) override { return 0xFFFFFFFFu; }
  void* Map(uint32_t, uint32_t, void**, uint64_t*) override { return nullptr; }
  void Unmap(void*, void*, uint64_t) override {}
};

Backend& Current() {
  // The lambda runs once, on the first call. Later changes to the board-file variable therefore
  // have no effect, and the backend is never deleted.
  static Backend* backend = [] {
    Backend* b;
    std::string path = lw::board::BoardFilePath();
    if (path.empty()) {
      b = new LinuxBackend;
    } else {
      std::string error;
      auto board = lw::board::LoadBoardDescription(path, &error);
      if (board) {
        b = new SimulatedBackend(std::move(*board));
      } else {
        std::fprintf(stderr, "KrIO: board file %s: %s\n", path.c_str(), error.c_str());
        b = new EmptyBackend;
      }
    }
    return b;
  }();
  return *backend;
}

// KRIO_MapMem mappings are never ended by their callers; they stay listed.
std::mutex foreverMutex;
std::vector<std::pair<void*, uint64_t>>* foreverMappings = new std::vector<std::pair<void*, uint64_t>>;

}  // namespace

extern "C" {

// Calling this only settles which backend is used; the argument is ignored and the result is
// always 1.
__attribute__((visibility("default"))) uint32_t KRIO_Open(uint32_t) {
  Current();
  return 1;
}

__attribute__((visibility("default"))) uint32_t KRIO_ReadMSR(uint32_t index, uint64_t* value) {
  if (!value) return 0;
  uint64_t v = 0;
  // On failure, *value is left untouched.
  if (!Current().ReadMsr(index, &v)) return 0;
  *value = v;
  return 1;
}

__attribute__((visibility("default"))) uint32_t KRIO_WriteMSR(uint32_t index, uint64_t* value) {
  return value && Current().WriteMsr(index, *value) ? 1 : 0;
}

// Always reports success, whatever the backend did with the write.
__attribute__((visibility("default"))) uint32_t KRIO_OutPortD(uint32_t port, uint32_t value) {
  Current().OutPort(port, value);
  return 1;
}

__attribute__((visibility("default"))) uint32_t KRIO_InPortD(uint32_t port) { return Current().InPort(port); }

__attribute__((visibility("default"))) void* MapPhysToLin(uint32_t physical, uint32_t length, void** handle,
                                                          uint64_t* token) {
  return Current().Map(physical, length, handle, token);
}

__attribute__((visibility("default"))) uint32_t UnmapPhysicalMemory(void* handle, void* mapped,
                                                                    uint64_t token) {
  Current().Unmap(handle, mapped, token);
  return 1;
}

__attribute__((visibility("default"))) void* KRIO_MapMem(uint32_t physical, uint32_t length) {
  void* handle = nullptr;
  uint64_t token = 0;
  // The handle and token are listed only after a successful map; a null result records nothing.
  void* mapped = Current().Map(physical, length, &handle, &token);
  if (mapped) {
    std::lock_guard<std::mutex> lock(foreverMutex);
    foreverMappings->emplace_back(handle, token);
  }
  return mapped;
}

__attribute__((visibility("default"))) uint32_t KRIO_UnmapMem(void*, uint32_t) {
  // Mappings of KRIO_MapMem live until the process ends.
  return 0;
}

}  // extern "C"
