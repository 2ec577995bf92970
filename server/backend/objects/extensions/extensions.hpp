#pragma once
// Site extensions of the backend: each "*.conf" file of the extension directory (option
// extension-config-dir), read in ascending order of path, is a manifest in the settings-file
// format, read as data:
//
//   config = {
//       "library": "site_methods.so",     # relative to the directory, or absolute
//       "methods": ["site_getReport", "host_getObjects"],
//   }
//
// The library is loaded with dlopen and its C-ABI entry point
//
//   extern "C" void register_extension_methods(vozarerid::backend::rpc::ExtensionRegistry& registry,
//                                              vozarerid::backend::rpc::ExtensionHost& host);
//
// adds `MethodSpec`s to `registry`. The methods the manifest lists are then bound into the
// backend's method registry in the manifest's order, replacing a method of the same name (an
// override, logged as a warning); names beginning with "_" stay private to the extension. A
// failure is logged per file, its remaining methods are skipped and the next file is loaded.
//
// The library must be built against the same headers and compiler as the daemon; it may call
// any method through `host.registry` (checked like every call) and ask `host.registry.access()`
// for the caller's entries. Loaded libraries stay loaded for the life of the process.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/method_group.hpp"
#include "server/backend/framework/method_spec.hpp"
#include "server/backend/framework/registry.hpp"

namespace vozarerid::backend::rpc {

// The version of this interface; an entry point may refuse a host of another version.
inline constexpr int kExtensionAbiVersion = 1;

struct ExtensionHost {
  int abi_version = kExtensionAbiVersion;
  // The registry of the backend object that loads the extension.
  MethodRegistry& registry;
  // The backend object itself, for extensions built with its header; may be null.
  void* backend = nullptr;
};

// What an extension library registers its methods into.
class ExtensionRegistry {
 public:
  void add(MethodSpec spec) { specs_.push_back(std::move(spec)); }
  const std::vector<MethodSpec>& specs() const { return specs_; }
  std::vector<MethodSpec>& specs() { return specs_; }

 private:
  std::vector<MethodSpec> specs_;
};

using RegisterExtensionMethods = void (*)(ExtensionRegistry&, ExtensionHost&);
inline constexpr const char* kExtensionEntryPoint = "register_extension_methods";

// Loads every manifest of `directory` (none when it does not exist) into `host.registry`.
std::vector<ExtenderMethod> load_extensions(const std::filesystem::path& directory, ExtensionHost& host);

// The method group of this library, for the composition root's list.
extern const MethodGroup kExtenderGroup;

}  // namespace vozarerid::backend::rpc
