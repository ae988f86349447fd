#pragma once
// Result code of the component's operations that report a device outcome.
#include <cstdint>

enum MiscError : std::int32_t {
  MISC_SUCCESS = 0,
  MISC_NOT_CALLED = 1,
  MISC_UNKNOWN = 2,
  MISC_DRIVER_ACCESS_DENIED = 3,
  MISC_INVALID_PARAMETER = 4,
  MISC_INVALID_HANDLE = 5,
  MISC_NO_MEMORY = 6,
  MISC_DRIVER_NOT_FOUND = 7,
  MISC_AUTHENTICATION_REQUIRED = 8,
  MISC_NOT_OPENED = 9,
  MISC_MORE_DATA = 10,
  MISC_UNSUPPORTED = 11,
  MISC_CREATE_FAILED = 12,
  MISC_ERROR_MAX = 13,
};
