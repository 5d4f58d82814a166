// process_stats.cpp: affinity and resident memory from the kernel.
#include "process_stats.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace bench {
namespace {

// Writing this to /proc/self/clear_refs resets VmHWM to the present RSS.
constexpr const char kResetPeakCommand[] = "5";
constexpr std::chrono::milliseconds kSamplePeriod(1);
constexpr int64_t kBytesPerKiB = 1024;

bool ResetPeakResident() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << kResetPeakCommand;
  // Flushing here makes a refused write show in the stream state; left to the destructor, the
  // write would come after the result was taken.
  clear_refs.flush();
  return static_cast<bool>(clear_refs);
}

// VmHWM from /proc/self/status, in bytes; -1 when it cannot be read.
int64_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  // Reads the first word of each line and skips the rest; "VmHWM: 2048 kB" gives 2048 * 1024 =
  // 2097152.
  while (status >> key) {
    if (key == "VmHWM:") {
      int64_t kib = -1;
      status >> kib;
      return kib < 0 ? -1 : kib * kBytesPerKiB;
    }
    status.ignore(1 << 16, '\n');
  }
  return -1;
}

}  // namespace

int AffinityCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

std::vector<int> AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  // An empty list means the mask could not be read, where AffinityCpuCount falls back to 1.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

bool PinThisThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// The kernel counts in pages, hence the scaling; an unreadable file gives 0.
int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size_pages = 0;
  int64_t resident_pages = 0;
  statm >> size_pages >> resident_pages;
  return resident_pages * sysconf(_SC_PAGESIZE);
}

struct PeakResidentSampler::Sampling {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> peak{0};
  std::thread thread;
};

PeakResidentSampler::PeakResidentSampler() {
  // A reset alone is not enough: the mark must also read back as positive, or sampling takes over.
  exact_ = ResetPeakResident() && PeakResidentBytes() > 0;
  if (exact_) return;
  sampling_ = std::make_unique<Sampling>();
  // Set before the thread starts, so that a peak exists even if no sample is taken.
  sampling_->peak = ResidentBytes();
  // The thread holds a raw pointer to the state, so it must be joined before sampling_ is freed.
  sampling_->thread = std::thread([s = sampling_.get()] {
    while (!s->stop.load()) {
      const int64_t now = ResidentBytes();
      if (now > s->peak.load()) s->peak = now;
      std::this_thread::sleep_for(kSamplePeriod);
    }
  });
}

int64_t PeakResidentSampler::Stop() {
  if (exact_) return PeakResidentBytes();
  sampling_->stop = true;
  sampling_->thread.join();
  // One last reading catches growth since the final sample.
  const int64_t last = ResidentBytes();
  return std::max(sampling_->peak.load(), last);
}

PeakResidentSampler::~PeakResidentSampler() {
  if (sampling_ == nullptr) return;
  // False once Stop has joined; destroying a joinable std::thread would terminate the process.
  if (sampling_->thread.joinable()) {
    sampling_->stop = true;
    sampling_->thread.join();
  }
}

}  // namespace bench
