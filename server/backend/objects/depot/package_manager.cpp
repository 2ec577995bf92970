/*
 * Installs and removes products on this depot by combining file operations with backend calls made
 * through the method registry. The registered handlers build a manager for the calling context,
 * whose public methods log, run the real work and turn its failures into one BackendError. Two
 * guards work together: a short Redis lock makes testing and setting the record's "locked" flag
 * one step, and the flag then covers the long work. An installation unpacks into a temporary
 * directory, replaces files and backend objects, unlocks and finally clears leftovers; an
 * uninstallation deletes the record last.
 */
#include "server/backend/objects/depot/package_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/context.hpp"
#include "common/logging/logger.hpp"
#include "common/objects/object_registry.hpp"
#include "common/package/side_files.hpp"
#include "common/system/file_rights.hpp"
#include "common/system/unique_fd.hpp"
#include "common/types/force.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/temp_dir.hpp"
#include "common/utils/text.hpp"
#include "common/utils/version.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/objects/depot/depot_files.hpp"
#include "server/backend/objects/depot/package_scripts.hpp"
#include "server/config/constants.hpp"
#include "server/redis/lock.hpp"

namespace vozarerid::backend::depot {

namespace fs = std::filesystem;
using kelm::exceptions::BackendError;
using kelm::exceptions::BackendIOError;
using kelm::objects::BaseObject;
using kelm::objects::ObjectList;
using kelm::objects::ObjectPtr;
using kelm::objects::ObjectValue;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

namespace {

kelm::logging::KELMLogger& install_log() { return kelm::logging::get_logger("vozarerid.depot"); }

// Logged ahead of each installation and uninstallation, so that their blocks stand apart in the
// log.
const std::string kSeparator(97, '=');

// The backend methods are called here with plain hashes, so object lists pass through this
// conversion first.
List hashes(const ObjectList& objects) {
  List list;
  list.reserve(objects.size());
  for (const ObjectPtr& object : objects) list.emplace_back(object->to_hash());
  return list;
}

// Null and other non-string values become an empty string, so callers can test for "not set" and
// "wrong type" with a single empty() check.
std::string text_of(const Value& value) { return value.is_string() ? value.as_string() : std::string(); }

// The version of a package dependency as this server writes it in its messages.
std::string dependency_text(const kelm::package::PackageDependency& dependency) {
  // A missing version or condition is written as an unquoted None. Package "a" with version "1.0"
  // and no condition gives <PackageDependency(package='a', version='1.0', condition=None)>.
  return fmt::format("<PackageDependency(package='{}', version={}, condition={})>", dependency.package,
                     dependency.version ? fmt::format("'{}'", *dependency.version) : "None",
                     dependency.condition ? fmt::format("'{}'", *dependency.condition) : "None");
}

// Moves a directory tree, copying where a rename cannot (another file system).
void move_tree(const fs::path& from, const fs::path& to) {
  // The error_code overload keeps rename from throwing, so a move across file systems can be told
  // apart from real failures. Only that case falls through to the copy; any other error is thrown
  // with both paths.
  std::error_code error;
  fs::rename(from, to, error);
  if (!error) return;
  if (error != std::errc::cross_device_link) throw fs::filesystem_error("Failed to move", from, to, error);
  // Links are copied as links, as a rename would leave them. The source is removed only after the
  // copy has returned, so a copy that throws leaves the source tree complete.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(from);
}

[[noreturn]] void throw_errno(std::string_view what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), fmt::format("{} '{}'", what, path.string()));
}

// Writes the file `source` as `relative` below the directory `root` (resolved, no links): each
// directory is made or entered and the file created without following a link.
void write_below(const fs::path& root, const fs::path& relative, const fs::path& source) {
  // The walk starts from an open descriptor and goes on relative to it. A directory renamed or
  // replaced by a link in the meantime therefore cannot redirect the steps that follow.
  kelm::system::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw_errno("Failed to open", root);
  // The relative path needs at least one component, because the last one is taken as the file
  // name. The caller ensures this by refusing a target equal to the root.
  std::vector<fs::path> parts(relative.begin(), relative.end());
  // Covers all components but the last: for "a/b/c.txt" it enters "a" and then "b", leaving
  // "c.txt" for the file creation below.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name = parts[i].string();
    // EEXIST is accepted because the directory may be left from an earlier file. Whether the
    // existing entry really is a directory is settled by the openat that follows, which fails on a
    // link or a plain file.
    if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) throw_errno("Failed to create", root / name);
    kelm::system::UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) throw_errno("Failed to open", root / name);
    dir = std::move(next);
  }
  struct stat source_status {};
  // The mode is taken with fstat from the open descriptor, so it belongs to the very file whose
  // bytes are read, even if the path changes meanwhile.
  kelm::system::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0 || ::fstat(in.get(), &source_status) != 0) throw_errno("Failed to read", source);
  // Keeps the permission bits together with setuid, setgid and sticky, and drops the file type
  // bits that st_mode also carries.
  const mode_t mode = source_status.st_mode & 07777;
  const std::string name = parts.back().string();
  // An existing file is emptied and rewritten in place, while a link under the final name makes
  // the open fail instead of writing to its target.
  kelm::system::UniqueFd out(
      ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) throw_errno("Failed to write", root / relative);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof(buffer));
    if (n < 0) {
      // A read interrupted by a signal has delivered nothing and is simply repeated.
      if (errno == EINTR) continue;
      throw_errno("Failed to read", source);
    }
    if (n == 0) break;
    // write may accept fewer bytes than offered. If 40000 of 65536 bytes are taken, the next pass
    // starts at offset 40000 and offers the remaining 25536.
    for (ssize_t done = 0; done < n;) {
      const ssize_t written = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (written < 0) {
        if (errno == EINTR) continue;
        throw_errno("Failed to write", root / relative);
      }
      done += written;
    }
  }
  // The mode given to openat is reduced by the umask and ignored for a file that already existed,
  // so the source's exact mode is set here. Doing it after the last write matters too, since
  // writing can clear setuid and setgid.
  if (::fchmod(out.get(), mode) != 0) throw_errno("Failed to set the mode of", root / relative);
}

