#pragma once
// Test access to the simulated driver's draws.
#include <optional>

#include "simulator/SysifDriver.h"

namespace simulator {

class SysifDriverTestPeer {
 public:
  // Every later "Ini1" uses these draws (nullopt: random draws again).
  static void FixDraws(SysifDriver& d, std::optional<DriverDraws> draws) {
    std::lock_guard guard(d.lock_);
    d.fixedDraws_ = std::move(draws);
  }
  // One set of random draws, as the next "Ini1" would take them.
  static DriverDraws Draw(SysifDriver& d) {
    std::lock_guard guard(d.lock_);
    DriverDraws draws;
    d.Draw(draws);
    return draws;
  }
};

}  // namespace simulator
