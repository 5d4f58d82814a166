// memory_prefault.h: bringing memory that is about to be filled into use
// on a thread of its own.
//
// A start-up that reads 10^6 records fills some 250 MB of cells and index
// entries, and the kernel's first touch of each 4 KiB page (allocating,
// zeroing and charging it, on a virtual machine with a trip to the host)
// costs more than reading the whole file: about 120 ms in all. A
// MemoryPrefault asks the kernel to bring the reserved room into use
// (MADV_POPULATE_WRITE), in the order it will be filled, on another core
// while the filling thread works. It stays at most a bounded distance ahead
// of the filler, so that room reserved for records that turn out to be
// duplicates costs little. Populating changes no byte, so the filler needs
// no lock against it. Where the kernel lacks the call, or the process may
// run on one core only, no thread is started and the filler touches each
// page itself, as it would anyway.
#ifndef VAR_PLATFORM_MEMORY_PREFAULT_H_
#define VAR_PLATFORM_MEMORY_PREFAULT_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

class MemoryPrefault {
 public:
  // Bytes that hold `items` items side by side (a cell, an index entry),
  // filled from the first on.
  struct Range {
    void *begin;
    size_t size;
  };

  // Starts bringing the ranges into use, each up to the same item.
  MemoryPrefault(size_t items, std::vector<Range> ranges);
  // Stops, and waits for the thread.
  ~MemoryPrefault();
  MemoryPrefault(const MemoryPrefault &) = delete;
  MemoryPrefault &operator=(const MemoryPrefault &) = delete;

  // The filler has filled the first `items` items of every range.
  void Filled(size_t items) { filled_.store(items, std::memory_order_relaxed); }

 private:
  // How far ahead of the filler the thread may go, and how much it
  // populates at a time, in bytes over all ranges.
  static constexpr size_t kLeadBytes = 32 << 20;
  static constexpr size_t kStepBytes = 1 << 20;

  void Run();
  // Populates items [from, to) of every range; false when the kernel
  // refused.
  bool Populate(size_t from, size_t to) const;

  const size_t items_;
  const std::vector<Range> ranges_;
  size_t lead_items_ = 0;
  size_t step_items_ = 0;
  std::atomic<size_t> filled_{0};
  std::mutex mutex_;
  std::condition_variable stopping_;
  bool stop_ = false;  // guarded by mutex_
  std::thread thread_;
};

#endif  // VAR_PLATFORM_MEMORY_PREFAULT_H_
