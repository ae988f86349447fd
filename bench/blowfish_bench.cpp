// Blowfish: one block and one key schedule, ours beside OpenSSL's.
#include "device-access/primitives/blowfish.h"

#include <benchmark/benchmark.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>

#include <cstdint>

namespace {

// All four benchmarks use this 128-bit key, so both libraries expand the same input.
constexpr std::uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x09, 0x1B, 0x2D, 0x3F,
                                   0x70, 0x61, 0x52, 0x43, 0x34, 0x25, 0x16, 0x07};

// The key schedule runs once before the loop, so block encryption alone is timed. Each output is
// the next input, which chains the iterations.
void BM_BlowfishEncipher(benchmark::State& state) {
  BlowfishContext context;
  BlowfishInitialize(&context, kKey, sizeof kKey);
  std::uint32_t left = 0x01234567;
  std::uint32_t right = 0x89ABCDEF;
  for (auto _ : state) {
    BlowfishEncipher(&context, &left, &right);
    benchmark::DoNotOptimize(left);
    benchmark::DoNotOptimize(right);
  }
  // A block is two 32-bit halves, 8 bytes, which lets the report show a throughput.
  state.SetBytesProcessed(state.iterations() * 8);
}
BENCHMARK(BM_BlowfishEncipher);

void BM_OpenSslBfEncrypt(benchmark::State& state) {
  BF_KEY key;
  BF_set_key(&key, sizeof kKey, kKey);
  // Starts from the same two words as the benchmark above; BF_encrypt also replaces them in place.
  BF_LONG block[2] = {0x01234567, 0x89ABCDEF};
  for (auto _ : state) {
    BF_encrypt(block, &key);
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(state.iterations() * 8);
}
BENCHMARK(BM_OpenSslBfEncrypt);

// Here the schedule itself is timed, rebuilding the same context in each iteration.
void BM_BlowfishInitialize(benchmark::State& state) {
  BlowfishContext context;
  for (auto _ : state) {
    BlowfishInitialize(&context, kKey, sizeof kKey);
    benchmark::DoNotOptimize(context);
  }
}
BENCHMARK(BM_BlowfishInitialize);

void BM_OpenSslBfSetKey(benchmark::State& state) {
  BF_KEY key;
  for (auto _ : state) {
    // OpenSSL takes the length before the key, the reverse of BlowfishInitialize.
    BF_set_key(&key, sizeof kKey, kKey);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_OpenSslBfSetKey);

}  // namespace