// Compares whole path components rather than characters: "/tmp/a" lies within "/tmp", but
// "/tmpfiles/a" does not. A path also counts as within itself. Both paths must be resolved
// beforehand, because ".." and links are not interpreted here.
bool within(const fs::path& resolved, const fs::path& root) {
  auto it = resolved.begin();
  for (const fs::path& part : root) {
    // A path with a trailing slash ends in an empty component, which has no counterpart in the
    // resolved path and would make the comparison fail.
    if (part.empty()) continue;
    if (it == resolved.end() || *it != part) return false;
    ++it;
  }
  return true;
}

}  // namespace

// Copies the package's SERVER_DATA files to the same paths below "/", but only where the resolved
// target lies inside an allowed directory. Other targets are skipped and returned instead of
// ending the installation; errors while writing are thrown.
std::vector<std::string> copy_server_data(const fs::path& server_data_dir) {
  const std::string boot_dir = config::BOOT_DIR();
  const std::vector<std::string> allowed = {"/tmp", "/var/lib/kelm", boot_dir};
  std::vector<fs::path> allowed_resolved;
  // The allowed directories are resolved in the same way as the targets. If one of them were
  // itself reached through a link, comparing a resolved target with the unresolved name would
  // refuse its files.
  for (const std::string& dir : allowed) allowed_resolved.push_back(fs::weakly_canonical(kelm::utils::fixed_path(dir)));

  std::vector<std::string> refused;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(server_data_dir)) {
    // A link to a directory counts as a directory here, and the iterator does not descend into
    // such links by default, so its contents are not collected.
    if (entry.is_directory(/*follows links*/)) continue;
    files.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting makes the copying order and the list of
  // refused files repeatable.
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    const fs::path relative = fs::relative(file, server_data_dir);
    fs::path target = fs::path("/") / relative;
    const std::string first = relative.begin()->string();
    // Both names stand for the configured boot directory: "tftpboot/linux/x" and
    // "$BOOT_DIR/linux/x" each become "linux/x" below BOOT_DIR. Any other path keeps its place, so
    // "var/lib/kelm/a" goes to "/var/lib/kelm/a".
    if (first == "tftpboot" || first == "$BOOT_DIR") {
      fs::path rest;
      for (auto part = std::next(relative.begin()); part != relative.end(); ++part) rest /= *part;
      target = fs::path(boot_dir) / rest;
    }
    if (fs::is_symlink(file)) {
      // A link in the package would copy whatever it points at on this server.
      install_log().warning("Not copying the symbolic link '{}' of SERVER_DATA", relative.string());
      refused.push_back(target.string());
      continue;
    }
    // Links in the existing part of the target are followed before the check. A path that looks
    // allowed but leads through a link to somewhere else is thus judged by its real location.
    const fs::path resolved = fs::weakly_canonical(kelm::utils::fixed_path(target.string()));
    // The target must lie strictly below an allowed directory; one equal to the directory itself
    // would leave no file name to write.
    const auto root = std::find_if(allowed_resolved.begin(), allowed_resolved.end(),
                                   [&](const fs::path& dir) { return within(resolved, dir) && resolved != dir; });
    if (root == allowed_resolved.end()) {
      refused.push_back(target.string());
      continue;
    }
    // write_below opens the root but does not create it, so the root has to exist first.
    fs::create_directories(*root);
    // The path handed on is the resolved one, which is why write_below can refuse every link it
    // meets: legitimate links have already been replaced by their targets.
    write_below(*root, fs::relative(resolved, *root), file);
  }
  if (!refused.empty()) {
    install_log().warning("Package SERVER_DATA contains prohibited files: {}, allowed destinations are: {}",
                          fmt::join(refused, ", "), fmt::join(allowed, ", "));
  }
  return refused;
}

DepotserverPackageManager::DepotserverPackageManager(const rpc::BackendProtocol& backend, acl::CallContext context,
                                                     std::string depot_id)
    : backend_(backend), context_(std::move(context)), depot_id_(std::move(depot_id)) {}

// The single way from this class to the backend methods. Each call runs with the context the
// manager was built for, so the methods see the original caller and not the manager.
ObjectValue DepotserverPackageManager::call(std::string_view method, List args, Map kwargs) const {
  return backend_.registry().call(context_, method, std::move(args), std::move(kwargs));
}

ObjectList DepotserverPackageManager::objects(std::string_view method, Map filter) const {
  return call(method, List{}, std::move(filter)).objects();
}

