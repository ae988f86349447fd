#pragma once
// A scripted fake device interface for tests. A test queues the answers, one per call in
// order (canned bytes and HRESULT, a reply computed from the request, or "forward to the
// backing device"), and reads back every call the device saw and what it answered.
//
// Calls with nothing queued go to the backing device when one is set, else they fail with
// E_UNEXPECTED. The device never writes past the caller's output buffer. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "platform/devices/IDeviceIoControl.h"

namespace test_support {

// One call as the device saw it, and its answer.
struct Exchange {
  std::uint32_t controlCode = 0;
  std::vector<std::uint8_t> input;
  std::uint32_t outputSize = 0;
  HRESULT result = S_OK;
  std::vector<std::uint8_t> output;  // the caller's whole output buffer after the call
};

// A canned answer: bytes written to the output buffer from offset 0 (cut to its size), the
// HRESULT, and the count of bytes returned (by default the number of bytes written).
struct Reply {
  std::vector<std::uint8_t> bytes;
  HRESULT result = S_OK;
  std::optional<std::uint32_t> bytesReturned;
};

class ScriptedDevice final
    : public rt::implements<ScriptedDevice, rt::devices::IDeviceIoControl> {
 public:
  // Computes the answer from the request (its input and output size are filled in).
  using Responder = std::function<Reply(const Exchange& request)>;

  // Queue the answer to the next call not yet answered.
  void Push(Reply reply);
  void Push(Responder responder);
  void PushFailure(HRESULT hr) { Push(Reply{{}, hr, std::nullopt}); }
  // The next call goes to the backing device.
  void PushForward();
  void SetBacking(rt::com_ptr<rt::devices::IDeviceIoControl> backing);

  std::vector<Exchange> Exchanges() const;
  std::size_t Calls() const;
  // Answers queued and not yet used.
  std::size_t Pending() const;

  HRESULT DeviceIoControlSync(std::uint32_t controlCode, const std::uint8_t* input,
                              std::uint32_t inputSize, std::uint8_t* output,
                              std::uint32_t outputSize, std::uint32_t* bytesReturned) override;

 private:
  struct Forward {};
  using Step = std::variant<Reply, Responder, Forward>;

  mutable std::mutex lock_;
  std::vector<Step> script_;
  std::size_t next_ = 0;
  std::vector<Exchange> exchanges_;
  rt::com_ptr<rt::devices::IDeviceIoControl> backing_;
};

// Little-endian helpers for building and reading wire bytes in tests.
inline void PutLe32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  if (v.size() < at + 4) v.resize(at + 4);
  for (std::size_t i = 0; i < 4; ++i) v[at + i] = std::uint8_t(x >> (8 * i));
}
inline std::uint32_t GetLe32(const std::vector<std::uint8_t>& v, std::size_t at) {
  return std::uint32_t(v.at(at)) | std::uint32_t(v.at(at + 1)) << 8 |
         std::uint32_t(v.at(at + 2)) << 16 | std::uint32_t(v.at(at + 3)) << 24;
}

}  // namespace test_support
