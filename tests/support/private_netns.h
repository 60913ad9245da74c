// Moves the calling thread (and every thread and process it starts later)
// into a fresh network namespace with only the loopback interface up, so a
// server under test that listens on "every local address" listens on
// loopback only. Needs root; call on the main thread before other threads.
#pragma once

#include <string>

namespace lw {

bool EnterPrivateNetworkNamespace(std::string* why = nullptr);

}  // namespace lw
