#pragma once
// Installation and removal of product packages on this server's depot: the package's files go to
// "<DEPOT_DIR>/<product id>", its product, dependencies, properties and the depot's property
// values to the management database. Every object method is called by name through the backend's
// registry under the caller's context, so the caller's access rights apply (and on a depot server
// the calls go on to the configuration server) while files, scripts and rights stay local.
//
// The product-on-depot record's `locked` flag marks a product whose files are being changed. Its
// test and its setting are one step under the Redis lock "product-install:<depot id>:<product
// id>", so two installations of one product on one depot never both pass the test.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/package/kelm_package.hpp"
#include "common/types/value.hpp"
#include "server/backend/acl/call_context.hpp"
#include "server/backend/framework/backend_protocol.hpp"

namespace vozarerid::backend::depot {

struct InstallOptions {
  bool force = false;
  // Property id to value list; null: none.
  kelm::types::Value property_default_values = {};
  // Base of the temporary directories; none: TMP_DIR.
  std::optional<std::string> temp_dir = std::nullopt;
  std::optional<std::string> force_product_id = std::nullopt;
  bool suppress_package_content_file_generation = false;
};

class DepotserverPackageManager {
 public:
  // `backend` must outlive the manager; its `group_services()` must carry `redis` and `rights`.
  DepotserverPackageManager(const rpc::BackendProtocol& backend, acl::CallContext context, std::string depot_id);

  // Installs the package file; every failure after the forced id's check becomes BackendError
  // "Failed to install package '<file>' on depot '<depot id>': <error>".
  void install_package(const std::string& filename, const InstallOptions& options);
  // Removes the product from the depot; failures become BackendError "Failed to uninstall
  // product '<id>' on depot '<depot id>': <error>".
  void uninstall_package(const kelm::types::Value& product_id, const kelm::types::Value& force,
                         const kelm::types::Value& delete_files);
  // BackendUnaccomplishableError for a package dependency that the depot does not fulfil.
  void check_dependencies(const kelm::package::KelmPackage& package);

 private:
  kelm::objects::ObjectList objects(std::string_view method, kelm::types::Map filter = {}) const;
  kelm::objects::ObjectValue call(std::string_view method, kelm::types::List args, kelm::types::Map kwargs = {}) const;
  void lock_product(const kelm::objects::BaseObject& product, bool force);
  void install(const std::string& filename, const InstallOptions& options);
  void uninstall(const std::string& product_id, bool force, bool delete_files);
  void clean_up_products(const std::string& product_id);
  void clean_up_product_property_states(const kelm::objects::ObjectList& properties, const std::string& product_id);
  std::vector<std::string> client_ids() const;

  const rpc::BackendProtocol& backend_;
  acl::CallContext context_;
  std::string depot_id_;
};

// Copies the files below the unpacked "SERVER_DATA" to "/" joined with their relative paths (a
// first component "tftpboot" or "$BOOT_DIR" goes below BOOT_DIR) when the target, resolved, lies
// within "/tmp", "/var/lib/kelm" or BOOT_DIR (all below the fixed-path root). Directories and the
// file are made step by step below the resolved allowed directory without following links, so a
// link planted after the check does not redirect the write. Refused targets are logged as a
// warning and returned.
std::vector<std::string> copy_server_data(const std::filesystem::path& server_data_dir);

// Registers depot_installPackage and depot_uninstallPackage.
void register_package_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry);

}  // namespace vozarerid::backend::depot
