/*
 * Reports a fixed 10.0 version unless a test override is set, with a mutex guarding the override,
 * and compares versions field by field.
 */
#include "platform/os_version.h"

#include <mutex>
#include <tuple>

namespace lw {
namespace {
std::mutex versionMutex;
std::optional<OsVersion>& Override() {
  static std::optional<OsVersion> value;
  return value;
}
}  // namespace

OsVersion CurrentOsVersion() {
  std::lock_guard<std::mutex> lock(versionMutex);
  if (Override()) return *Override();
  return OsVersion{10, 0, 0};
}

void SetOsVersionForTesting(std::optional<OsVersion> version) {
  std::lock_guard<std::mutex> lock(versionMutex);
  Override() = version;
}

bool IsOsVersionAtLeast(unsigned major, unsigned minor, unsigned servicePackMajor) {
  const OsVersion v = CurrentOsVersion();
  // std::tie compares in order: 10.0.0 against 6.1.0 wins on major alone, and 6.0.5 against 6.1.0
  // loses on minor.
  return std::tie(v.major, v.minor, v.servicePackMajor) >= std::tie(major, minor, servicePackMajor);
}

bool IsOsVersionAtLeast61() { return IsOsVersionAtLeast(6, 1, 0); }

}  // namespace lw
