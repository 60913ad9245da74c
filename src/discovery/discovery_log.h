// Discovery's diagnostics go to standard output, one lock around every line
// so the announcer's and the listener's texts never interleave.
#pragma once

#include <functional>
#include <string>

namespace lw {

// printf-style; the formatted text is written whole while the lock is held.
void LogDiscovery(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces standard output as the destination (tests); an empty function
// restores it.
void SetDiscoveryLogSink(std::function<void(const std::string&)> sink);

}  // namespace lw