// Returns the ids of the clients assigned to this depot. Entries that are not maps or lack a
// textual "clientId" are passed over, and an answer that is not a list yields an empty result.
std::vector<std::string> DepotserverPackageManager::client_ids() const {
  const Value assignments =
      kelm::objects::to_value(call("configState_getClientToDepotserver", List{Value(List{depot_id_})}));
  std::vector<std::string> ids;
  if (!assignments.is_list()) return ids;
  for (const Value& entry : assignments.as_list()) {
    if (!entry.is_map()) continue;
    if (const Value* id = entry.as_map().find("clientId"); id != nullptr && id->is_string()) ids.push_back(id->as_string());
  }
  return ids;
}

// Marks the product as being installed by writing a record with the package's versions and locked
// set to true. A record already locked raises a temporary error unless force is given. The Redis
// lock ends with this method; from then on only the flag keeps other installations out.
void DepotserverPackageManager::lock_product(const BaseObject& product, bool force) {
  const std::string product_id = product.get("id").as_string();
  // The test and the setting of the flag as one step among the processes sharing this Redis.
  redis::RedisLock lock(*backend_.group_services().redis,
                        fmt::format("product-install:{}:{}", depot_id_, product_id), 2.0);
  const ObjectList records = objects("productOnDepot_getObjects", {{"productId", product_id}, {"depotId", depot_id_}});
  // A product without a record on this depot is a first installation and counts as unlocked.
  if (!records.empty() && records.front()->get("locked").truthy()) {
    install_log().notice("Product '{}' currently locked on depot '{}'", product_id, depot_id_);
    if (!force) {
      throw kelm::exceptions::BackendTemporaryError(fmt::format(
          "Product '{}' currently locked on depot '{}', use argument 'force' to ignore", product_id, depot_id_));
    }
    install_log().warning("Installation of locked product forced");
  }
  install_log().notice("Locking product '{}' on depot '{}'", product_id, depot_id_);
  Map record{{"type", "ProductOnDepot"},
             {"productId", product_id},
             {"productType", std::string(product.getType())},
             {"productVersion", product.get("productVersion")},
             {"packageVersion", product.get("packageVersion")},
             {"depotId", depot_id_},
             {"locked", true}};
  (void)call("productOnDepot_createObjects", List{Value(List{Value(std::move(record))})});
}

// Requires each package dependency to be installed on this depot and throws at the first that is
// missing or has the wrong version. It runs after locking, so a failure here leaves the record
// locked and the next attempt needs force.
void DepotserverPackageManager::check_dependencies(const kelm::package::KelmPackage& package) {
  for (const auto& dependency : package.package_dependencies) {
    const ObjectList records =
        objects("productOnDepot_getObjects", {{"productId", dependency.package}, {"depotId", depot_id_}});
    if (records.empty()) {
      throw kelm::exceptions::BackendUnaccomplishableError(
          fmt::format("Dependent package '{}' not installed", dependency.package));
    }
    const std::string text = dependency_text(dependency);
    // Without a version the mere presence of the package is enough, and a condition given alone is
    // not looked at.
    if (!dependency.version) {
      install_log().info("Fulfilled product dependency '{}'", text);
      continue;
    }
    const std::string available = records.front()->version();
    // A version without a condition means equality: a dependency on version "1.0-1" is tested as
    // available == "1.0-1".
    const std::string condition = dependency.condition.value_or("==");
    if (kelm::utils::compare_versions(available, condition, *dependency.version)) {
      install_log().info("Fulfilled package dependency {} (available version: {})", text, available);
    } else {
      throw kelm::exceptions::BackendUnaccomplishableError(
          fmt::format("Unfulfilled package dependency {} (available version: {})", text, available));
    }
  }
}

// Logs the start, runs install and rethrows any standard exception as a BackendError that names
// the file and the depot, so callers see one error type with the cause in its text.
void DepotserverPackageManager::install_package(const std::string& filename, const InstallOptions& options) {
  install_log().info("{}", kSeparator);
  InstallOptions normalised = options;
  if (options.force_product_id) {
    // Converted once, so that the log and the installation use the same id. This happens before
    // the try block, so an id that is refused here is reported without the "Failed to install"
    // text.
    normalised.force_product_id = kelm::types::forceProductId(Value(*options.force_product_id));
    install_log().notice("Installing package file '{}' as '{}' on depot '{}'", filename, *normalised.force_product_id,
                         depot_id_);
  } else {
    install_log().notice("Installing package file '{}' on depot '{}'", filename, depot_id_);
  }
  try {
    install(filename, normalised);
  } catch (const std::exception& error) {
    install_log().error("Failed to install package '{}' on depot '{}': {}", filename, depot_id_,
                        kelm::exceptions::error_text(error));
    throw BackendError(fmt::format("Failed to install package '{}' on depot '{}': {}", filename, depot_id_,
                                   kelm::exceptions::error_text(error)));
  }
}

