// process_barrier.cpp: the barrier through Linux's membarrier(2), in its
// private expedited form, which needs the process registered once.
#include "platform/process_barrier.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

long Membarrier(int command) { return syscall(SYS_membarrier, command, 0, 0); }

bool Register() {
  const long offered = Membarrier(MEMBARRIER_CMD_QUERY);
  if (offered < 0 || (offered & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
  return Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

}  // namespace

bool ProcessBarrierAvailable() {
  static const bool available = Register();
  return available;
}

void ProcessBarrier() { Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED); }
