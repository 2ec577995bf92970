/*
 * Builds packages from source directories in the workbench and installs them on the depot. Both
 * registered methods first pass the caller's path through workbench_path, which resolves it and
 * rejects what lies outside. An install of a directory calls the build method and goes on with the
 * package file it returns. Side files, nested builds and installs run through the method registry
 * with the caller's context, so they are called as that caller.
 */
#include "server/backend/objects/depot/workbench.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/package/kelm_package.hpp"
#include "common/types/force.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/backend/objects/depot/depot_files.hpp"
#include "server/config/constants.hpp"

namespace vozarerid::backend::depot {

namespace fs = std::filesystem;
using kelm::objects::ObjectValue;
using kelm::types::List;
using kelm::types::Value;

namespace {

kelm::logging::KELMLogger& workbench_log() { return kelm::logging::get_logger("vozarerid.depot"); }

// Says nothing about existence: a path that is not there yet passes, and callers check that
// themselves. `kind` only fills the error text.
fs::path checked_workbench_path(std::string_view path, std::string_view kind) {
  auto resolved = workbench_path(path);
  if (!resolved) throw kelm::exceptions::ValueError(fmt::format("Invalid package {} '{}'", kind, path));
  return *resolved;
}

std::string build_package(const rpc::BackendProtocol& backend, const acl::CallContext& context, std::string_view path) {
  const fs::path source = checked_workbench_path(path, "dir");
  if (!fs::is_directory(source)) {
    throw kelm::exceptions::BackendIOError(fmt::format("Package source dir '{}' does not exist", path));
  }
  kelm::package::KelmPackage package;
  (void)package.find_and_parse_control_file(source);
  kelm::package::CreatePackageOptions options;
  // The package file lands in its own source directory, and the side files follow it there.
  options.destination = source;
  // The marker's existence alone counts; its content is not read.
  if (fs::exists(kelm::utils::fixed_path(config::MAKEPACKAGE_MARKER_USE_GZ))) {
    workbench_log().warning("Overriding compression to use 'gz' because of marker '{}'",
                            config::MAKEPACKAGE_MARKER_USE_GZ);
    options.compression = "gz";
  }
  const std::string package_file = package.create_package_archive(source, options).string();
  const std::string md5_file = package_file + ".md5";
  const std::string zsync_file = package_file + ".zsync";
  (void)backend.registry().call(context, "depot_createMd5SumFile", List{package_file, md5_file});
  (void)backend.registry().call(context, "depot_createZsyncFile", List{package_file, zsync_file});
  // Rights are set last, when the three files exist. A failure is logged and the next file still
  // gets its turn, so the build returns its package file regardless.
  for (const std::string& file : {package_file, md5_file, zsync_file}) {
    try {
      set_side_file_rights(file, backend.method_settings().file_admin_group);
    } catch (const std::exception& error) {
      workbench_log().warning("Failed to set the rights of '{}': {}", file, kelm::exceptions::error_text(error));
    }
  }
  return package_file;
}

}  // namespace

// Both sides are resolved before they are compared, so ".." and symbolic links count by where they
// lead: "a/../../x" becomes a sibling of the workbench and gives none. weakly_canonical accepts a
// path whose last parts do not exist.
std::optional<fs::path> workbench_path(std::string_view path) {
  const fs::path workbench = fs::weakly_canonical(kelm::utils::fixed_path(config::WORKBENCH_DIR));
  const fs::path given(path);
  const fs::path resolved = fs::weakly_canonical(given.is_absolute() ? given : workbench / given);
  if (!path_within(resolved, workbench)) return std::nullopt;
  return resolved;
}

// The handlers keep a reference to `backend`, which must outlive the registry entries.
void register_workbench_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  registry.add({.name = "workbench_buildPackage", .params = {{.name = "package_dir"}},
                .handler = [&backend](rpc::BoundArgs& args) {
                  return ObjectValue(Value(build_package(backend, args.context(), kelm::types::forceString(args[0]))));
                }});
  registry.add({.name = "workbench_installPackage", .params = {{.name = "package_file_or_dir"}},
                .handler = [&backend](rpc::BoundArgs& args) {
                  const std::string given = kelm::types::forceString(args[0]);
                  std::string package_file = checked_workbench_path(given, "file").string();
                  // The path is already absolute here; the build method resolves it once more and
                  // finds it inside the workbench again.
                  if (fs::is_directory(package_file)) {
                    package_file = kelm::objects::to_value(backend.registry().call(
                                                               args.context(), "workbench_buildPackage", List{package_file}))
                                       .as_string();
                  }
                  (void)backend.registry().call(args.context(), "depot_installPackage", List{package_file});
                  return ObjectValue();
                }});
}

}  // namespace vozarerid::backend::depot
