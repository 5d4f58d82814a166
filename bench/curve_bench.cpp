// curve_bench.cpp: what the server's CURVE mechanism costs a request.
//
// A request and its reply each cross the wire as one sealed part besides
// the empty delimiter, so the cost per request is one Open and one Seal:
// BM_OpenAndSeal opens a part a client sealed and seals one back, for
// parts of 40 bytes (a small get or set) and of 4 KiB. BM_Seal alone shows
// the sending half, and BM_PlainCopy the same bytes copied in the clear,
// the baseline the sealing's cost stands beside. BM_Handshake is the
// server's share of a handshake, what a new connection costs it.
//
// The client's messages are sealed before the timing, in batches; run on
// one core (taskset -c N) and read the figures as ratios within one run.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zmtp/curve_server.h"
#include "zmtp/curve_test_client.h"

namespace {

using quillo::zmtp::CurveServer;
using quillo::zmtp::Mechanism;
using quillo::zmtp::curve_testing::CompleteHandshake;
using quillo::zmtp::curve_testing::CurveTestClient;
using quillo::zmtp::curve_testing::CurveTestKeys;
using quillo::zmtp::curve_testing::SplitFrames;
using quillo::zmtp::curve_testing::TestMetadata;

constexpr size_t kBatch = 4096;

const CurveTestKeys &TheKeys() {
  static const CurveTestKeys keys;
  return keys;
}

void BM_OpenAndSeal(benchmark::State &state) {
  const std::string part(static_cast<size_t>(state.range(0)), 'p');
  CurveTestClient client(TheKeys().client_secret, TheKeys().server_public);
  CurveServer server(*TheKeys().server, "ROUTER");
  if (!CompleteHandshake(client, server)) state.SkipWithError("handshake failed");
  std::vector<std::string> sealed(kBatch);
  size_t next = kBatch;
  std::string out;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      for (std::string &message : sealed) message = client.Message(0, part);
      next = 0;
      state.ResumeTiming();
    }
    std::string_view opened;
    bool more, command;
    if (!server.Open(0, sealed[next++], &opened, &more, &command)) {
      state.SkipWithError("a part did not open");
      break;
    }
    out.clear();
    server.Seal(false, opened, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenAndSeal)->Arg(40)->Arg(4096);

void BM_Seal(benchmark::State &state) {
  const std::string part(static_cast<size_t>(state.range(0)), 'p');
  CurveTestClient client(TheKeys().client_secret, TheKeys().server_public);
  CurveServer server(*TheKeys().server, "ROUTER");
  if (!CompleteHandshake(client, server)) state.SkipWithError("handshake failed");
  std::string out;
  for (auto _ : state) {
    out.clear();
    server.Seal(false, part, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Seal)->Arg(40)->Arg(4096);

void BM_PlainCopy(benchmark::State &state) {
  const std::string part(static_cast<size_t>(state.range(0)), 'p');
  std::string out;
  for (auto _ : state) {
    out.clear();
    quillo::zmtp::AppendFrame(0, part, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainCopy)->Arg(40)->Arg(4096);

void BM_Handshake(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    CurveTestClient client(TheKeys().client_secret, TheKeys().server_public);
    const std::string hello = client.Hello();
    CurveServer server(*TheKeys().server, "ROUTER");
    std::string out;
    state.ResumeTiming();
    if (server.OnCommand(hello, &out) != Mechanism::Step::kContinue) {
      state.SkipWithError("HELLO refused");
      break;
    }
    state.PauseTiming();
    if (!client.TakeWelcome(SplitFrames(out).at(0).body)) abort();
    const std::string initiate = client.Initiate(TestMetadata("DEALER"));
    out.clear();
    state.ResumeTiming();
    if (server.OnCommand(initiate, &out) != Mechanism::Step::kReady) {
      state.SkipWithError("INITIATE refused");
      break;
    }
  }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
