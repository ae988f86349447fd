#pragma once
// The process-wide random pool: a SHA-1 hash chain seeded from the performance counter and the
// system time. Each draw returns one little-endian word of the 20-byte state, at byte 0, 4, 8
// or 12 in turn, and then re-hashes the state. Seeding and draws are serialised by one lock, so
// any thread may call them.
#include <cstdint>

// Seeds the pool; always true.
bool hdrand_init();
// The generator's self-test: 1 (passed), seeded or not.
std::int32_t hdrand_test();
// The next word of the pool.
std::uint32_t hdrand();
