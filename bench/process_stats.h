// process_stats.h: what the benchmarks read about their own process.
//
// Every figure the benchmarks print is relative to the machine they run on,
// so they read the cores they may use from the affinity mask (taskset sets
// it; the number of cores installed says nothing about that) and the
// memory they hold from /proc, never from their own bookkeeping.
#ifndef BENCH_PROCESS_STATS_H_
#define BENCH_PROCESS_STATS_H_

#include <cstdint>
#include <memory>
#include <vector>

namespace bench {

// The number of cores in this process's affinity mask.
int AffinityCpuCount();
// The cores of the calling thread's affinity mask, in ascending order.
std::vector<int> AffinityCpus();
// Keeps the calling thread to one core; false when the kernel refused.
bool PinThisThread(int cpu);

// Resident set size now, in bytes (from /proc/self/statm).
int64_t ResidentBytes();

// Tracks the highest resident set size over a stretch of work. It resets
// the kernel's high-water mark (VmHWM) through /proc/self/clear_refs where
// the kernel allows it; where it does not, a thread samples the resident
// size every millisecond instead, which can miss a short peak.
class PeakResidentSampler {
 public:
  PeakResidentSampler();
  ~PeakResidentSampler();
  PeakResidentSampler(const PeakResidentSampler &) = delete;
  PeakResidentSampler &operator=(const PeakResidentSampler &) = delete;

  // The highest resident size, in bytes, since construction. Call once.
  int64_t Stop();
  // True when the figure comes from the kernel's exact high-water mark.
  bool exact() const { return exact_; }

 private:
  struct Sampling;
  bool exact_ = false;
  std::unique_ptr<Sampling> sampling_;  // only when the mark cannot be reset
};

}  // namespace bench

#endif  // BENCH_PROCESS_STATS_H_
