/*
 * Publishes a simulated driver and, given a seed, runs a thread that disturbs it at random. The
 * thread picks a fault, switches it on, waits a few milliseconds, switches it off and waits again.
 * Its waits end early when standard input ends or when the destructor writes to the stop pipe. The
 * driver and its publication belong to the base class, so the thread has to be joined before they
 * are destroyed.
 */
#include "app-service/SimulatedDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <thread>

#include "device-access/protocol/SystemInterfaceDevice.h"
#include "platform/core/hresult.h"
#include "simulator/SysifDriver.h"

namespace GranitorSDK::Service::EntryApp {

namespace {

class Published : public SimulatedDevice {
 public:
  Published() : _driver(simulator::SysifDriver::Create()), _publication(Publish()) {}

 protected:
  rt::devices::DeviceInterfacePublication Publish() { return MiscCommon::PublishSystemInterfaceDevice(_driver); }

  // Must stay declared before _publication: Publish() uses it during construction, and destruction
  // in reverse order ends the publication first.
  rt::com_ptr<simulator::SysifDriver> _driver;
  rt::devices::DeviceInterfacePublication _publication;
};

// The soak tests' fault steering. Faults are held "on" by a count no run reaches and
// cleared when switched off, so none outlives its line.
class FaultSwitching final : public Published {
 public:
  explicit FaultSwitching(std::uint64_t seed) : _random(seed) {
    // The pipe has to exist before the thread starts, because Wait polls its read end.
    if (pipe2(_stop, O_CLOEXEC) != 0) throw std::runtime_error("--simulated-faults: cannot create a pipe");
    _thread = std::thread([this] { Run(); });
  }
  // The byte wakes Wait, and Run then switches the current fault off. Closing the pipe before the
  // join would take the descriptor away while the thread still polls it.
  ~FaultSwitching() override {
    (void)!write(_stop[1], "s", 1);
    _thread.join();
    close(_stop[0]);
    close(_stop[1]);
  }

 private:
  enum class Fault { Busy, CapsuleFails, ProbeFails, HandshakeFails, DeviceAbsent, WrongMd, WrongZ, Unplugged };
  // Indexed by the value of Fault, so both lists must keep the same order and length.
  static constexpr const char* kNames[] = {"busy",          "capsule-fails", "probe-fails", "handshake-fails",
                                           "device-absent", "wrong-md",      "wrong-z",     "unplugged"};
  static constexpr unsigned kHeld = UINT_MAX;
  // Bounds the thread when standard input never ends.
  static constexpr auto kLongest = std::chrono::minutes(30);

  static long long Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  static void Print(Fault fault, const char* state, long long at) {
    std::printf("simulated-fault %s %s %lld\n", kNames[static_cast<int>(fault)], state, at);
    std::fflush(stdout);
  }

  void Switch(Fault fault, bool on) {
    using simulator::CallKind;
    switch (fault) {
      case Fault::Busy: _driver->ReplyBusy(on ? kHeld : 0); break;
      case Fault::CapsuleFails: _driver->FailNext(CallKind::Capsule, E_FAIL, on ? kHeld : 0); break;
      case Fault::ProbeFails: _driver->FailNext(CallKind::Probe, E_FAIL, on ? kHeld : 0); break;
      case Fault::HandshakeFails: {
        // On and off use the same step, and the index moves on after off, so off clears the step
        // that on had set. Successive handshake faults hit Ini1, Ini2, Ini3, then Ini1 again.
        const CallKind step = std::array{CallKind::Ini1, CallKind::Ini2, CallKind::Ini3}[_handshakeStep];
        _driver->FailNext(step, E_FAIL, on ? kHeld : 0);
        if (!on) _handshakeStep = (_handshakeStep + 1) % 3;
        break;
      }
      case Fault::DeviceAbsent: _driver->SetStatus(on ? std::optional<std::uint8_t>(2) : std::nullopt); break;
      case Fault::WrongMd: _driver->SetWrongMd(on); break;
      case Fault::WrongZ: _driver->SetWrongZ(on); break;
      // Plugging in again publishes the same driver object anew and replaces the withdrawn
      // publication.
      case Fault::Unplugged:
        if (on) _publication.Withdraw();
        else _publication = Publish();
        break;
    }
  }

  // Waits ms milliseconds; false once standard input has ended or the object is going.
  bool Wait(int ms) {
    pollfd fds[2] = {{_stop[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // A fixed deadline keeps input lines and interrupted polls from lengthening the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // The cast drops fractions, so 0.4 ms left counts as zero and ends the wait. It also keeps a
      // negative timeout, which would block without limit, from reaching poll.
      if (left.count() <= 0) return true;
      if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
      // The stop byte is not read, so the pipe stays readable and a further Wait would also return
      // false at once.
      if (fds[0].revents != 0) return false;
      if (fds[1].revents != 0) {
        char sink[256];
        // Input is thrown away; just its end or a read error matters.
        if (read(STDIN_FILENO, sink, sizeof sink) <= 0) return false;
      }
    }
  }

  void Run() {
    // Both bounds are inclusive: eight names give picks 0 to 7, and the spans are 1 to 8 ms.
    std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(kNames)) - 1), span(1, 8);
    const auto end = std::chrono::steady_clock::now() + kLongest;
    bool going = true;
    while (going && std::chrono::steady_clock::now() < end) {
      const auto fault = static_cast<Fault>(pick(_random));
      // Printed before switching on, and the off line after switching off, so the two times
      // enclose the whole period of the fault.
      Print(fault, "on", Now());
      Switch(fault, true);
      // The result is kept instead of leaving the loop here, so the fault is switched off even
      // when the wait was cut short.
      going = Wait(span(_random));
      Switch(fault, false);
      Print(fault, "off", Now());
      going = going && Wait(span(_random));
    }
    std::printf("simulated-faults off\n");
    std::fflush(stdout);
  }

  std::mt19937_64 _random;
  int _handshakeStep = 0;
  int _stop[2] = {-1, -1};
  std::thread _thread;
};

}  // namespace

// The seed fixes the sequence of faults and spans, though not their exact timing.
std::unique_ptr<SimulatedDevice> PublishSimulatedDevice(std::optional<std::uint64_t> faultSeed) {
  if (faultSeed) return std::make_unique<FaultSwitching>(*faultSeed);
  return std::make_unique<Published>();
}

}  // namespace GranitorSDK::Service::EntryApp
