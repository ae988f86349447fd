/*
 * Finds the library for a class in the manifest, loads it once and asks it for a factory, which
 * then makes the objects. Loaded libraries sit in a table shared by all threads under
 * libraries_lock. A call into a library's activation or unload entry is made without that lock, so
 * a pin count keeps the library loaded meanwhile. The manifest is read afresh for each activation.
 */
#include "platform/runtime/activation.h"

#include <dlfcn.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <pugixml.hpp>
#include <vector>

namespace rt {
namespace {

namespace fs = std::filesystem;

std::mutex manifest_lock;
std::optional<std::string> manifest_override;

// The library that serves className, as an absolute path; nullopt when none does.
std::optional<std::string> find_server(const hstring& className) {
  fs::path manifest = package_manifest_path();
  pugi::xml_document doc;
  if (!doc.load_file(manifest.c_str())) return std::nullopt;
  const std::string id = to_string(className);
  for (pugi::xml_node server : doc.child("Package").children("InProcessServer")) {
    const char* path = server.attribute("Path").value();
    // A missing attribute reads as an empty string, so a server without a path is passed over.
    if (!*path) continue;
    for (pugi::xml_node cls : server.children("ActivatableClass")) {
      // The first match in document order wins. An absolute Path replaces the folder when joined.
      // Normalising makes "a/../b.so" and "b.so" share one key in the table.
      if (id == cls.attribute("Id").value()) return (manifest.parent_path() / path).lexically_normal().string();
    }
  }
  return std::nullopt;
}

struct Library {
  void* handle;
  DllGetActivationFactoryFn get_factory;
  DllCanUnloadNowFn can_unload;
  unsigned pins;         // calls into the library in progress; it is not unloaded meanwhile
  std::uint64_t uses;    // pins ever taken: tells CoFreeUnusedLibraries of use while it asked
};

std::mutex libraries_lock;
std::map<std::string, Library> libraries;

// Loads the library (once) and pins it.
Library pin(const std::string& path) {
  // Held across the load, so two threads asking for the same library cannot both add it.
  std::lock_guard guard(libraries_lock);
  auto it = libraries.find(path);
  if (it == libraries.end()) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw platform::hresult_error(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    auto get = reinterpret_cast<DllGetActivationFactoryFn>(dlsym(handle, "DllGetActivationFactory"));
    if (!get) {
      dlclose(handle);
      throw platform::hresult_error(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
    }
    // May be null, in which case the library is never offered for unloading.
    auto can_unload = reinterpret_cast<DllCanUnloadNowFn>(dlsym(handle, "DllCanUnloadNow"));
    it = libraries.emplace(path, Library{handle, get, can_unload, 0, 0}).first;
  }
  ++it->second.pins;
  ++it->second.uses;
  // Returns a copy, usable without the lock; the pin keeps its handle and entry points valid until
  // unpin.
  return it->second;
}

void unpin(const std::string& path) {
  std::lock_guard guard(libraries_lock);
  --libraries.at(path).pins;
}

}  // namespace

std::string package_manifest_path() {
  {
    std::lock_guard guard(manifest_lock);
    if (manifest_override) return *manifest_override;
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return (exe.parent_path() / kPackageManifestName).string();
}

com_ptr<IActivationFactory> GetActivationFactory(const hstring& className) {
  std::optional<std::string> path = find_server(className);
  if (!path) throw platform::hresult_error(REGDB_E_CLASSNOTREG);
  Library lib = pin(*path);
  IActivationFactory* factory = nullptr;
  HRESULT hr = lib.get_factory(className, &factory);
  unpin(*path);  // a factory it handed out counts as one of its objects
  // Ownership is taken before the check, so a reference handed out along with a failure code is
  // still released.
  com_ptr<IActivationFactory> result = com_ptr<IActivationFactory>::attach(factory);
  platform::check_hresult(hr);
  // Success with a null factory is turned into a failure, so callers never get an empty pointer.
  if (!result) throw platform::hresult_error(E_POINTER);
  return result;
}

com_ptr<IInspectable> ActivateInstance(const hstring& className) {
  com_ptr<IActivationFactory> factory = GetActivationFactory(className);
  IInspectable* instance = nullptr;
  HRESULT hr = factory->ActivateInstance(&instance);
  com_ptr<IInspectable> result = com_ptr<IInspectable>::attach(instance);
  platform::check_hresult(hr);
  if (!result) throw platform::hresult_error(E_POINTER);
  return result;
}

// Works in three steps: pin the idle libraries under the lock, ask each one without it, then
// remove those still idle. An overlapping call skips a library already pinned here, so it cannot
// be removed twice.
void CoFreeUnusedLibraries() {
  struct Candidate {
    std::string path;
    DllCanUnloadNowFn can_unload;
    std::uint64_t uses;
  };
  std::vector<Candidate> candidates;
  {
    std::lock_guard guard(libraries_lock);
    for (auto& [path, lib] : libraries) {
      if (lib.can_unload && lib.pins == 0) {
        ++lib.pins;  // not counted in uses
        candidates.push_back({path, lib.can_unload, lib.uses});
      }
    }
  }
  std::vector<void*> unload;
  for (auto& [path, can_unload, uses] : candidates) {
    bool unused = can_unload() == S_OK;
    std::lock_guard guard(libraries_lock);
    auto it = libraries.find(path);
    // Any activation since the question was asked may have made objects: keep it then.
    if (unused && it->second.pins == 1 && it->second.uses == uses) {
      unload.push_back(it->second.handle);
      libraries.erase(it);
    } else {
      --it->second.pins;
    }
  }
  // Done outside the lock, since closing can run the library's own cleanup code. An activation in
  // between loads it again with a handle of its own.
  for (void* handle : unload) dlclose(handle);
}

namespace test {
void SetPackageManifestPath(std::optional<std::string> path) {
  std::lock_guard guard(manifest_lock);
  manifest_override = std::move(path);
}
}  // namespace test

}  // namespace rt
