// start_options.cpp: the exported functions that make and fill a
// var_options object.
#include <new>
#include <string>

#include "frame/start_options.h"
#include "journal/journal.h"
#include "var.h"

namespace {

// Fills a var_options object for callers in C: each setter checks its arguments, stores them and
// answers VAR_OK, or VAR_ERR_PARAM with the object unchanged. Text setters share one helper, which
// is told the field by a member pointer and refuses null and empty text; running out of memory is
// turned into the same code, so that bad_alloc does not cross the C interface. The caller owns the
// object from var_options_new to var_options_free.
int32_t SetText(var_options *options, std::string var_options::*field, const char *text) {
  if (options == nullptr || text == nullptr || text[0] == '\0') return VAR_ERR_PARAM;
  try {
    // The string takes its own copy, so the caller may reuse its buffer; an assignment that throws
    // leaves the old text.
    options->*field = text;
  } catch (const std::bad_alloc &) {
    return VAR_ERR_PARAM;
  }
  return VAR_OK;
}

}  // namespace

// Answers null when memory runs out.
var_options *var_options_new(void) { return new (std::nothrow) var_options; }

void var_options_free(var_options *options) { delete options; }

int32_t var_options_set_workdir(var_options *options, const char *directory) {
  return SetText(options, &var_options::workdir, directory);
}

int32_t var_options_set_endpoint(var_options *options, const char *endpoint) {
  return SetText(options, &var_options::endpoint, endpoint);
}

int32_t var_options_set_secret_key_file(var_options *options, const char *path) {
  return SetText(options, &var_options::secret_key_file, path);
}

int32_t var_options_set_client_keys_file(var_options *options, const char *path) {
  return SetText(options, &var_options::client_keys_file, path);
}

int32_t var_options_set_ipc_group(var_options *options, const char *group) {
  return SetText(options, &var_options::ipc_group, group);
}

int32_t var_options_set_allow_insecure(var_options *options, int32_t allow) {
  if (options == nullptr) return VAR_ERR_PARAM;
  options->allow_insecure = allow != 0;
  return VAR_OK;
}

int32_t var_options_set_write_missing_file(var_options *options, int32_t write) {
  if (options == nullptr) return VAR_ERR_PARAM;
  options->write_missing_file = write != 0;
  return VAR_OK;
}

int32_t var_options_set_durability(var_options *options, const char *durability) {
  Durability parsed;
  // Parsing serves only as a check here: the result is dropped and the text itself is stored.
  if (!ParseDurability(durability, &parsed)) return VAR_ERR_PARAM;
  return SetText(options, &var_options::durability, durability);
}

int32_t var_options_set_page(var_options *options, const char *address, int32_t flags) {
  constexpr int32_t kEveryFlag = VAR_PAGE_WRITE | VAR_PAGE_NETWORK | VAR_PAGE_WITH_KEYS;
  // A single unknown bit refuses the whole call, before the address is touched.
  if ((flags & ~kEveryFlag) != 0) return VAR_ERR_PARAM;
  const int32_t rc = SetText(options, &var_options::page_address, address);
  // Flags are stored only after their address was, so a refused address keeps the earlier pair
  // together.
  if (rc == VAR_OK) options->page_flags = flags;
  return rc;
}

int32_t var_options_set_page_limits(var_options *options, int32_t connections,
                                    int32_t deadline_ms) {
  constexpr int32_t kShortestDeadlineMs = 100, kLongestDeadlineMs = 3600000;
  // Both numbers are tested before either is stored. The deadline's ends are included: 100 ms is
  // accepted, 99 is not.
  if (options == nullptr || connections < 1 || connections > VAR_PAGE_CONNECTIONS_MOST ||
      deadline_ms < kShortestDeadlineMs || deadline_ms > kLongestDeadlineMs) {
    return VAR_ERR_PARAM;
  }
  options->page_connections = connections;
  options->page_deadline_ms = deadline_ms;
  return VAR_OK;
}

// Each call adds one name to those already there, up to VAR_PAGE_HOSTS_MOST; the size is tested
// before the new name goes in.
int32_t var_options_add_page_host(var_options *options, const char *name) {
  if (options == nullptr || name == nullptr || name[0] == '\0' ||
      options->page_hosts.size() >= VAR_PAGE_HOSTS_MOST) {
    return VAR_ERR_PARAM;
  }
  try {
    options->page_hosts.emplace_back(name);
  } catch (const std::bad_alloc &) {
    return VAR_ERR_PARAM;
  }
  return VAR_OK;
}

int32_t var_options_set_save_interval(var_options *options, int32_t period_ms,
                                      void (*report)(int32_t result, void *context),
                                      void *context) {
  // A period of 0 is accepted, a negative one is not.
  if (options == nullptr || period_ms < 0) return VAR_ERR_PARAM;
  options->save_interval_ms = period_ms;
  options->save_report = report;
  // Only the pointer is kept, so what it points to must live as long as report may be called with
  // it.
  options->save_context = context;
  return VAR_OK;
}
