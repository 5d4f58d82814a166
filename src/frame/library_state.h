// library_state.h: the initialised flag, and the gate through which remote
// requests reach the registry.
//
// The host calls var_init and var_deinit while no call of its own runs, but
// remote requests arrive on the remote-call library's threads at any time.
// Each request enters the gate before it touches the registry and leaves it
// afterwards; var_deinit clears the flag and then waits until every request
// that got in has left, so the registry is never destroyed under one.
#ifndef VAR_FRAME_LIBRARY_STATE_H_
#define VAR_FRAME_LIBRARY_STATE_H_

bool IsInitialised();
// True when the flag was clear and is now set.
bool MarkInitialised();
// True when the flag was set and is now clear.
bool MarkDeinitialised();

// True when the library serves calls; the request must then LeaveRequest().
bool EnterRequest();
void LeaveRequest();
// Waits until every request that entered has left. Called with the flag clear,
// so no new request gets in.
void DrainRequests();

// Holds the gate for one remote request.
class RequestScope {
 public:
  RequestScope() : entered_(EnterRequest()) {}
  ~RequestScope() {
    if (entered_) LeaveRequest();
  }
  RequestScope(const RequestScope &) = delete;
  RequestScope &operator=(const RequestScope &) = delete;

  bool entered() const { return entered_; }

 private:
  bool entered_;
};

#endif  // VAR_FRAME_LIBRARY_STATE_H_
