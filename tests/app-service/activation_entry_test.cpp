/*
 * Looks up the program's own activation entry point by its exported name and checks its answers
 * for an unknown class and a null out pointer, and that the startup has run.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "app-service/ProcessStartup.h"
#include "platform/runtime/activation.h"

extern "C" HRESULT DllGetActivationFactory(const rt::hstring& activatableClassId, rt::IActivationFactory** factory);

namespace {

using GranitorSDK::Service::EntryApp::ProcessStartup;
using GranitorSDK::Service::EntryApp::TheProcessStartup;

TEST(ActivationEntry, RunsTheStartupAndAnswersTheLookupOfAnUnknownClass) {
  // As the host finds it: in the running program, without loading its file again.
  void* program = dlopen(nullptr, RTLD_NOW);
  ASSERT_TRUE(program);
  auto entry = reinterpret_cast<rt::DllGetActivationFactoryFn>(dlsym(program, "DllGetActivationFactory"));
  dlclose(program);
  ASSERT_EQ(entry, &DllGetActivationFactory);

  // Starts as a non-null dummy, never dereferenced, so the null check below passes only if the
  // entry itself cleared the pointer.
  rt::IActivationFactory* factory = reinterpret_cast<rt::IActivationFactory*>(1);
  EXPECT_EQ(entry(u"GranitorSDK.Service.EntryApp.NoSuchClass", &factory), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(factory, nullptr);
  EXPECT_EQ(TheProcessStartup().State(), ProcessStartup::Done);
  EXPECT_EQ(entry(u"GranitorSDK.Service.EntryApp.NoSuchClass", nullptr), E_POINTER);
}

}  // namespace
