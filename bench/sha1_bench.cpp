// SHA-1 over a short and a long message, this project's and OpenSSL's side by side.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdint>
#include <vector>

#include "device-access/primitives/sha1.h"

namespace {

// A fixed pattern, so both benchmarks hash identical bytes: 7, 138, then 269 cut to 13, and so on.
std::vector<std::uint8_t> Message(std::size_t n) {
  std::vector<std::uint8_t> m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = std::uint8_t(i * 131 + 7);
  return m;
}

void BM_Sha1(benchmark::State& state) {
  const auto msg = Message(std::size_t(state.range(0)));
  Sha1Context ctx;
  std::uint8_t digest[SHA1_DIGEST_SIZE];
  for (auto _ : state) {
    // The context is reused, so each pass must start it afresh after the previous sha1_final.
    sha1_init(&ctx);
    sha1_update(&ctx, msg.data(), std::uint32_t(msg.size()));
    sha1_final(&ctx);
    sha1_get_digest(&ctx, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

void BM_Sha1OpenSSL(benchmark::State& state) {
  const auto msg = Message(std::size_t(state.range(0)));
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA1(msg.data(), msg.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

}  // namespace

// At 64 bytes, padding adds a second block to the only full one, so fixed costs weigh heavily; at
// 64 KiB it is one block on top of 1024.
BENCHMARK(BM_Sha1)->Arg(64)->Arg(64 * 1024);
BENCHMARK(BM_Sha1OpenSSL)->Arg(64)->Arg(64 * 1024);
