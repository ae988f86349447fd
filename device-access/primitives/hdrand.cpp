#include "device-access/primitives/hdrand.h"

#include <cstring>
#include <mutex>

#include "platform/core/byte_order.h"
#include "device-access/primitives/sha1.h"
#include "platform/core/clock.h"

namespace {

using platform::LoadLe32;
using platform::StoreLe;

std::mutex g_lock;
std::uint8_t g_pool[SHA1_DIGEST_SIZE];
std::uint32_t g_position;
Sha1Context g_hash;


// pool = SHA-1(data); the caller holds the lock.
void Rehash(const std::uint8_t* data, std::uint32_t length) {
  sha1_init(&g_hash);
  sha1_update(&g_hash, data, length);
  sha1_final(&g_hash);
  sha1_get_digest(&g_hash, g_pool);
}

}  // namespace

bool hdrand_init() {
  std::lock_guard lock(g_lock);
  SYSTEMTIME time;
  GetSystemTime(&time);
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);

  // The counter's 8 bytes, then the time's eight 16-bit fields, all little-endian.
  const WORD fields[8] = {time.wYear,   time.wMonth,  time.wDayOfWeek, time.wDay,
                          time.wHour,   time.wMinute, time.wSecond,    time.wMilliseconds};
  std::uint8_t seed[8 + sizeof fields];
  StoreLe(seed, std::uint64_t(counter.QuadPart), 8);
  for (int i = 0; i < 8; ++i) StoreLe(seed + 8 + 2 * i, fields[i], 2);
  Rehash(seed, sizeof seed);
  g_position = 0;
  return true;
}

std::int32_t hdrand_test() { return 1; }

std::uint32_t hdrand() {
  std::lock_guard lock(g_lock);
  const std::uint32_t i = g_position + 4 < SHA1_DIGEST_SIZE ? g_position : 0;
  g_position = i;
  const std::uint32_t result = LoadLe32(g_pool + i);

  // Bytes 2 to 17 of the pool and the position enter the next state.
  std::uint8_t next[16 + 4];
  std::memcpy(next, g_pool + 2, 16);
  StoreLe(next + 16, i, 4);
  Rehash(next, sizeof next);
  g_position = i + 4;
  return result;
}
