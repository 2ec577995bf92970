/*
 * Loads manifests in ascending path order, has each one's library fill a temporary registry, and
 * moves the listed methods from there into the backend's own registry. Later files therefore
 * override earlier ones. Each bound method also leaves a record with its signature and source
 * file, and init_extender hands these records to the backend. An exception ends only the manifest
 * that caused it; what that manifest had bound before stays bound.
 */
#include "server/backend/objects/extensions/extensions.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "common/config/backend_config_file.hpp"
#include "common/logging/logger.hpp"
#include "server/backend/framework/backend_protocol.hpp"

namespace vozarerid::backend::rpc {

namespace {

kelm::logging::KELMLogger& extension_logger() { return kelm::logging::get_logger("vozarerid.backend.extensions"); }

struct Manifest {
  std::filesystem::path library;
  std::vector<std::string> methods;
};

Manifest read_manifest(const std::filesystem::path& file) {
  const Map settings = kelm::config::read_backend_config_file(file);
  const Value* library = settings.find("library");
  if (library == nullptr || !library->is_string() || library->as_string().empty()) {
    throw std::runtime_error("the manifest names no \"library\"");
  }
  Manifest manifest;
  const std::filesystem::path named(library->as_string());
  if (named.is_absolute()) {
    manifest.library = named;
  } else {
    // A relative name stays inside the extension directory.
    const auto relative = named.lexically_normal();
    // The check works on the normalized text: "sub/../x.so" becomes "x.so" and passes, while
    // "a/../../x.so" becomes "../x.so" and is refused.
    if (relative.empty() || *relative.begin() == "..") {
      throw std::runtime_error(fmt::format("library '{}' lies outside the extension directory", named.string()));
    }
    manifest.library = file.parent_path() / relative;
  }
  const Value* methods = settings.find("methods");
  if (methods == nullptr || !methods->is_list()) throw std::runtime_error("the manifest lists no \"methods\"");
  for (const auto& method : methods->as_list()) {
    if (!method.is_string() || method.as_string().empty()) {
      throw std::runtime_error(fmt::format("invalid method name {} in \"methods\"", kelm::types::repr(method)));
    }
    manifest.methods.push_back(method.as_string());
  }
  return manifest;
}

RegisterExtensionMethods open_library(const std::filesystem::path& library) {
  // Extension code may be bound into the registry at any time, so libraries are never closed.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW makes unresolved symbols fail here, as an error of this manifest, instead of at a
  // method's first call. RTLD_LOCAL keeps the library's symbols from resolving references in
  // libraries loaded later.
  if (handle == nullptr) {
    const char* error = ::dlerror();
    throw std::runtime_error(error != nullptr ? error : "dlopen failed");
  }
  void* symbol = ::dlsym(handle, kExtensionEntryPoint);
  if (symbol == nullptr) {
    throw std::runtime_error(fmt::format("'{}' has no entry point {}", library.string(), kExtensionEntryPoint));
  }
  return reinterpret_cast<RegisterExtensionMethods>(symbol);
}

// Pairs of parameter name and annotation; the collecting parameters come last, marked "*" or "**"
// and with an empty annotation.
std::vector<std::pair<std::string, std::string>> signature_of(const MethodSpec& spec) {
  std::vector<std::pair<std::string, std::string>> signature;
  for (const auto& param : spec.params) signature.emplace_back(param.name, param.annotation);
  if (spec.varargs) signature.emplace_back("*" + *spec.varargs, "");
  if (spec.keywords) signature.emplace_back("**" + *spec.keywords, "");
  return signature;
}

// Appends to `loaded` as it goes instead of returning a list, so the records of methods already
// bound survive a later throw.
void load_extension_file(const std::filesystem::path& file, ExtensionHost& host, std::vector<ExtenderMethod>& loaded) {
  const Manifest manifest = read_manifest(file);
  const auto entry_point = open_library(manifest.library);
  ExtensionRegistry collected;
  entry_point(collected, host);
  auto& specs = collected.specs();
  for (const auto& name : manifest.methods) {
    // Private names are skipped before the lookup, so listing one that the library does not
    // register is no error.
    if (name.starts_with('_')) continue;
    // Takes the first spec of that name. A name listed twice fails the second time, unless the
    // library registered it twice; then the second spec overrides the first.
    const auto it = std::find_if(specs.begin(), specs.end(), [&](const MethodSpec& spec) { return spec.name == name; });
    if (it == specs.end()) {
      throw std::runtime_error(
          fmt::format("library '{}' does not register method '{}'", manifest.library.string(), name));
    }
    extension_logger().info("Adding rpc extension method '{}'", name);
    // The signature has to be taken before the spec is moved into the registry below.
    ExtenderMethod record{.name = name, .signature = signature_of(*it), .file = file};
    // Must be asked before add(), after which the name is present in any case.
    if (host.registry.contains(name)) {
      extension_logger().warning("Extender '{}' is overriding method {}", file.string(), name);
      record.overwrite = true;
    }
    host.registry.add(std::move(*it));
    // Erasing the moved-from spec leaves in `specs` just what no manifest entry has claimed, which
    // the closing loop reports.
    specs.erase(it);
    loaded.push_back(std::move(record));
  }
  for (const auto& spec : specs) {
    if (spec.name.starts_with('_')) continue;
    extension_logger().warning("Library '{}' registers method '{}' that '{}' does not list; it is not exposed",
                               manifest.library.string(), spec.name, file.string());
  }
}

}  // namespace

std::vector<ExtenderMethod> load_extensions(const std::filesystem::path& directory, ExtensionHost& host) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    if (entry.path().extension() == ".conf") files.push_back(entry.path());
  }
  // When the directory cannot be opened the loop above runs zero times; a missing directory is
  // normal and stays silent.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    extension_logger().error("Failed to read extension directory '{}': {}", directory.string(), ec.message());
  }
  // Directory iteration has no defined order, and the order decides which override wins.
  std::sort(files.begin(), files.end());

  std::vector<ExtenderMethod> loaded;
  for (const auto& file : files) {
    extension_logger().info("Reading rpc extension methods from '{}'", file.string());
    // A directory named "x.conf" ends here, after its "Reading" message; the error_code overload
    // returns false instead of throwing.
    if (!std::filesystem::is_regular_file(file, ec)) continue;
    try {
      load_extension_file(file, host, loaded);
    } catch (const std::exception& error) {
      extension_logger().error("Failed to load extension file '{}' {}", file.string(), error.what());
    }
  }
  return loaded;
}

namespace {

// The cast to void* yields the address of the most derived object, so an extension must cast back
// to exactly that type. `host` itself lives only during this call: an extension may keep the
// registry it refers to, but not the host.
void init_extender(BackendProtocol& backend) {
  // Extensions built with the backend object's header get the object itself.
  ExtensionHost host{.registry = backend.registry(), .backend = dynamic_cast<void*>(&backend)};
  backend.set_extender_method_info(load_extensions(backend.method_settings().extension_config_dir, host));
}

}  // namespace

constinit const MethodGroup kExtenderGroup{.name = "RPCExtenderMixin", .init = &init_extender};

}  // namespace vozarerid::backend::rpc