// Does the installation in an order that matters: read the old versions, lock, check dependencies,
// run preinst, replace files, bring dependencies, properties and states up to date, run postinst,
// set rights, unlock. A failure between locking and unlocking leaves the flag set and undoes
// nothing already done.
void DepotserverPackageManager::install(const std::string& filename_arg, const InstallOptions& options) {
  const rpc::GroupServices& services = backend_.group_services();
  // Both services are tested before anything is changed, since the rights are needed only near the
  // end, when files and objects have already been replaced.
  if (!services.redis) throw std::runtime_error("The Redis access is not available in this process");
  if (!services.rights) throw std::runtime_error("The file rights are not available in this process");

  // The package and the temporary directories only where the file services may work.
  const std::string filename = depot_file_path(kelm::types::forceFilename(Value(filename_arg))).string();
  Map property_default_values = kelm::types::forceDict(options.property_default_values);
  for (auto& [key, values] : property_default_values) {
    // Null from the caller means no values. For a property with fixed choices an empty list later
    // gives way to the defaults; for other properties it is stored as an empty list.
    if (values.is_null()) values = List{};
  }

  std::error_code status_error;
  // The error_code overload returns false when the path cannot be examined, so that case gets the
  // same message as a missing file.
  if (!fs::is_regular_file(filename, status_error)) {
    throw BackendIOError(fmt::format("Package file '{}' does not exist or can not be accessed.", filename));
  }
  if (::access(filename.c_str(), R_OK) != 0) {
    throw BackendIOError(fmt::format("Read access denied for package file '{}'", filename));
  }

  const fs::path temp_base =
      options.temp_dir ? depot_file_path(*options.temp_dir) : fs::path(kelm::utils::fixed_path(config::TMP_DIR));
  kelm::package::KelmPackage package(std::nullopt, temp_base);
  // Declared outside the block because the clean-up calls after it still need the product id and
  // the properties when the unpacked package is no longer used.
  std::string product_id;
  ObjectList properties;
  {
    kelm::utils::TempDir temp = kelm::utils::make_temp_dir(temp_base);
    kelm::package::ExtractPackageOptions extract;
    if (options.force_product_id) {
      install_log().info("Forcing product id '{}'", *options.force_product_id);
      extract.new_product_id = options.force_product_id;
    }
    package.extract_package_archive(filename, temp.path(), extract);
    if (!package.product) throw BackendIOError(fmt::format("Cannot extract product from {}", filename));
    const BaseObject& product = *package.product;
    product_id = text_of(product.get("id"));
    // The id becomes a directory name below the depot, and that directory is deleted recursively
    // further down. An empty id or "." would name the depot directory itself, ".." its parent, and
    // a slash some deeper or unrelated path.
    if (product_id.empty() || product_id == "." || product_id == ".." || product_id.find('/') != std::string::npos) {
      throw BackendIOError(fmt::format("Cannot extract product from {}", filename));
    }
    const std::string product_version = text_of(product.get("productVersion"));
    const std::string package_version = text_of(product.get("packageVersion"));

    // Must be read before lock_product, which writes the record with the new versions. Both stay
    // empty on a first installation or when reading fails; they only feed the scripts'
    // environment, so a failure is merely logged.
    std::string old_product_version;
    std::string old_package_version;
    try {
      const ObjectList old = objects("productOnDepot_getObjects", {{"productId", product_id}, {"depotId", depot_id_}});
      if (!old.empty()) {
        old_product_version = text_of(old.front()->get("productVersion"));
        old_package_version = text_of(old.front()->get("packageVersion"));
      }
    } catch (const std::exception& error) {
      install_log().debug("Failed to read the installed version: {}", kelm::exceptions::error_text(error));
    }

    install_log().info("Creating product in backend");
    (void)call("product_createObjects", List{Value(List{Value(product.to_hash())})});
    lock_product(product, options.force);

    install_log().info("Checking package dependencies");
    check_dependencies(package);

    const fs::path depot_dir = kelm::utils::fixed_path(config::DEPOT_DIR);
    const fs::path client_data_dir = depot_dir / product_id;
    const kelm::system::Environment env{{"DEPOT_ID", depot_id_},
                                        {"OLD_PRODUCT_VERSION", old_product_version},
                                        {"OLD_PACKAGE_VERSION", old_package_version},
                                        {"BOOT_DIR", config::BOOT_DIR()}};
    // The limit is passed separately to the preinst and the postinst run, so each has the full
    // time.
    const auto timeout = std::chrono::seconds(config::PACKAGE_SCRIPT_TIMEOUT);
    // preinst runs while the old client data is still in place, so it can look at or save files of
    // the previous version.
    for (const std::string& line : run_package_script(package, temp.path() / "KELM" / "preinst", client_data_dir, env, timeout)) {
      install_log().info("[preinst] {}", line);
    }

    install_log().info("Deleting old client-data dir");
    // symlink_status does not follow links, so even a dangling link is found. remove_all then
    // deletes the link itself and not the directory it points to.
    if (fs::exists(fs::symlink_status(client_data_dir))) fs::remove_all(client_data_dir);
    install_log().info("Unpacking package files");
    fs::create_directories(depot_dir);
    // The old directory is gone and the parent exists, so the move can be a plain rename. A
    // package without CLIENT_DATA still gets an empty directory, which the content file and the
    // rights step below work on.
    if (fs::is_directory(temp.path() / "CLIENT_DATA")) {
      move_tree(temp.path() / "CLIENT_DATA", client_data_dir);
    } else {
      fs::create_directory(client_data_dir);
    }
    if (fs::is_directory(temp.path() / "SERVER_DATA")) {
      install_log().info("Unpacking SERVER_DATA");
      (void)copy_server_data(temp.path() / "SERVER_DATA");
    }

    // Dependencies of this version: the package's, inserted or replaced, and no others.
    const Map version_filter{{"productId", product_id}, {"productVersion", product_version},
                             {"packageVersion", package_version}};
    ObjectList dependencies;
    // With a forced id the package's objects may still carry another product id, so it is replaced
    // in copies and the loaded package stays as it was extracted.
    for (const ObjectPtr& dependency : package.product_dependencies) {
      auto copy = std::make_shared<BaseObject>(*dependency);
      if (options.force_product_id) copy->set("productId", product_id);
      dependencies.push_back(std::move(copy));
    }
    // Reads the stored objects before creating the wanted ones and returns that earlier list, so
    // delete_missing can work out what the new package dropped. Despite the name, nothing is
    // deleted here.
    const auto replace_version_objects = [&](std::string_view prefix, const ObjectList& wanted) {
      const ObjectList existing = objects(fmt::format("{}_getObjects", prefix), version_filter);
      if (!wanted.empty()) (void)call(fmt::format("{}_createObjects", prefix), List{Value(hashes(wanted))});
      return existing;
    };
    // Deletes what existed before but is not wanted any more, compared by ident. With A and B
    // stored and B and C wanted, B and C have already been written and only A is deleted here.
    const auto delete_missing = [&](std::string_view prefix, const ObjectList& existing, const ObjectList& wanted) {
      std::unordered_set<std::string> kept;
      for (const ObjectPtr& object : wanted) kept.insert(object->getIdent());
      ObjectList gone;
      for (const ObjectPtr& object : existing) {
        if (!kept.contains(object->getIdent())) gone.push_back(object);
      }
      if (!gone.empty()) (void)call(fmt::format("{}_deleteObjects", prefix), List{Value(hashes(gone))});
    };
    delete_missing("productDependency", replace_version_objects("productDependency", dependencies), dependencies);

    for (const ObjectPtr& property : package.product_properties) {
      auto copy = std::make_shared<BaseObject>(*property);
      if (options.force_product_id) copy->set("productId", product_id);
      properties.push_back(std::move(copy));
    }
    const ObjectList existing_properties = replace_version_objects("productProperty", properties);
    // The depot's values: for fixed choices only the caller's values among the choices, else the
    // property's defaults.
    for (const ObjectPtr& property : properties) {
      const Value& possible = property->get("possibleValues");
      // Editable properties and those without a list of choices keep whatever the caller gave,
      // without filtering.
      if (property->get("editable").truthy() || !possible.is_list() || possible.as_list().empty()) continue;
      const std::string property_id = text_of(property->get("propertyId"));
      List values;
      if (const Value* given = property_default_values.find(property_id); given != nullptr && given->is_list()) {
        for (const Value& value : given->as_list()) {
          if (std::find(possible.as_list().begin(), possible.as_list().end(), value) != possible.as_list().end()) {
            values.push_back(value);
          }
        }
      }
      // With the choices "a" and "b", the caller's "b" and "x" leave "b". If only "x" was given,
      // or nothing at all, the list is empty and the property's defaults take its place.
      if (values.empty()) {
        const Value& defaults = property->get("defaultValues");
        if (defaults.is_list()) values = defaults.as_list();
      }
      property_default_values[property_id] = std::move(values);
    }
    delete_missing("productProperty", existing_properties, properties);

    install_log().info("Deleting product property states of product {} on depot '{}'", product_id, depot_id_);
    // The depot's own states are removed entirely, so values belonging to the previous version
    // cannot survive; fresh states are created for each property below.
    const ObjectList depot_states =
        objects("productPropertyState_getObjects", {{"productId", product_id}, {"objectId", depot_id_}});
    if (!depot_states.empty()) (void)call("productPropertyState_deleteObjects", List{Value(hashes(depot_states))});

    install_log().info("Deleting not needed property states of product {}", product_id);
    {
      // Collects the property ids of every stored version of the product, not just this one.
      // States are then removed for any object, clients included, but only if no version knows
      // their property any more.
      std::set<std::string> property_ids;
      for (const ObjectPtr& property : objects("productProperty_getObjects", {{"productId", product_id}})) {
        property_ids.insert(text_of(property->get("propertyId")));
      }
      ObjectList unneeded;
      for (const ObjectPtr& state : objects("productPropertyState_getObjects", {{"productId", product_id}})) {
        if (!property_ids.contains(text_of(state->get("propertyId")))) unneeded.push_back(state);
      }
      if (!unneeded.empty()) (void)call("productPropertyState_deleteObjects", List{Value(hashes(unneeded))});
    }

    install_log().info("Setting product property states in backend");
    ObjectList states;
    for (const ObjectPtr& property : properties) {
      const std::string property_id = text_of(property->get("propertyId"));
      // The state starts with the property's defaults. If setting the chosen values throws, the
      // error is logged, the defaults remain and the installation goes on.
      auto state = std::make_shared<BaseObject>(kelm::objects::make_object(
          "ProductPropertyState", Map{{"productId", product_id},
                                      {"propertyId", property_id},
                                      {"objectId", depot_id_},
                                      {"values", property->get("defaultValues")}}));
      if (const Value* values = property_default_values.find(property_id); values != nullptr) {
        try {
          state->set("values", *values);
        } catch (const std::exception& error) {
          install_log().error("Failed to set default values to {} for productPropertyState {}: {}", kelm::types::repr(*values),
                              state->repr(), kelm::exceptions::error_text(error));
        }
      }
      states.push_back(std::move(state));
    }
    if (!states.empty()) (void)call("productPropertyState_createObjects", List{Value(hashes(states))});

    // postinst runs once the new files and property states are in place, so it can rely on both.
    for (const std::string& line :
         run_package_script(package, temp.path() / "KELM" / "postinst", client_data_dir, env, timeout)) {
      install_log().info("[postinst] {}", line);
    }

    (void)call("productOnDepot_updateInstallationTime",
               List{product_id, product_version, package_version, depot_id_});

    // The content file is made after postinst, so that files the script leaves in the client data
    // directory are already there.
    if (product.getType() == "NetbootProduct") {
      install_log().debug("Not creating package content file for NetbootProduct");
    } else if (options.suppress_package_content_file_generation) {
      install_log().debug("Suppressed generation of package content file");
    } else {
      (void)kelm::package::create_package_content_file(client_data_dir);
    }

    // Comes after the last step that writes into the product directory, so the content file
    // receives its rights as well.
    services.rights->set_rights(fmt::format("{}/{}", config::DEPOT_DIR, product_id));

    install_log().notice("Unlocking product '{}' {}-{} on depot '{}'", product_id, product_version, package_version,
                         depot_id_);
    // The record is read again instead of reusing the one written when locking, because the update
    // sends the whole hash and would otherwise overwrite changes made to the record since then.
    const ObjectList records = objects("productOnDepot_getObjects", {{"productId", product_id},
                                                                     {"productVersion", product_version},
                                                                     {"packageVersion", package_version},
                                                                     {"depotId", depot_id_}});
    if (!records.empty()) {
      Map record = records.front()->to_hash();
      record["locked"] = false;
      (void)call("productOnDepot_updateObject", List{Value(std::move(record))});
    }
  }
  // These run after unlocking. clean_up_products depends on the new record being stored, because
  // that record is what keeps the new version from being deleted. An exception from either call
  // still makes install_package report a failure.
  clean_up_products(product_id);
  clean_up_product_property_states(properties, product_id);
}

