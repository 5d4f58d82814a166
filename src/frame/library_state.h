// library_state.h: the initialised flag, and the gate through which remote
// requests reach the registry.
//
// The host calls var_init and var_deinit while no call of its own runs, but
// remote requests arrive on the remote-call library's threads at any time.
// Each request enters the gate before it touches the registry and leaves it
// afterwards. While the library starts, from the moment the handlers are
// registered until the variable file has been read, a request waits at the
// gate, so that it never sees a registry the file has not filled yet.
// var_deinit clears the flag and then waits until every request that got in
// has left, so the registry is never destroyed under one.
#ifndef VAR_FRAME_LIBRARY_STATE_H_
#define VAR_FRAME_LIBRARY_STATE_H_

// True from the start of var_init to the start of var_deinit.
bool IsInitialised();
// Sets the flag for a start; true when it was clear. Requests wait at the
// gate until FinishStart().
bool MarkStarting();
// The start is complete: waiting requests go on.
void FinishStart();
// True when the flag was set and is now clear.
bool MarkDeinitialised();

// True when the library serves calls; the request must then LeaveRequest().
// Waits while the library starts.
bool EnterRequest();
void LeaveRequest();
// Waits until every request that entered has left. Called with the flag clear,
// so no new request gets in.
void DrainRequests();
// The number of requests waiting at the gate for the start to complete.
int RequestsWaitingForStart();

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
