#pragma once
// The HRESULT that a call fails with, or S_OK when it returns normally.
#include <functional>

#include "platform/core/exception.h"

namespace test_support {

inline HRESULT FailureCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const platform::hresult_error& e) {
    return e.code();
  }
  return S_OK;
}

}  // namespace test_support