// Deletes product versions that no depot holds any more. If one depot has 1.0-1 and another 1.0-2,
// both stay and a stored 0.9-1 goes.
void DepotserverPackageManager::clean_up_products(const std::string& product_id) {
  std::set<std::string> held;
  for (const ObjectPtr& record : objects("productOnDepot_getObjects", {{"productId", product_id}})) {
    // Built in the form that a product's getIdent is compared with below: id, product version and
    // package version joined by semicolons, such as "app;1.0;1".
    held.insert(fmt::format("{};{};{}", product_id, text_of(record->get("productVersion")),
                            text_of(record->get("packageVersion"))));
  }
  ObjectList unused;
  for (const ObjectPtr& product : objects("product_getObjects", {{"id", product_id}})) {
    if (!held.contains(product->getIdent())) unused.push_back(product);
  }
  if (!unused.empty()) (void)call("product_deleteObjects", List{Value(hashes(unused))});
}

// Brings the states of this depot's clients in line with the choices of the new version. Only
// non-editable properties with a non-empty list of choices are looked at; states that already fit
// are not written.
void DepotserverPackageManager::clean_up_product_property_states(const ObjectList& properties,
                                                                 const std::string& product_id) {
  std::map<std::string, ObjectPtr> fixed;
  for (const ObjectPtr& property : properties) {
    const Value& possible = property->get("possibleValues");
    if (property->get("editable").truthy() || !possible.is_list() || possible.as_list().empty()) continue;
    fixed.emplace(text_of(property->get("propertyId")), property);
  }
  if (fixed.empty()) return;
  const std::vector<std::string> clients = client_ids();
  if (clients.empty()) return;
  List client_list(clients.begin(), clients.end());
  List property_ids;
  for (const auto& [id, property] : fixed) property_ids.emplace_back(id);
  ObjectList deletions;
  ObjectList updates;
  for (const ObjectPtr& state : objects("productPropertyState_getObjects", {{"objectId", client_list},
                                                                            {"productId", product_id},
                                                                            {"propertyId", property_ids}})) {
    const auto found = fixed.find(text_of(state->get("propertyId")));
    if (found == fixed.end()) continue;
    const BaseObject& property = *found->second;
    const List& possible = property.get("possibleValues").as_list();
    const bool is_bool = property.getType() == "BoolProductProperty";
    const bool is_text = property.getType() == "UnicodeProductProperty";
    List kept;
    bool changed = false;
    const Value& values = state->get("values");
    // A value that is not a list is treated as empty. Nothing is then marked as changed, and the
    // state stays as it is.
    for (const Value& value : values.is_list() ? values.as_list() : List{}) {
      if (std::find(possible.begin(), possible.end(), value) != possible.end()) {
        kept.push_back(value);
        continue;
      }
      changed = true;
      if (is_bool) {
        // A value stored in another form is converted and kept as a real boolean if that boolean
        // is among the choices; otherwise it is dropped.
        const Value as_bool(kelm::types::forceBool(value));
        if (std::find(possible.begin(), possible.end(), as_bool) != possible.end()) kept.push_back(as_bool);
      } else if (is_text && value.is_string()) {
        // Text that differs only in case is replaced by the spelling of the choice: a stored "Yes"
        // becomes "yes" when the property offers "yes".
        const std::string lower = kelm::utils::to_lower(value.as_string());
        const auto match = std::find_if(possible.begin(), possible.end(), [&](const Value& choice) {
          return choice.is_string() && kelm::utils::to_lower(choice.as_string()) == lower;
        });
        if (match != possible.end()) kept.push_back(*match);
      }
    }
    if (!changed) continue;
    // A state with no valid value left is deleted rather than stored with an empty list. If some
    // values survive, a copy of the state is updated with just those.
    if (kept.empty()) {
      deletions.push_back(state);
    } else {
      auto updated = std::make_shared<BaseObject>(*state);
      updated->set("values", Value(std::move(kept)));
      updates.push_back(std::move(updated));
    }
  }
  if (!deletions.empty()) (void)call("productPropertyState_deleteObjects", List{Value(hashes(deletions))});
  if (!updates.empty()) (void)call("productPropertyState_updateObjects", List{Value(hashes(updates))});
}

