// thread_token.h: a number that tells the calling thread from every other
// thread alive, read in one instruction.
#ifndef VAR_PLATFORM_THREAD_TOKEN_H_
#define VAR_PLATFORM_THREAD_TOKEN_H_

#include <cstdint>

// The thread pointer: each thread's own, never zero, and far above any
// small constant a caller may keep beside tokens. A thread that ended may
// leave its token to a later one.
inline uintptr_t ThreadToken() { return reinterpret_cast<uintptr_t>(__builtin_thread_pointer()); }

#endif  // VAR_PLATFORM_THREAD_TOKEN_H_
