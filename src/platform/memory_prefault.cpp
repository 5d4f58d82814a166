// memory_prefault.cpp: the populating thread.
#include "platform/memory_prefault.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels answer EINVAL
#endif

namespace {

// While the thread is as far ahead as it may go, it looks again this
// often: the filler needs several milliseconds to catch up with a lead.
constexpr auto kWaitAhead = std::chrono::milliseconds(1);
// The lowest priority a thread may give itself.
constexpr int kNiceness = 19;

bool MayUseTwoCores() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= 2;
}

}  // namespace

MemoryPrefault::MemoryPrefault(size_t items, std::vector<Range> ranges)
    : items_(items), ranges_(std::move(ranges)) {
  size_t item_bytes = 0;
  for (const Range &range : ranges_) item_bytes += items_ > 0 ? range.size / items_ : 0;
  if (item_bytes == 0 || !MayUseTwoCores()) return;
  lead_items_ = std::max<size_t>(1, kLeadBytes / item_bytes);
  step_items_ = std::max<size_t>(1, kStepBytes / item_bytes);
  try {
    thread_ = std::thread(&MemoryPrefault::Run, this);
  } catch (const std::system_error &) {
    // No thread to be had: the filler brings each page into use itself.
  }
}

MemoryPrefault::~MemoryPrefault() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
  }
  stopping_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// The thread yields to every other thread of the process (the log's writer
// above all, which shares the second core with it): what it has not brought
// in when the filler gets there, the filler brings in itself, and the thread
// goes on from where the filler is.
void MemoryPrefault::Run() {
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kNiceness);
  size_t populated = 0;
  std::unique_lock<std::mutex> hold(mutex_);
  while (!stop_ && populated < items_) {
    const size_t filled = filled_.load(std::memory_order_relaxed);
    populated = std::max(populated, std::min(filled, items_));
    const size_t ahead = std::min(items_, filled + lead_items_);
    if (populated >= ahead) {
      stopping_.wait_for(hold, kWaitAhead);
      continue;
    }
    const size_t to = std::min(ahead, populated + step_items_);
    hold.unlock();
    const bool populating = Populate(populated, to);
    hold.lock();
    if (!populating) return;
    populated = to;
  }
}

// Whole pages that hold a byte of the items: each is mapped, as the range
// owns a byte of it.
bool MemoryPrefault::Populate(size_t from, size_t to) const {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (const Range &range : ranges_) {
    const size_t item_size = range.size / items_;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(range.begin) + from * item_size;
    const uintptr_t end = reinterpret_cast<uintptr_t>(range.begin) + to * item_size;
    const uintptr_t first = begin & ~(page - 1);
    const uintptr_t last = (end + page - 1) & ~(page - 1);
    if (last > first &&
        madvise(reinterpret_cast<void *>(first), last - first, MADV_POPULATE_WRITE) != 0)
      return false;
  }
  return true;
}