// Takes the arguments unconverted and converts them inside the try block, so an invalid product id
// or flag is also logged and reported as a failed uninstallation.
void DepotserverPackageManager::uninstall_package(const Value& product_id_arg, const Value& force_arg,
                                                  const Value& delete_files_arg) {
  install_log().info("{}", kSeparator);
  // The messages need a printable form of the id before it has been checked, hence repr for
  // anything that is not a string.
  const std::string shown = product_id_arg.is_string() ? product_id_arg.as_string() : kelm::types::repr(product_id_arg);
  install_log().notice("Uninstalling product '{}' on depot '{}'", shown, depot_id_);
  try {
    uninstall(kelm::types::forceProductId(product_id_arg), kelm::types::forceBool(force_arg),
              kelm::types::forceBool(delete_files_arg));
  } catch (const std::exception& error) {
    install_log().error("Failed to uninstall product '{}' on depot '{}': {}", shown, depot_id_,
                        kelm::exceptions::error_text(error));
    throw BackendError(fmt::format("Failed to uninstall product '{}' on depot '{}': {}", shown, depot_id_,
                                   kelm::exceptions::error_text(error)));
  }
}

// Checks whether clients use the product, locks the record, deletes the files if asked and removes
// the record last. If deleting files throws, the record remains, still locked, and a repeated call
// needs force.
void DepotserverPackageManager::uninstall(const std::string& product_id, bool force, bool delete_files) {
  // Removal of a product in use is allowed unless the configuration exists and its first default
  // value converts to false.
  bool allow_remove_in_use = true;
  const ObjectList configs = objects("config_getObjects", {{"id", "allow_to_remove_package_in_use"}});
  if (!configs.empty()) {
    const Value& defaults = configs.front()->get("defaultValues");
    if (defaults.is_list() && !defaults.as_list().empty()) {
      allow_remove_in_use = kelm::types::forceBool(defaults.as_list().front());
    }
  }
  const std::vector<std::string> clients = client_ids();
  std::size_t installed = 0;
  std::size_t requested = 0;
  if (!clients.empty()) {
    ObjectList with_request;
    for (const ObjectPtr& record : objects("productOnClient_getObjects",
                                           {{"productId", product_id}, {"clientId", List(clients.begin(), clients.end())}})) {
      if (text_of(record->get("installationStatus")) == "installed") ++installed;
      const std::string request = text_of(record->get("actionRequest"));
      // An empty request and "none" both mean that nothing is pending. A record can add to both
      // counts, for instance when it is installed and has an update requested.
      if (!request.empty() && request != "none") {
        ++requested;
        with_request.push_back(record);
      }
    }
    // When removal is allowed, pending requests are set to "none" first, so no client keeps a
    // request for a product this depot is about to lose.
    if (allow_remove_in_use && !with_request.empty()) {
      ObjectList reset;
      for (const ObjectPtr& record : with_request) {
        auto copy = std::make_shared<BaseObject>(*record);
        copy->set("actionRequest", "none");
        reset.push_back(std::move(copy));
      }
      (void)call("productOnClient_updateObjects", List{Value(hashes(reset))});
    }
  }
  // With removal disallowed, a single installed client or pending request is enough to refuse.
  // Three installed clients and one request raise the integrity error without force, and only a
  // warning with it.
  if (!allow_remove_in_use && (installed > 0 || requested > 0)) {
    install_log().notice("Product '{}' currently installed on {} clients, action requests set on {} clients", product_id,
                         installed, requested);
    if (!force) {
      throw kelm::exceptions::BackendReferentialIntegrityError(fmt::format(
          "Product '{}' currently installed on {} clients action requests set on {} clients, use argument 'force' to "
          "ignore",
          product_id, installed, requested));
    }
    install_log().warning("Uninstall of product '{}' forced which is installed on {} clients, action requests set on {} "
                          "clients",
                          product_id, installed, requested);
  }

  // Only Redis is required here; unlike an installation, removal sets no file rights.
  if (!backend_.group_services().redis) throw std::runtime_error("The Redis access is not available in this process");
  // Kept outside the locked block because the same records are deleted at the end of the method.
  ObjectList records;
  {
    // The test and the setting of the flag as one step, as for an installation.
    redis::RedisLock lock(*backend_.group_services().redis,
                          fmt::format("product-install:{}:{}", depot_id_, product_id), 2.0);
    records = objects("productOnDepot_getObjects", {{"productId", product_id}, {"depotId", depot_id_}});
    // Unlike lock_product, which creates a missing record, an uninstallation needs an existing one
    // and fails without it.
    if (records.empty()) {
      throw kelm::exceptions::BackendBadValueError(
          fmt::format("Product '{}' is not installed on depot '{}'", product_id, depot_id_));
    }
    if (records.front()->get("locked").truthy()) {
      install_log().notice("Product '{}' currently locked on depot '{}'", product_id, depot_id_);
      if (!force) {
        throw kelm::exceptions::BackendTemporaryError(fmt::format(
            "Product '{}' currently locked on depot '{}', use argument 'force' to ignore", product_id, depot_id_));
      }
      install_log().warning("Uninstall of locked product '{}' forced", product_id);
    }
    install_log().notice("Locking product '{}' on depot '{}'", product_id, depot_id_);
    Map record = records.front()->to_hash();
    record["locked"] = true;
    (void)call("productOnDepot_updateObject", List{Value(std::move(record))});
  }

  // Brings the local object in line with the flag just stored through the separate hash, so the
  // later delete call describes the record as it now is.
  records.front()->set("locked", true);
  // The Redis lock's scope has ended by now; the stored flag holds off installations without force
  // while the files are being deleted.
  if (delete_files) {
    const fs::path depot_dir = kelm::utils::fixed_path(config::DEPOT_DIR);
    // Iterating over a missing directory would throw, so without a depot directory the record
    // alone is removed.
    if (fs::is_directory(depot_dir)) {
      const std::string wanted = kelm::utils::to_lower(product_id);
      for (const auto& entry : fs::directory_iterator(depot_dir)) {
        // Names are compared without regard to case, so removing "myapp" also deletes a directory
        // called "MyApp". Each matching entry is deleted, not just the first.
        if (kelm::utils::to_lower(entry.path().filename().string()) != wanted) continue;
        install_log().info("Deleting client data dir '{}'", entry.path().string());
        fs::remove_all(entry.path());
      }
    }
  }
  (void)call("productOnDepot_deleteObjects", List{Value(hashes(records))});
}

