// companions.h: the binding table of the libraries that libvar loads by name
// at start-up: configuration, log and remote calls, and the page when a host
// asks for it (var_options_set_page).
//
// Each library is optional. A missing library or function leaves its address
// null, and every user tests the address before each call, so that only the
// feature needing it is lost. The table is written only inside var_init and
// var_deinit, while no other call runs; in between it is read without a lock.
#ifndef VAR_FRAME_COMPANIONS_H_
#define VAR_FRAME_COMPANIONS_H_

#include "ardeno.h"
#include "halvex.h"
#include "lumbra.h"
#include "quillo.h"
#include "quillo_client.h"
#include "varpage.h"

struct ConfigLibrary {
  sys_library handle = SYS_NO_LIBRARY;
  decltype(&::get_sys_cfg) get_sys_cfg = nullptr;
  decltype(&::modify_sys_cfg) modify_sys_cfg = nullptr;
};

struct LogLibrary {
  sys_library handle = SYS_NO_LIBRARY;
  decltype(&::traces) traces = nullptr;
  decltype(&::traces_kept) traces_kept = nullptr;  // older builds lack it
  decltype(&::traces_many) traces_many = nullptr;  // and this one
};

// Stops serving and joins every thread of the remote-call library; newer
// builds of it offer this.
using QuilloStopFunction = int (*)(void);

struct RemoteLibrary {
  sys_library handle = SYS_NO_LIBRARY;
  decltype(&::proxy_regist_fun) proxy_regist_fun = nullptr;
  decltype(&::quillo_register) quillo_register = nullptr;  // registers with a kind; may be missing
  decltype(&::quillo_push_param) quillo_push_param = nullptr;
  decltype(&::quillo_pop_param) quillo_pop_param = nullptr;
  decltype(&::quillo_push_string) quillo_push_string = nullptr;
  decltype(&::quillo_pop_string) quillo_pop_string = nullptr;
  QuilloStopFunction quillo_stop = nullptr;
  decltype(&::quillo_publish) quillo_publish = nullptr;          // may be missing
  decltype(&::quillo_subscribers) quillo_subscribers = nullptr;  // may be missing
  decltype(&::quillo_set) quillo_set = nullptr;                  // may be missing
  // Answering later (both or neither); may be missing.
  decltype(&::quillo_defer) quillo_defer = nullptr;
  decltype(&::quillo_answer) quillo_answer = nullptr;
  // To name the endpoint and who holds it when serving fails; may be missing.
  decltype(&::quillo_default_endpoint) quillo_default_endpoint = nullptr;
  decltype(&::quillo_client_open) quillo_client_open = nullptr;
  decltype(&::quillo_client_ping) quillo_client_ping = nullptr;
  decltype(&::quillo_client_close) quillo_client_close = nullptr;
};

struct PageLibrary {
  sys_library handle = SYS_NO_LIBRARY;
  decltype(&::varpage_start) varpage_start = nullptr;
  decltype(&::varpage_stop) varpage_stop = nullptr;
};

struct Companions {
  ConfigLibrary config;
  LogLibrary log;
  RemoteLibrary remote;
  PageLibrary page;
};

extern Companions companions;

// Binding loads the library unless it is bound already and resolves each of
// its functions; unbinding frees it and nulls every address.
void BindConfigLibrary();
void BindLogLibrary();
void BindRemoteLibrary();
void UnbindConfigLibrary();
void UnbindLogLibrary();
void UnbindRemoteLibrary();
// Only a host that asks for the page loads its library.
void BindPageLibrary();
void UnbindPageLibrary();
// Stops the remote-call library, when it can be stopped, so that no request
// runs once it returns; the first step of shut-down.
void StopRemoteLibrary();

#endif  // VAR_FRAME_COMPANIONS_H_
