// The process's limit on open descriptors.
#include "os/limits.h"

#include <sys/resource.h>

#include <cerrno>

#include "os/error.h"

namespace qm::os {

// Raises the soft limit to the hard one only when they differ; if setrlimit refuses, the old soft
// limit is returned. RLIM_INFINITY comes back as UINT64_MAX.
uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    set_last_error(static_cast<uint32_t>(errno));
    return 0;
  }
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit wanted{limit.rlim_max, limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &wanted) == 0) limit.rlim_cur = limit.rlim_max;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace qm::os
