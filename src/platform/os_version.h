// The operating-system version check the firewall set-up is gated on. The
// system was designed against Windows version numbers; our platform layer
// offers the modern firewall policy interface, so it reports a version that
// passes the 6.1 gate. Tests replace the reported version to reach the path
// for older systems.
#pragma once

#include <optional>

namespace lw {

struct OsVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned servicePackMajor = 0;
};

// The version this platform layer reports (10.0, service pack 0), unless a
// test has set another.
OsVersion CurrentOsVersion();
// Replaces the reported version; nullopt restores the platform's own.
void SetOsVersionForTesting(std::optional<OsVersion> version);

// Version comparison as the platform's version check does it for "greater
// or equal" on major, minor and service pack: a higher major wins outright,
// the minor counts only when the majors are equal, and so on.
bool IsOsVersionAtLeast(unsigned major, unsigned minor, unsigned servicePackMajor);

// True from version 6.1 (service pack 0) on.
bool IsOsVersionAtLeast61();

}  // namespace lw
