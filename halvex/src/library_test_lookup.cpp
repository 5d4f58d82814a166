/*
 * library_test_lookup.cpp: a program for the look-up tests. It loads
 * halvexprobe.dll as a host would and exits with the loaded copy's answer,
 * or with 0 when no copy was found, so that a test can run it with other
 * privileges than its own and see which copy it got.
 */
#include <unistd.h>

#include "halvex.h"

namespace {

constexpr int kNotFound = 0;
constexpr int kNoAnswer = 100;
using ProbeFunction = int (*)();

}  // namespace

int main() {
  const sys_library library = sys_LoadLibrary("halvexprobe.dll");
  if (library == SYS_NO_LIBRARY) _exit(kNotFound);
  auto probe = reinterpret_cast<ProbeFunction>(sys_GetProcAddress(library, "halvex_probe_answer"));
  // _exit: a leak check at exit cannot run in a setuid process.
  _exit(probe == nullptr ? kNoAnswer : probe());
}
