// Processor affinity of the process (sched_getaffinity).
#pragma once

#include <cstdint>
#include <optional>

namespace lw {

// Number of processors the process may run on; nothing when the mask
// cannot be read.
std::optional<unsigned> ProcessAffinityCount();

}  // namespace lw
