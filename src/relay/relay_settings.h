// Deployment settings of the relay account and login (settings file or
// LOOKWATCH_<KEY> environment overrides, see docs/operations.md). None has a
// built-in value; the fallback password is a secret and is never logged.
#pragma once

#include <chrono>
#include <string>

namespace lw {

// The account that may register new PCs' accounts with the relay service.
inline constexpr const char* kFallbackRelayUserKey = "FallbackRelayUser";
inline constexpr const char* kFallbackRelayPasswordKey = "FallbackRelayPassword";
// "@" + mail domain appended to the PC's own account name.
inline constexpr const char* kRelayAccountDomainKey = "RelayAccountDomain";
// The relay service's domain that completes the device's tunnel address.
inline constexpr const char* kRelayDomainKey = "relayDomain";
// Time limit in seconds of one message to the relay companion (default 30);
// a relay step waits at most twice as long for its answer.
inline constexpr const char* kRelayTimeoutSecondsKey = "RelayTimeoutSeconds";

std::string RelaySetting(const char* key);

}  // namespace lw
