// varpage.cpp: the page library's two functions (varpage.h) over HttpPage.
//
// The one page is owned here, between varpage_start and varpage_stop, which
// libvar calls from var_start and var_deinit only, never at once.
#include "varpage.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "http_address.h"
#include "http_page.h"

namespace {

// Non-null exactly while a started page is owned here. No lock guards it, so start and stop must
// not overlap.
std::unique_ptr<varpage::HttpPage> served;

// Hands back the code it is given, so a caller can report and return in one statement. A null
// buffer or a size below 1 drops the text but keeps the code.
int32_t Refuse(int32_t code, const std::string &why, char *problem, int32_t problem_size) {
  if (problem != nullptr && problem_size > 0) {
    // Leaves room for the terminator: a size of 8 keeps at most 7 bytes of text, a size of 1 none.
    // The check above keeps the subtraction from wrapping.
    const size_t length = std::min(why.size(), static_cast<size_t>(problem_size) - 1);
    std::memcpy(problem, why.data(), length);
    problem[length] = '\0';
  }
  return code;
}

// Copies the host names, so the caller's array need not outlive the call. Each of the first
// host_count entries must be a terminated string; a count of 0 or less reads none.
varpage::PageAccess AccessOf(const varpage_settings &settings) {
  varpage::PageAccess access;
  access.limits.connections = settings.connections;
  access.limits.request_deadline = std::chrono::milliseconds(settings.deadline_ms);
  for (int32_t i = 0; i < settings.host_count; ++i)
    access.allowed_hosts.emplace_back(settings.hosts[i]);
  return access;
}

int32_t Start(const varpage_settings &settings, char *problem, int32_t problem_size) {
  if (served != nullptr)
    return Refuse(VARPAGE_CANNOT_SERVE, "a page is served already", problem, problem_size);
  varpage::HttpAddress address;
  const std::string text = settings.address != nullptr ? settings.address : "";
  // The first problem found stays in wrong and skips the later checks, so the host is looked at
  // only once the address has parsed.
  std::string wrong = varpage::ParseHttpAddress(text, &address);
  if (wrong.empty() && !settings.network && !varpage::IsLoopbackHost(address.host)) {
    wrong = text +
            " is not a loopback address; the page has no access control, so serving it "
            "to the network needs VAR_PAGE_NETWORK";
  }
  if (wrong.empty() && (settings.connections < 1 || settings.deadline_ms < 1))
    wrong = "the page's connections and deadline must be positive";
  if (!wrong.empty())
    return Refuse(VARPAGE_BAD_SETTINGS, "the page: " + wrong, problem, problem_size);
  // The page stays local until it has started; a failure destroys it and leaves served null, so a
  // later start can try again.
  auto page = std::make_unique<varpage::HttpPage>(settings.writable != 0, AccessOf(settings));
  const std::string refused = page->Start(address);
  if (!refused.empty())
    return Refuse(VARPAGE_CANNOT_SERVE, "the page: " + refused, problem, problem_size);
  served = std::move(page);
  return served->port();
}

}  // namespace

extern "C" {

int32_t varpage_start(const varpage_settings *settings, char *problem, int32_t problem_size) {
  if (settings == nullptr)
    return Refuse(VARPAGE_BAD_SETTINGS, "the page: no settings", problem, problem_size);
  // A C caller cannot handle a C++ exception, so one thrown while starting, such as
  // std::bad_alloc, becomes a code and a text.
  try {
    return Start(*settings, problem, problem_size);
  } catch (const std::exception &error) {
    return Refuse(VARPAGE_CANNOT_SERVE, std::string("the page: ") + error.what(), problem,
                  problem_size);
  }
}

// Destroying the page stops it, and leaves served null so that a new page may start.
void varpage_stop(void) { served.reset(); }

}  // extern "C"
