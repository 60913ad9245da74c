/*
 * Implements the phone store: a map from id to record, filled from the INI file's sections at
 * construction and grown by AddDevice only after the file write succeeds. One process-wide
 * instance sits in a shared pointer slot with its own mutex, separate from the per-store mutex
 * guarding the map. Ids are checked for bytes the INI format would alter and for case-only clashes
 * with stored ids.
 */
#include "commands/device_store.h"

#include <algorithm>

#include "platform/ini_file.h"
#include "platform/paths.h"

namespace lw {
namespace {

constexpr const char* kTypeKey = "DeviceType";
constexpr const char* kOsKey = "DeviceOs";

std::mutex& InstanceMutex() {
  // Function-local statics are created on first call, so the slot and its lock exist before any
  // Instance or Release uses them.
  static std::mutex m;
  return m;
}

std::shared_ptr<DeviceStore>& InstanceSlot() {
  static std::shared_ptr<DeviceStore> store;
  return store;
}

bool HasControl(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // The cast to unsigned char keeps UTF-8 bytes of 0x80 and above from being taken for control
    // characters when char is signed.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool SameIgnoringAsciiCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only A to Z are folded, so "AbC" matches "abc" while all other bytes must be equal.
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

DeviceStore::DeviceStore(std::filesystem::path iniPath) : iniPath_(std::move(iniPath)) { Load(); }

void DeviceStore::Load() {
  IniDocument doc;
  // The file is read before the map lock is taken, so the lock is held only while the map is
  // rebuilt.
  doc.Load(iniPath_);
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.clear();
  for (const std::string& name : doc.SectionNames()) {
    // A name met again replaces the earlier record.
    devices_[name] =
        DeviceRecord{name, doc.Get(name, kTypeKey).value_or(""), doc.Get(name, kOsKey).value_or("")};
  }
}

std::shared_ptr<DeviceStore> DeviceStore::Instance() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  auto& slot = InstanceSlot();
  if (!slot) slot = std::make_shared<DeviceStore>(Paths::Current().dataFolder / kFileName);
  return slot;
}

void DeviceStore::Release() {
  std::shared_ptr<DeviceStore> old;
  {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    // The store is swapped out under the lock but destroyed when old leaves scope after the lock
    // is released; earlier Instance results keep their copy alive.
    old.swap(InstanceSlot());
  }
}

bool DeviceStore::CanStore(const std::string& id, const std::string& type, const std::string& os) {
  if (HasControl(id) || HasControl(type) || HasControl(os)) return false;
  if (id.find_first_of("[]") != std::string::npos) return false;
  if (!id.empty() && (id.front() == ' ' || id.back() == ' ')) return false;
  return true;
}

AddDeviceResult DeviceStore::AddDevice(const std::string& id, const std::string& type, const std::string& os,
                                       DeviceRecord* record) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = devices_.find(id);
  if (it != devices_.end()) {
    if (record) *record = it->second;
    return AddDeviceResult::kAlreadyRegistered;
  }
  // The known-id check comes first, so a stored id returns kAlreadyRegistered with its first type
  // and os even when the new values differ.
  if (!CanStore(id, type, os)) return AddDeviceResult::kRefused;
  for (const auto& [known, unused] : devices_) {
    if (SameIgnoringAsciiCase(known, id)) return AddDeviceResult::kRefused;
  }
  // Both keys in one atomic rewrite: the file never holds half a phone.
  if (!WritePrivateProfileStrings({{id, kTypeKey, type}, {id, kOsKey, os}}, iniPath_))
    return AddDeviceResult::kWriteFailed;
  DeviceRecord added{id, type, os};
  devices_.emplace(id, added);
  if (record) *record = added;
  return AddDeviceResult::kAdded;
}

size_t DeviceStore::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_.size();
}

size_t DeviceStore::ListDevices(DeviceRecord* out, size_t capacity) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (auto it = devices_.begin(); it != devices_.end() && n < capacity; ++it) out[n++] = it->second;
  return n;
}

std::vector<DeviceRecord> DeviceStore::ListDevices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<DeviceRecord> out;
  out.reserve(devices_.size());
  for (const auto& [id, rec] : devices_) out.push_back(rec);
  return out;
}

}  // namespace lw