namespace {

// The manager for a call: this server must be a depot (configuration servers are) of the backend.
DepotserverPackageManager package_manager(const rpc::BackendProtocol& backend, const acl::CallContext& context) {
  const std::string& depot_id = backend.depot_id();
  const Value idents = kelm::objects::to_value(backend.registry().call(
      context, "host_getIdents", List{}, Map{{"type", "KelmDepotserver"}, {"id", depot_id}}));
  // Thrown before install_package or uninstall_package is entered, so this error reaches the
  // caller without their "Failed to" text.
  if (!idents.is_list() || idents.as_list().empty()) {
    install_log().info("Depot '{}' not found in backend", depot_id);
    throw std::runtime_error("Not a depotserver");
  }
  return DepotserverPackageManager(backend, context, depot_id);
}

// Null is how an omitted optional argument arrives, given the defaults registered below. Any other
// value is converted to text.
std::optional<std::string> optional_text(const Value& value) {
  if (value.is_null()) return std::nullopt;
  return kelm::types::forceString(value);
}

}  // namespace

// Registers the install and uninstall methods. The handlers capture the backend by reference, so
// it must outlive the registry entries. They read arguments by position, which ties the indices to
// the order of the params lists: args[5] is the sixth parameter.
void register_package_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  registry.add({.name = "depot_installPackage",
                .params = {{.name = "filename"},
                           {.name = "force", .default_value = Value(false)},
                           {.name = "propertyDefaultValues", .default_value = Value()},
                           {.name = "tempDir", .default_value = Value()},
                           {.name = "forceProductId", .default_value = Value()},
                           {.name = "suppressPackageContentFileGeneration", .default_value = Value(false)}},
                .handler = [&backend](rpc::BoundArgs& args) {
                  // Needs a name: an unnamed temporary would end at once, and the log lines of the
                  // installation would not carry the context.
                  auto scope = kelm::logging::log_context(Value(Map{{"instance", "package_install"}}), false);
                  const std::string filename = kelm::types::forceString(args[0]);
                  InstallOptions options{.force = kelm::types::forceBool(args[1]),
                                         .property_default_values = args[2],
                                         .temp_dir = optional_text(args[3]),
                                         .force_product_id = optional_text(args[4]),
                                         .suppress_package_content_file_generation = kelm::types::forceBool(args[5])};
                  package_manager(backend, args.context()).install_package(filename, options);
                  return ObjectValue();
                }});
  registry.add({.name = "depot_uninstallPackage",
                .params = {{.name = "productId"},
                           {.name = "force", .default_value = Value(false)},
                           {.name = "deleteFiles", .default_value = Value(true)}},
                .handler = [&backend](rpc::BoundArgs& args) {
                  // The raw values are handed over on purpose, since uninstall_package does the
                  // conversion where its errors are caught.
                  package_manager(backend, args.context()).uninstall_package(args[0], args[1], args[2]);
                  return ObjectValue();
                }});
}

}  // namespace vozarerid::backend::depot
