// access_policy_test.cpp: what each role may call, and which endpoints
// count as out of other machines' reach.
#include "access_policy.h"

#include <gtest/gtest.h>

namespace quillo {
namespace {

TEST(AccessPolicyTest, ReadersReadAndWritersDoEverything) {
  EXPECT_TRUE(MayCall(Role::kRead, ProcedureKind::kReads));
  EXPECT_FALSE(MayCall(Role::kRead, ProcedureKind::kWrites));
  EXPECT_TRUE(MayCall(Role::kWrite, ProcedureKind::kReads));
  EXPECT_TRUE(MayCall(Role::kWrite, ProcedureKind::kWrites));
}

TEST(AccessPolicyTest, RolesComeFromUserIdsOnlyWhenKeysAreRequired) {
  // A null user id is the normal case without keys, and it must not cost the peer its access.
  EXPECT_EQ(RoleFromUserId(false, nullptr), Role::kWrite);
  EXPECT_EQ(RoleFromUserId(true, "read"), Role::kRead);
  EXPECT_EQ(RoleFromUserId(true, "write"), Role::kWrite);
  EXPECT_EQ(RoleFromUserId(true, nullptr), std::nullopt);
  // The broker passes an empty text to the worker when a message has no user id, so empty must
  // give no role, just as null does.
  EXPECT_EQ(RoleFromUserId(true, ""), std::nullopt);
  // Names match by exact case.
  EXPECT_EQ(RoleFromUserId(true, "Write"), std::nullopt);
  // The authenticator writes the user id with RoleName and the server reads it with ParseRole, so
  // the two must stay inverse to each other.
  EXPECT_EQ(ParseRole(RoleName(Role::kRead)), Role::kRead);
  EXPECT_EQ(ParseRole(RoleName(Role::kWrite)), Role::kWrite);
}

TEST(AccessPolicyTest, OnlyIpcAndLoopbackAreLocal) {
  struct Case {
    const char *endpoint;
    bool local;
  };
  const Case cases[] = {
      {"ipc:///run/var/var.sock", true}, {"ipc://@abstract", true},
      {"tcp://127.0.0.1:7411", true},    {"tcp://127.8.9.10:7411", true},
      {"tcp://[::1]:7411", true},        {"tcp://[::ffff:127.0.0.1]:7411", true},
      {"tcp://lo:7411", true},           {"tcp://localhost:7411", true},
      {"tcp://127.0.0.1:*", true},       {"tcp://0.0.0.0:7411", false},
      {"tcp://*:7411", false},           {"tcp://[::]:7411", false},
      {"tcp://10.200.0.1:7411", false},  {"tcp://128.0.0.1:7411", false},
      {"tcp://eth0:7411", false},        {"tcp://[::ffff:10.0.0.1]:7411", false},
      {"tcp://[::1:7411", false},        {"inproc://x", false},
  };
  for (const Case &c : cases) EXPECT_EQ(IsLocalEndpoint(c.endpoint), c.local) << c.endpoint;
}

}  // namespace
}  // namespace quillo
