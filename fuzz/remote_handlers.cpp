// remote_handlers.cpp: fuzzes the remote procedures with any sequence of
// request items, through the scripted remote-call library of the tests.
//
// libvar registers its handlers with the scripted library at var_init; an
// input is a series of calls, each a procedure (chosen among the registered
// ones by a byte) and its request items. An item is a kind byte (even: a
// param, odd: a string; 0xff ends the call), a little-endian two-byte
// length and that many bytes. The handlers
// must answer every such request without reading or writing out of bounds.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "halvex.h"
#include "testing/doubles/scripted_remote.h"
#include "var.h"

namespace {

constexpr size_t kMostItemsPerCall = 8;
constexpr uint8_t kEndOfCall = 0xff;

struct Script {
  script_reset_fn reset;
  script_param_fn param;
  script_string_fn string;
  script_call_fn call;
  script_count_fn registered_count;
  script_name_fn registered_name;
};

template <typename Function>
Function Resolve(sys_library library, const char *name) {
  void *address = sys_GetProcAddress(library, name);
  if (address == nullptr) abort();
  return reinterpret_cast<Function>(address);
}

// Starts libvar once, with the scripted transport and no other companion,
// in a scratch working directory.
const Script &StartOnce() {
  static Script script;
  static bool started = false;
  if (started) return script;
  char pattern[] = "/tmp/var-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) abort();
  setenv("HALVEX_LIBRARY_PATH", REMOTE_DOUBLE_DIR, 1);
  // Held for the whole run, so that the double's state outlives var_deinit.
  const sys_library library = sys_LoadLibrary(REMOTE_DOUBLE_DIR "/libquillo.so");
  if (library == SYS_NO_LIBRARY) abort();
  script.reset = Resolve<script_reset_fn>(library, "script_reset");
  script.param = Resolve<script_param_fn>(library, "script_param");
  script.string = Resolve<script_string_fn>(library, "script_string");
  script.call = Resolve<script_call_fn>(library, "script_call");
  script.registered_count = Resolve<script_count_fn>(library, "script_registered_count");
  script.registered_name = Resolve<script_name_fn>(library, "script_registered_name");
  var_init();
  if (script.registered_count() == 0) abort();
  started = true;
  return script;
}

class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return next_ >= size_; }
  uint8_t Byte() { return empty() ? kEndOfCall : data_[next_++]; }
  std::string Bytes(size_t count) {
    const size_t taken = count < size_ - next_ ? count : size_ - next_;
    std::string bytes(reinterpret_cast<const char *>(data_ + next_), taken);
    next_ += taken;
    return bytes;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const Script &script = StartOnce();
  const int procedures = script.registered_count();
  Input input(data, size);
  while (!input.empty()) {
    const char *procedure = script.registered_name(input.Byte() % procedures);
    script.reset();
    for (size_t item = 0; item < kMostItemsPerCall; ++item) {
      const uint8_t kind = input.Byte();
      if (kind == kEndOfCall) break;
      const size_t length = input.Byte() | static_cast<size_t>(input.Byte()) << 8;
      const std::string bytes = input.Bytes(length);
      if (kind % 2 == 0) {
        script.param(bytes.data(), static_cast<int>(bytes.size()));
      } else {
        script.string(bytes.c_str());  // up to its first NUL, as a peer's text
      }
    }
    script.call(procedure);
  }
  return 0;
}
