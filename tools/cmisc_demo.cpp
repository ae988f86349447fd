// Drives the device-access component the way the application will: publishes
// the simulated system-interface device, activates "Veldaris.Devices.Misc.CMisc"
// by name, opens the driver (discovery, opening, session handshake), sets the
// camera light's switch-off time, reads it back and closes the session.
//
// Usage: cmisc-demo [seconds]   (0 to 255; default 6)
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "device-access/CMisc.h"
#include "device-access/protocol/SystemInterfaceDevice.h"
#include "platform/runtime/activation.h"
#include "simulator/SysifDriver.h"

namespace {

using Veldaris::Devices::Misc::__ICMiscPublicNonVirtuals;

// Gives back exit status 1, so a failing step in Run can return this call directly. The text comes
// from the same misc object whose call failed.
int Fail(const char* step, MiscError e, const rt::com_ptr<__ICMiscPublicNonVirtuals>& misc) {
  std::fprintf(stderr, "%s failed: MiscError %d %s\n", step, static_cast<int>(e),
               rt::to_string(misc->GetErrorString()).c_str());
  return 1;
}

int Run(unsigned seconds) {
  auto driver = simulator::SysifDriver::Create();
  // publication is not read again; it is a named local so that it lives until Run returns. Locals
  // are destroyed in reverse order: misc goes before publication, and driver goes last.
  auto publication = MiscCommon::PublishSystemInterfaceDevice(driver);

  auto misc = rt::ActivateInstance<__ICMiscPublicNonVirtuals>(u"Veldaris.Devices.Misc.CMisc");
  if (MiscError e = misc->OpenDriver().get(); e != MISC_SUCCESS) return Fail("OpenDriver", e, misc);
  std::printf("driver opened, session established\n");

  // Both calls report through element 0 of these vectors, and GetAt(0) reads it afterwards, so
  // each starts with one element.
  auto status = rt::single_threaded_vector<std::uint8_t>({0});
  auto timer = rt::single_threaded_vector<std::uint8_t>({0});
  // The narrowing to eight bits loses nothing because main lets through at most 255; 256 would
  // wrap to 0.
  if (MiscError e = misc->SetUSBCameraLightAutoOffTime(status, std::uint8_t(seconds)); e != MISC_SUCCESS)
    return Fail("SetUSBCameraLightAutoOffTime", e, misc);
  std::printf("set switch-off time %u s: driver status %u\n", seconds, status->GetAt(0));
  if (MiscError e = misc->GetUSBCameraLightAutoOffTime(status, timer); e != MISC_SUCCESS)
    return Fail("GetUSBCameraLightAutoOffTime", e, misc);
  std::printf("read switch-off time: %u s (driver status %u)\n", timer->GetAt(0), status->GetAt(0));
  misc->CloseDriver();
  std::printf("session closed\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned seconds = 6;
  if (argc > 1) {
    char* end = nullptr;
    unsigned long v = std::strtoul(argv[1], &end, 10);
    // An empty argument would otherwise parse as 0. "12x" stops at the x, and "300" is over the
    // limit. "-1" wraps to a huge unsigned value, so the range test rejects it too.
    if (*argv[1] == '\0' || *end != '\0' || v > 255) {
      std::fprintf(stderr, "usage: %s [seconds 0-255]\n", argv[0]);
      return 2;
    }
    seconds = static_cast<unsigned>(v);
  }
  try {
    return Run(seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
}
