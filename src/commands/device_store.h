// The registered phones: one record per push identifier, kept in memory and
// in "CommServiceAccessInfo.ini" in the data folder (one section per phone
// with "DeviceType" and "DeviceOs"). Registrations on request threads and
// alert ticks on the shell's thread reach it at the same time; one lock
// guards the map and orders the file writes. A phone is only taken into the
// store once its section is safely in the file (one atomic rewrite), so a
// registration that was acknowledged survives a crash.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lw {

// Texts are bytes as they came from the phone's document (UTF-8), passed on
// unchanged.
struct DeviceRecord {
  std::string id;
  std::string type;
  std::string os;
  bool operator==(const DeviceRecord&) const = default;
};

enum class AddDeviceResult {
  kAdded,              // new phone, written to the file
  kAlreadyRegistered,  // the id is known; its first type and os stay
  kRefused,            // the id or a value cannot be stored faithfully in the file
  kWriteFailed,        // the file could not be written; nothing was added
};

class DeviceStore {
 public:
  static constexpr const char* kFileName = "CommServiceAccessInfo.ini";

  // Loads the store from `iniPath` (a missing file is an empty store).
  explicit DeviceStore(std::filesystem::path iniPath);

  // The process-wide store, created and loaded from the data folder on first
  // use. Holders keep it alive across a Release.
  static std::shared_ptr<DeviceStore> Instance();
  // Drops the process-wide store; the next Instance loads a new one.
  static void Release();

  // True when id, type and os can be written and read back unchanged:
  // no control characters in any of them, and no "[", "]" or surrounding
  // blanks in the id (the file format would alter or break them).
  static bool CanStore(const std::string& id, const std::string& type, const std::string& os);

  // A known id returns kAlreadyRegistered and `record` gets the stored one.
  // An id that differs from a stored one only in letter case is refused:
  // section names in the file do not tell them apart.
  AddDeviceResult AddDevice(const std::string& id, const std::string& type, const std::string& os,
                            DeviceRecord* record = nullptr);

  size_t Count() const;
  // Copies the first min(capacity, Count()) records in ascending id order
  // (byte-wise, case-sensitive) and returns how many it copied.
  size_t ListDevices(DeviceRecord* out, size_t capacity) const;
  std::vector<DeviceRecord> ListDevices() const;

  const std::filesystem::path& IniPath() const { return iniPath_; }

 private:
  void Load();

  std::filesystem::path iniPath_;
  mutable std::mutex mutex_;
  std::map<std::string, DeviceRecord> devices_;
};

}  // namespace lw
