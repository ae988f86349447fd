/*
 * Plays back a queue of steps as device answers and logs each call with its outcome. A call takes
 * its step and the backing pointer under the lock, answers with the lock released, then locks
 * again to log the exchange. One mutex guards the script, its read position, the log and the
 * backing pointer.
 */
#include "tests/support/scripted_device.h"

#include <algorithm>

namespace test_support {

void ScriptedDevice::Push(Reply reply) {
  std::lock_guard guard(lock_);
  script_.emplace_back(std::move(reply));
}

void ScriptedDevice::Push(Responder responder) {
  std::lock_guard guard(lock_);
  script_.emplace_back(std::move(responder));
}

void ScriptedDevice::PushForward() {
  std::lock_guard guard(lock_);
  script_.emplace_back(Forward{});
}

void ScriptedDevice::SetBacking(rt::com_ptr<rt::devices::IDeviceIoControl> backing) {
  std::lock_guard guard(lock_);
  backing_ = std::move(backing);
}

std::vector<Exchange> ScriptedDevice::Exchanges() const {
  std::lock_guard guard(lock_);
  return exchanges_;
}

std::size_t ScriptedDevice::Calls() const {
  std::lock_guard guard(lock_);
  return exchanges_.size();
}

std::size_t ScriptedDevice::Pending() const {
  std::lock_guard guard(lock_);
  return script_.size() - next_;
}

HRESULT ScriptedDevice::DeviceIoControlSync(std::uint32_t controlCode, const std::uint8_t* input,
                                            std::uint32_t inputSize, std::uint8_t* output,
                                            std::uint32_t outputSize,
                                            std::uint32_t* bytesReturned) {
  Exchange exchange;
  exchange.controlCode = controlCode;
  if (input && inputSize) exchange.input.assign(input, input + inputSize);
  exchange.outputSize = output ? outputSize : 0;

  std::optional<Step> step;
  rt::com_ptr<rt::devices::IDeviceIoControl> backing;
  {
    std::lock_guard guard(lock_);
    // Copied out because a Push during the call may reallocate the script; used steps stay in
    // place and only next_ advances.
    if (next_ < script_.size()) step = script_[next_++];
    backing = backing_;
  }
  if (!step && backing) step = Forward{};

  if (!step) {
    exchange.result = E_UNEXPECTED;
  } else if (std::holds_alternative<Forward>(*step)) {
    exchange.result = backing ? backing->DeviceIoControlSync(controlCode, input, inputSize, output,
                                                             outputSize, bytesReturned)
                              : E_UNEXPECTED;
  } else {
    // The lock is free here, so a responder may itself call Push or Pending on this device.
    Reply reply = std::holds_alternative<Reply>(*step) ? std::get<Reply>(*step)
                                                       : std::get<Responder>(*step)(exchange);
    // An 8-byte reply into a 4-byte buffer writes 4 and, unless the reply sets its own count,
    // reports 4; a null output gets nothing.
    const std::size_t n = output ? std::min<std::size_t>(reply.bytes.size(), outputSize) : 0;
    std::copy_n(reply.bytes.begin(), n, output);
    if (bytesReturned) *bytesReturned = reply.bytesReturned.value_or(std::uint32_t(n));
    exchange.result = reply.result;
  }
  if (output && outputSize) exchange.output.assign(output, output + outputSize);

  // Logged on completion, so concurrent calls appear in the order they finish, not the order they
  // took their steps.
  std::lock_guard guard(lock_);
  exchanges_.push_back(std::move(exchange));
  return exchanges_.back().result;
}

}  // namespace test_support
