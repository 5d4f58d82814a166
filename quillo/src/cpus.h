// cpus.h: how many CPUs this process may run on.
//
// The affinity mask is what taskset, cgroups and container limits set;
// std::thread::hardware_concurrency() counts the machine's CPUs instead.
#ifndef QUILLO_CPUS_H_
#define QUILLO_CPUS_H_

namespace quillo {

// The CPUs of the process's affinity mask; at least 1.
int UsableCpus();

}  // namespace quillo

#endif  // QUILLO_CPUS_H_
