// process_barrier.h: a memory barrier run on every thread of the process at
// once, so that a thread on a hot path may do without one.
//
// Two threads that each store one flag and then load the other's need a
// full barrier between the two on both sides, or both may miss the other's
// store. When one side runs rarely, it can pay for both: ProcessBarrier()
// returns only once every other thread of the process has passed a full
// barrier (the kernel interrupts those running and counts a switch as one
// for the rest), so the hot side needs only to keep its store and its load
// in program order, which a compiler barrier does (HotSideBarrier).
#ifndef VAR_PLATFORM_PROCESS_BARRIER_H_
#define VAR_PLATFORM_PROCESS_BARRIER_H_

#include <atomic>

// Whether the kernel offers the barrier to this process; registers the
// process for it on the first call. Without it, callers keep a barrier on
// the hot side.
bool ProcessBarrierAvailable();
// Runs the barrier on every thread; only after ProcessBarrierAvailable()
// answered true.
void ProcessBarrier();

// The hot side's part: keeps the compiler from moving memory accesses
// across it, and costs no instruction.
inline void HotSideBarrier() { std::atomic_signal_fence(std::memory_order_seq_cst); }

#endif  // VAR_PLATFORM_PROCESS_BARRIER_H_
