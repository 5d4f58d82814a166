// prefetch.h: asking for a cache line before it is needed.
//
// A line another core has read must be taken back before this core can
// store to it, and a locked instruction after the store waits for that.
// Asking for the line to write a little ahead lets the two overlap with
// other work. Both calls are hints: they never fault and change nothing a
// program can see.
#ifndef VAR_PLATFORM_PREFETCH_H_
#define VAR_PLATFORM_PREFETCH_H_

inline void PrefetchForRead(const void *address) { __builtin_prefetch(address, 0, 3); }

// The compiler's write hint falls back to a plain prefetch on x86-64 unless
// the whole build targets processors that have PREFETCHW; processors
// without it take the instruction as a no-op.
inline void PrefetchForWrite(const void *address) {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char *>(address)));
#else
  __builtin_prefetch(address, 1, 3);
#endif
}

#endif  // VAR_PLATFORM_PREFETCH_H_
