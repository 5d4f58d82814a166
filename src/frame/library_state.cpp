// library_state.cpp: the flag and the request gate.
//
// Both counters are sequentially consistent on purpose: a request raises the
// count and then reads the flag, var_deinit clears the flag and then reads the
// count, so at least one of the two sees the other and no request slips in
// unseen.
#include "frame/library_state.h"

#include <atomic>

namespace {

std::atomic<bool> initialised{false};
std::atomic<int> requests_in_flight{0};

}  // namespace

bool IsInitialised() { return initialised.load(); }

bool MarkInitialised() { return !initialised.exchange(true); }

bool MarkDeinitialised() { return initialised.exchange(false); }

bool EnterRequest() {
  requests_in_flight.fetch_add(1);
  if (initialised.load()) return true;
  LeaveRequest();
  return false;
}

void LeaveRequest() {
  if (requests_in_flight.fetch_sub(1) == 1) requests_in_flight.notify_all();
}

void DrainRequests() {
  for (int count = requests_in_flight.load(); count != 0; count = requests_in_flight.load())
    requests_in_flight.wait(count);
}
