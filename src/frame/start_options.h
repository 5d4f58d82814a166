// start_options.h: what a host sets on a var_options object (var.h), as the
// library keeps it.
//
// An option that is not set is empty, false or zero, and leaves that part of
// the start as var_init has it. A new option is a field here, a setter in
// api/start_options.cpp declared in var.h after the others, and its use in
// Library::StartParts (library.cpp).
#ifndef VAR_FRAME_START_OPTIONS_H_
#define VAR_FRAME_START_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "frame/periodic_save.h"
#include "var.h"

struct var_options {
  std::string workdir;
  // The transport's settings, each handed to the remote-call library under
  // the name of its environment variable.
  std::string endpoint;
  std::string secret_key_file;
  std::string client_keys_file;
  std::string ipc_group;
  bool allow_insecure = false;
  int32_t save_interval_ms = 0;
  SaveReport save_report = nullptr;
  void *save_context = nullptr;
  bool write_missing_file = false;
  // "always", "second" or "off"; empty: as the configuration says.
  std::string durability;
  // var_start takes the data directory's lock, and fails when the
  // remote-call library cannot serve; var_init does neither.
  bool lock_directory = false;
  bool require_serving = false;
  // The page (var_options_set_page): served when page_address is set.
  std::string page_address;
  int32_t page_flags = 0;
  int32_t page_connections = VAR_PAGE_CONNECTIONS_DEFAULT;
  int32_t page_deadline_ms = VAR_PAGE_DEADLINE_MS_DEFAULT;
  std::vector<std::string> page_hosts;
};

#endif  // VAR_FRAME_START_OPTIONS_H_
