#pragma once
// Selector of the model-number text that GetModelNumber returns.
#include <cstdint>

enum MiscModelNoType : std::int32_t {
  MODEL_NO_ID = 0,
  MODEL_NO_MODEL = 1,
  MODEL_NO_SERIAL = 2,
  MODEL_NO_BIOSVERSION = 3,
  MODEL_NO_EXBIOS = 4,
  MODEL_NO_WWAN_ID = 5,
  MODEL_NO_CONFIGURATION_ID = 6,
  MODEL_NO_MAX = 7,
};
