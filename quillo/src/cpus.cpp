// cpus.cpp: see cpus.h.
#include "cpus.h"

#include <sched.h>

#include <algorithm>

namespace quillo {

// A failed affinity query, as when the kernel's mask outgrows cpu_set_t, counts as one CPU.
int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace quillo
