// The component library as a program sees it: loaded by name from the package manifest, its
// objects reached only through the interfaces, its failures arriving as the shared platform's
// exceptions. Nothing of the component is linked in; casts, runtime types and exceptions cross
// the library boundary.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "device-access/ICMisc.h"
#include "device-access/protocol/MiscIoctl.h"
#include "device-access/protocol/ModelNumberBlock.h"
#include "device-access/protocol/SystemInterfaceDevice.h"
#include "platform/core/exception.h"
#include "platform/runtime/activation.h"
#include "platform/runtime/vector.h"
#include "tests/support/failure_code.h"
#include "tests/support/scripted_device.h"

namespace {

using namespace Veldaris::Devices::Misc;
using MiscCommon::ModelNumberBlock;
using test_support::FailureCode;
using test_support::Reply;
using test_support::ScriptedDevice;

Reply ModelNumberReply() {
  Reply reply;
  reply.bytes.assign(ModelNumberBlock::kSize, 0);
  reply.bytes[ModelNumberBlock::kModel] = 'M';
  return reply;
}

class ComponentLibrary : public ::testing::Test {
 protected:
  rt::com_ptr<ScriptedDevice> device = rt::make<ScriptedDevice>();
  rt::devices::DeviceInterfacePublication publication = MiscCommon::PublishSystemInterfaceDevice(device);
  rt::com_ptr<rt::IInspectable> object = rt::ActivateInstance(rt::hstring(kCMiscClassName));
};

TEST_F(ComponentLibrary, ObjectsAnswerInterfaceCastsMadeByTheProgram) {
  ASSERT_TRUE(object);
  EXPECT_EQ(object->GetRuntimeClassName(), rt::hstring(kCMiscClassName));
  rt::com_ptr<__ICMiscPublicNonVirtuals> misc = object.try_as<__ICMiscPublicNonVirtuals>();
  ASSERT_TRUE(misc);
  EXPECT_EQ(misc->GetInt(), 4u);
  EXPECT_EQ(misc.try_as<rt::IInspectable>().get(), object.get());
  EXPECT_FALSE(object.try_as<rt::IVector<std::uint8_t>>());
  EXPECT_FALSE(object.try_as<rt::IActivationFactory>());
  EXPECT_EQ(FailureCode([&] { object.as<rt::IVector<rt::hstring>>(); }), E_NOINTERFACE);

  // The object ends with the program's last reference. (No asynchronous operation here: its
  // pool task may hold a reference a moment longer.)
  rt::weak_ref<__ICMiscPublicNonVirtuals> weak(misc);
  EXPECT_EQ(weak.get().get(), misc.get());
  misc = nullptr;
  object = nullptr;
  EXPECT_FALSE(weak.get());
}

TEST_F(ComponentLibrary, FailuresThrownInTheLibraryAreCaughtByThePlatformType) {
  // The operation the library made completes in the program.
  rt::com_ptr<__ICMiscPublicNonVirtuals> misc = object.as<__ICMiscPublicNonVirtuals>();
  ASSERT_EQ(misc->OpenDeviceWithoutSessionAsync().get(), MISC_SUCCESS);

  // The library throws hresult_error for the missing vector.
  device->Push(ModelNumberReply());
  try {
    misc->GetModelNumber(MODEL_NO_MODEL, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const platform::hresult_error& e) {
    EXPECT_EQ(e.code(), E_POINTER);
  }

  // The program's vector throws inside the library, which passes it on as it is.
  device->Push(ModelNumberReply());
  rt::com_ptr<rt::IVector<rt::hstring>> empty = rt::single_threaded_vector<rt::hstring>();
  EXPECT_EQ(FailureCode([&] { misc->GetModelNumber(MODEL_NO_MODEL, empty); }), E_BOUNDS);

  device->Push(ModelNumberReply());
  rt::com_ptr<rt::IVector<rt::hstring>> text = rt::single_threaded_vector<rt::hstring>({u"unset"});
  EXPECT_EQ(misc->GetModelNumber(MODEL_NO_MODEL, text), MISC_SUCCESS);
  EXPECT_EQ(text->GetAt(0), rt::hstring(u"M"));
}

}  // namespace
