// The process's limit on open descriptors.
#pragma once
#include <cstdint>

namespace qm::os {

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard
// one; the soft limit in force afterwards (0 when it cannot be read).
uint64_t raise_descriptor_limit();

}  // namespace qm::os
