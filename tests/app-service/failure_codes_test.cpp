/*
 * Checks how a failure turns into the code a client sees, and which exception types can catch
 * which failures. A failure flag, a service and a detail number are combined into one 32-bit code,
 * which ResponseMessage then gives as hexadecimal text. The last test rethrows stored exceptions
 * to show that the device failures and the service failure share a base class but do not catch one
 * another.
 */
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>

#include "app-service/CameraLightDetailCode.h"
#include "app-service/DeviceMetaDataNotFoundException.h"
#include "app-service/DeviceNotFoundException.h"
#include "app-service/GeneralDetailCode.h"
#include "app-service/GranitorSDKServiceException.h"
#include "app-service/MiscNotOpenedException.h"
#include "app-service/ResponseMessage.h"

namespace {

using namespace GranitorSDK::Service;

// The exception takes its detail as a plain 16-bit number, and a scoped enum does not convert to
// one by itself.
constexpr std::uint16_t D(GeneralDetailCode c) { return static_cast<std::uint16_t>(c); }
constexpr std::uint16_t D(CameraLightDetailCode c) { return static_cast<std::uint16_t>(c); }

// The exception pointer has to hold a failure: a response without an error code would leave an
// empty optional to dereference here.
std::string ErrorText(std::exception_ptr e) { return rt::to_string(*ResponseMessage(e).ErrorCode()); }

// Every code the application makes, and one without the failure flag.
TEST(FailureCodes, Table) {
  // The detail fills the low 16 bits, the service starts at bit 16 and the failure flag is the top
  // bit. For example 0x80021001 is the flag 0x80000000, service 2 as 0x00020000 and detail 0x1001.
  struct Case {
    bool isFailure;
    ServiceCode service;
    std::uint16_t detail;
    std::uint32_t code;
    const char* text;
  } cases[] = {
      {true, ServiceCode::General, D(GeneralDetailCode::Unknown), 0x80010000u, "80010000"},
      {true, ServiceCode::General, D(GeneralDetailCode::InvalidRequestParameter), 0x80010001u, "80010001"},
      {true, ServiceCode::General, D(GeneralDetailCode::SystemInterfaceDeviceNotFound), 0x80011001u, "80011001"},
      {true, ServiceCode::General, D(GeneralDetailCode::DeviceMetadataNotFound), 0x80011002u, "80011002"},
      {true, ServiceCode::CameraLight, D(CameraLightDetailCode::InvalidRequestData), 0x80020001u, "80020001"},
      {true, ServiceCode::CameraLight, D(CameraLightDetailCode::DeviceNotExist), 0x80021001u, "80021001"},
      {false, ServiceCode::General, D(GeneralDetailCode::InvalidRequestParameter), 0x00010001u, "10001"},
  };
  for (const Case& c : cases) {
    GranitorSDKServiceException e(c.isFailure, c.service, c.detail);
    EXPECT_EQ(e.ErrorCode(), c.code) << c.text;
    // The text has no zero padding: without the flag, 0x00010001 becomes "10001" and not eight
    // digits.
    EXPECT_EQ(ErrorText(std::make_exception_ptr(e)), c.text);
  }
}

TEST(FailureCodes, MessageAndInnerDoNotChangeTheCode) {
  auto inner = std::make_exception_ptr(std::runtime_error("inner"));
  GranitorSDKServiceException e(true, ServiceCode::CameraLight, D(CameraLightDetailCode::DeviceNotExist),
                                "outer", inner);
  EXPECT_EQ(e.Message(), "outer");
  // Exception pointers compare equal when they refer to the same exception object, so the inner
  // failure has to be kept as it is, not rebuilt.
  EXPECT_EQ(e.InnerException(), inner);
  EXPECT_EQ(e.ErrorCode(),
            GranitorSDKServiceException(true, ServiceCode::CameraLight, D(CameraLightDetailCode::DeviceNotExist))
                .ErrorCode());
}

// Which of the four failure types catches a thrown failure.
template <class T>
bool Catches(std::exception_ptr e) {
  // An exception_ptr does not reveal its type, so it is thrown again and matched by a handler. A
  // handler for T also takes classes derived from T, which is what the callers test. A null
  // pointer is not allowed here.
  try {
    std::rethrow_exception(e);
  } catch (const T&) {
    return true;
  } catch (...) {
    return false;
  }
}

TEST(FailureCodes, DeviceFailuresAreUnrelated) {
  struct Case {
    std::exception_ptr thrown;
    int kind;  // index into the catches below
  } cases[] = {
      {std::make_exception_ptr(DeviceNotFoundException()), 0},
      {std::make_exception_ptr(DeviceMetaDataNotFoundException("m")), 1},
      {std::make_exception_ptr(MiscNotOpenedException("m", nullptr)), 2},
      {std::make_exception_ptr(GranitorSDKServiceException(true, ServiceCode::General, 0)), 3},
  };
  for (const Case& c : cases) {
    // The order of these four has to match the kind numbers in the table. A row with kind 1
    // expects false, true, false, false; if one type derived from another, a second true would
    // appear.
    bool caught[] = {Catches<DeviceNotFoundException>(c.thrown), Catches<DeviceMetaDataNotFoundException>(c.thrown),
                     Catches<MiscNotOpenedException>(c.thrown), Catches<GranitorSDKServiceException>(c.thrown)};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(caught[k], k == c.kind) << c.kind << " caught by " << k;
    EXPECT_TRUE(Catches<platform::Exception>(c.thrown));
  }
}

}  // namespace
