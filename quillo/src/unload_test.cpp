// unload_test.cpp: unloading libquillo.so stops its server, as libvar's
// var_deinit does with dlclose, and loading it again serves afresh.
//
// The library is opened by path, as a host would; the test talks to it
// through the static client, which holds no server of its own.
#include <dlfcn.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quillo.h"
#include "quillo_client.h"
#include "test_endpoints.h"

namespace {

constexpr int kTimeoutMs = 20000;
// For calls that must fail: only how soon they fail depends on it.
constexpr int kShortTimeoutMs = 200;
constexpr auto kGuard = std::chrono::seconds(30);
constexpr int kClients = 4;

// The pops and pushes of the loaded library, found by name as libvar finds them.
using PopParam = decltype(&quillo_pop_param);
using PushParam = decltype(&quillo_push_param);
PopParam pop_param = nullptr;
PushParam push_param = nullptr;

int Add(void *ctx) {
  int32_t a = 0, b = 0;
  if (int rc = pop_param(ctx, &a, 4, &b, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0))
    return rc;
  const int32_t sum = a + b;
  return push_param(ctx, &sum, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
}

size_t ThreadCount() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

void *Load() { return dlopen(QUILLO_LIBRARY, RTLD_NOW | RTLD_LOCAL); }

int Register(void *library, const char *name, quillo_handler handler) {
  pop_param = reinterpret_cast<PopParam>(dlsym(library, "quillo_pop_param"));
  push_param = reinterpret_cast<PushParam>(dlsym(library, "quillo_push_param"));
  if (pop_param == nullptr || push_param == nullptr) return -1;
  auto regist =
      reinterpret_cast<int (*)(const char *, quillo_handler)>(dlsym(library, "proxy_regist_fun"));
  return regist != nullptr ? regist(name, handler) : -1;
}

int32_t Sum(quillo::Client &client, int32_t a, int32_t b) {
  quillo::Reply reply;
  int32_t sum = 0;
  if (client.Call(quillo::Request("add").Int(a).Int(b), &reply) != QUILLO_OK) return -1;
  if (reply.status() != QUILLO_OK || reply.NextInt(&sum) != QUILLO_OK) return -1;
  return sum;
}

// dlclose on a thread of its own, so that a hang is reported, not waited out.
void UnloadWithinGuard(void *library) {
  auto closing = std::async(std::launch::async, [library] { return dlclose(library); });
  if (closing.wait_for(kGuard) != std::future_status::ready) {
    ADD_FAILURE() << "dlclose did not return";
    std::_Exit(EXIT_FAILURE);
  }
  EXPECT_EQ(closing.get(), 0);
}

TEST(UnloadTest, StopsEveryThreadWhileClientsAreConnectedAndLoadsAfresh) {
  TempDir dir;
  const std::string endpoint = "ipc://" + dir.path() + "/unload.sock";
  setenv("QUILLO_ENDPOINT", endpoint.c_str(), 1);
  setenv("QUILLO_WORKERS", "3", 1);
  // A sanitizer starts a helper thread of its own with the first thread made.
  std::thread([] {}).join();
  const size_t threads_before = ThreadCount();

  void *library = Load();
  ASSERT_NE(library, nullptr) << dlerror();
  ASSERT_EQ(Register(library, "add", Add), QUILLO_OK);
  std::vector<std::unique_ptr<quillo::Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<quillo::Client>());
    ASSERT_EQ(clients.back()->Open(endpoint.c_str(), kTimeoutMs), QUILLO_OK);
    ASSERT_EQ(Sum(*clients.back(), i, 1), i + 1);
  }

  UnloadWithinGuard(library);
  EXPECT_EQ(dlopen(QUILLO_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed loaded";
  quillo::Client late;
  ASSERT_EQ(late.Open(endpoint.c_str(), kShortTimeoutMs), QUILLO_OK);
  EXPECT_EQ(Sum(late, 1, 1), -1);

  // The connected clients reach the new server as soon as it listens.
  library = Load();
  ASSERT_NE(library, nullptr) << dlerror();
  ASSERT_EQ(Register(library, "add", Add), QUILLO_OK);
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(Sum(*clients[static_cast<size_t>(i)], i, 2), i + 2);
  clients.clear();
  late = quillo::Client();
  UnloadWithinGuard(library);
  EXPECT_EQ(ThreadCount(), threads_before);
}

}  // namespace
