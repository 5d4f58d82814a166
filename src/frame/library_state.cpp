// library_state.cpp: the flag and the request gate.
//
// The state and the counter are sequentially consistent on purpose: a
// request raises the count and then reads the state, var_deinit clears the
// state and then reads the count, so at least one of the two sees the other
// and no request slips in unseen.
#include "frame/library_state.h"

#include <atomic>

namespace {

enum LibraryState { kDown, kStarting, kUp };

std::atomic<int> state{kDown};
std::atomic<int> requests_in_flight{0};
std::atomic<int> requests_waiting_for_start{0};

void Publish(int next) {
  state.store(next);
  state.notify_all();
}

}  // namespace

bool IsInitialised() { return state.load() != kDown; }

bool MarkStarting() {
  int expected = kDown;
  return state.compare_exchange_strong(expected, kStarting);
}

void FinishStart() { Publish(kUp); }

bool MarkDeinitialised() {
  if (state.load() == kDown) return false;
  Publish(kDown);
  return true;
}

bool EnterRequest() {
  requests_in_flight.fetch_add(1);
  int seen = state.load();
  if (seen == kStarting) {
    requests_waiting_for_start.fetch_add(1);
    for (; seen == kStarting; seen = state.load()) state.wait(kStarting);
    requests_waiting_for_start.fetch_sub(1);
  }
  if (seen == kUp) return true;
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

int RequestsWaitingForStart() { return requests_waiting_for_start.load(); }
