#pragma once
// Activation by runtime-class name. The package manifest, an XML file beside
// the program, maps each class to the shared library that serves it:
//
//   <Package>
//     <InProcessServer Path="libVendor.Component.so">
//       <ActivatableClass Id="Vendor.Component.Class" ThreadingModel="both"/>
//     </InProcessServer>
//   </Package>
//
// Path is relative to the manifest's folder (or absolute). Other elements of
// <Package> are left to other readers of the manifest. ThreadingModel is recorded
// for the platform; this layer has no apartments and serves every class on the
// caller's thread.
//
// A serving library exports (extern "C"; see module.h for helpers):
//   HRESULT DllGetActivationFactory(const rt::hstring& activatableClassId, rt::IActivationFactory** factory);
//   HRESULT DllCanUnloadNow();  // S_OK when none of its objects lives, else S_FALSE
// A library is loaded on first use and stays loaded until CoFreeUnusedLibraries
// finds that its DllCanUnloadNow returns S_OK.
#include <optional>
#include <string>

#include "platform/core/exception.h"
#include "platform/runtime/hstring.h"
#include "platform/runtime/object.h"

namespace rt {

class IActivationFactory : public virtual IInspectable {
 public:
  // A new object with one reference for the caller, or a failure code (*instance null).
  virtual HRESULT ActivateInstance(IInspectable** instance) noexcept = 0;
};

using DllGetActivationFactoryFn = HRESULT (*)(const hstring& activatableClassId, IActivationFactory** factory);
using DllCanUnloadNowFn = HRESULT (*)();

// The manifest's file name, and its path: beside the program unless a test set another.
inline constexpr char kPackageManifestName[] = "package-manifest.xml";
std::string package_manifest_path();

// The class's factory. Fails (hresult_error) with REGDB_E_CLASSNOTREG when the
// manifest (missing or unreadable included) names no such class, 0x8007007E
// when the library cannot be loaded, 0x8007007F when it lacks DllGetActivationFactory,
// or DllGetActivationFactory's own failure code.
com_ptr<IActivationFactory> GetActivationFactory(const hstring& className);
// A new object of the class: GetActivationFactory's failures, or the factory's failure code.
com_ptr<IInspectable> ActivateInstance(const hstring& className);
// The same, seen through interface I (E_NOINTERFACE when the object lacks it).
template <class I>
com_ptr<I> ActivateInstance(const hstring& className) {
  return ActivateInstance(className).template as<I>();
}

// Unloads every loaded library whose DllCanUnloadNow returns S_OK (one without
// the entry stays loaded).
void CoFreeUnusedLibraries();

namespace test {
// Reads the manifest from path instead; nullopt restores the one beside the program.
void SetPackageManifestPath(std::optional<std::string> path);
}  // namespace test

}  // namespace rt
