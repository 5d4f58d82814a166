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
#include "zmtp/poly1305.h"
#include "zmtp/salsa20_blocks.h"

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

// The parts of a box: a batch of 16 Salsa20 blocks by each path this CPU
// runs (portable, AVX2, AVX-512), and the Poly1305 tag of a short part,
// ours against libsodium's.
void BM_Salsa20Blocks(benchmark::State &state) {
  const auto path = static_cast<quillo::zmtp::Salsa20Path>(state.range(0));
  if (!quillo::zmtp::Salsa20PathRuns(path)) {
    state.SkipWithError("this CPU does not run the path");
    return;
  }
  unsigned char key[32] = {1, 2, 3};
  uint64_t nonces[8] = {2, 3, 4, 5, 6, 7, 8, 9};
  unsigned char out[16 * 64];
  for (auto _ : state) {
    quillo::zmtp::MakeSalsa20Blocks(path, key, nonces, 8, 2, out);
    benchmark::DoNotOptimize(out);
    ++nonces[0];
  }
  state.SetItemsProcessed(16 * state.iterations());
}
BENCHMARK(BM_Salsa20Blocks)->DenseRange(0, 2);

void BM_Poly1305(benchmark::State &state) {
  const bool ours = state.range(0) == 0;
  unsigned char key[32] = {9, 8, 7};
  const std::string text(static_cast<size_t>(state.range(1)), 't');
  const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
  unsigned char tag[16];
  for (auto _ : state) {
    if (ours) {
      quillo::zmtp::Poly1305(key, bytes, text.size(), tag);
    } else {
      crypto_onetimeauth_poly1305(tag, bytes, text.size(), key);
    }
    benchmark::DoNotOptimize(tag);
    ++key[0];
  }
}
BENCHMARK(BM_Poly1305)->ArgsProduct({{0, 1}, {1, 41, 200}});

}  // namespace

BENCHMARK_MAIN();
