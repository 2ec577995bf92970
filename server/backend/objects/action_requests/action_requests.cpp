/*
 * Registers RPC methods that mostly forward to other registered methods under the caller's own
 * context and shape the answer. The request with dependencies reads the client's depot, the
 * product on that depot and the client's present record, then passes one merged record to the
 * update method that follows dependencies. Setting rights runs an administrator test, a path test
 * and an existence test, in that order, before an external program is started through sudo, so a
 * refused path starts no process. The service time comes straight from the system clock.
 */
#include "server/backend/objects/action_requests/action_requests.hpp"

#include <fmt/format.h>
#include <sys/time.h>

#include <array>
#include <ctime>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/system/execute.hpp"
#include "common/types/force.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/config/constants.hpp"

namespace vozarerid::backend::action_requests {

namespace fs = std::filesystem;

namespace {

using kelm::objects::ObjectValue;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using rpc::BoundArgs;
using rpc::MethodSpec;

kelm::logging::KELMLogger& rights_log() { return kelm::logging::get_logger("vozarerid.backend.rights"); }

// Dispatches by name through the registry with the context of the incoming call, so the target
// method runs on behalf of the same caller.
ObjectValue call(rpc::BackendProtocol& backend, const BoundArgs& args, std::string_view method, List params = {},
                 Map keywords = {}) {
  return backend.registry().call(args.context(), method, std::move(params), std::move(keywords));
}

// Three reads come before the single write, so a product that is missing on the depot ends in an
// exception while nothing has been changed yet.
ObjectValue set_request_with_dependencies(rpc::BackendProtocol& backend, const BoundArgs& args) {
  const std::string product_id = kelm::types::forceProductId(args[0]);
  const std::string client_id = kelm::types::forceHostId(args[1]);
  std::string request = kelm::types::forceActionRequest(args[2]).value_or("");
  // An absent or empty request becomes the word "none", so the record states explicitly that
  // nothing is to be done.
  if (request.empty()) request = "none";

  const Value depot_id = kelm::objects::to_value(call(backend, args, "getDepotId", List{client_id}));
  const kelm::objects::ObjectList on_depot =
      call(backend, args, "productOnDepot_getObjects", {}, Map{{"productId", product_id}, {"depotId", depot_id}})
          .objects();
  // The lookup is limited to the client's own depot: a product that exists elsewhere does not
  // count. The test also guards front() below, from which a new record takes its product type.
  if (on_depot.empty()) {
    throw kelm::exceptions::BackendMissingDataError(
        fmt::format("Product '{}' not found on depot '{}'", product_id, kelm::types::to_text(depot_id)));
  }
  const kelm::objects::ObjectList on_client =
      call(backend, args, "productOnClient_getObjects", {}, Map{{"productId", product_id}, {"clientId", client_id}})
          .objects();
  Map record;
  if (!on_client.empty()) {
    // The stored record is copied whole and one field replaced, so values such as its actionResult
    // survive the update.
    record = on_client.front()->to_hash();
    record.insert_or_assign("actionRequest", request);
  } else {
    // A client without a record counts as not having the product, hence the installation status
    // written here.
    record = Map{{"type", "ProductOnClient"},
                 {"productId", product_id},
                 {"productType", on_depot.front()->get("productType")},
                 {"clientId", client_id},
                 {"installationStatus", "not_installed"},
                 {"actionRequest", request}};
  }
  (void)call(backend, args, "productOnClient_updateObjectsWithDependencies", List{List{Value(std::move(record))}});
  return ObjectValue();
}

// "2024-05-06 07:08:09.123456" in local time, or in UTC followed by "+00:00"; the fraction is
// left out when the microseconds are zero.
std::string service_time(bool utc) {
  // Read once: date and fraction come from the same instant and cannot fall into different
  // seconds.
  timeval now{};
  ::gettimeofday(&now, nullptr);
  std::tm parts{};
  if (utc) {
    ::gmtime_r(&now.tv_sec, &parts);
  } else {
    ::localtime_r(&now.tv_sec, &parts);
  }
  std::array<char, 32> date{};
  // A four-digit year gives 19 characters, which fit the 32 bytes together with the closing null.
  // The returned length excludes that null.
  const std::size_t length = std::strftime(date.data(), date.size(), "%Y-%m-%d %H:%M:%S", &parts);
  std::string text(date.data(), length);
  // Padded to six digits: 1234 microseconds give ".001234", whereas ".1234" would be a different
  // time.
  if (now.tv_usec != 0) text += fmt::format(".{:06}", now.tv_usec);
  if (utc) text += "+00:00";
  return text;
}

// Fetches the whole ident list and takes its size, so the cost grows with the number of objects.
// The "str" form of the idents has no influence on the count.
std::int64_t count_of(rpc::BackendProtocol& backend, const BoundArgs& args, std::string_view method) {
  return static_cast<std::int64_t>(
      kelm::objects::to_value(call(backend, args, method, List{"str"})).as_list().size());
}

// `path` with its symbolic links resolved as far as it exists.
fs::path resolved(const fs::path& path) {
  std::error_code error;
  // The overload with an error code does not throw on a file system error; the path then stays as
  // given.
  fs::path real = fs::weakly_canonical(path, error);
  return error ? path : real;
}

// True when `path` is `directory` or lies beneath it, compared component by component.
bool within(const fs::path& path, const fs::path& directory) {
  auto part = path.begin();
  // Whole components are compared, so "/var/lib/kelm/depot2" is not within "/var/lib/kelm/depot"
  // although its text begins the same way.
  for (const auto& component : directory) {
    // A trailing slash yields an empty component, which must not count as a name of its own.
    if (component.empty()) continue;
    while (part != path.end() && part->empty()) ++part;
    if (part == path.end() || *part != component) return false;
    ++part;
  }
  // The components of the directory are used up; whatever is left of the path lies beneath it.
  return true;
}

ObjectValue set_rights(const BoundArgs& args) {
  // Tested ahead of the path, so a caller who is refused learns nothing about which paths exist.
  if (!args.context().is_admin()) throw kelm::exceptions::BackendPermissionDeniedError("Access denied");
  const std::string given = args[0].is_null() ? kelm::utils::fixed_path(config::DEPOT_DIR) : kelm::types::forceString(args[0]);
  const fs::path path = rights_path(given);
  std::error_code error;
  // symlink_status looks at the entry itself and does not follow a link in the last place. A
  // status that cannot be read counts as not existing.
  if (!fs::exists(fs::symlink_status(path, error))) {
    throw kelm::exceptions::BackendIOError(fmt::format("The path '{}' does not exist", path.string()));
  }
  rights_log().debug("Going to set rights for path '{}'", path.string());
  // Accepting any exit code leaves the judgement to the lines below, which log it and raise a
  // message that names the path.
  const kelm::system::ProcessOutput output =
      kelm::system::execute({"sudo", "kelm-set-rights", path.string()}, kelm::system::AllowedExitCodes::any());
  rights_log().debug("Finished setting rights. Exit code: {}", output.exit_code);
  if (output.exit_code != 0) {
    throw std::runtime_error(fmt::format(
        "Setting rights on '{}' failed. Did you run 'kelm-setup --patch-sudoers-file'?", path.string()));
  }
  return ObjectValue(Value(fmt::format("Changing rights at '{}' successful.", path.string())));
}

}  // namespace

fs::path rights_path(const std::string& path) {
  // Works on the text alone: "depot/product/../../depot2" becomes "depot2" beside the depot and is
  // refused below.
  fs::path normal = fs::path(path).lexically_normal();
  // "/var/lib/kelm/depot/" names the directory itself.
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) normal = normal.parent_path();
  const fs::path real = resolved(normal);
  // The two flags may be met by different directories: a depot link into the workbench is inside
  // by its name in the depot and really inside by its target in the workbench.
  bool inside = false;
  bool really_inside = false;
  for (std::string_view directory : {config::DEPOT_DIR, config::WORKBENCH_DIR, config::REPOSITORY_DIR}) {
    const fs::path base(kelm::utils::fixed_path(directory));
    inside = inside || within(normal, base.lexically_normal());
    // A symbolic link below a directory (which package scripts can make) must not lead out of them.
    really_inside = really_inside || within(real, resolved(base));
  }
  // The unresolved form is returned, so a link is handed on under its own name.
  if (inside && really_inside) return normal;
  throw kelm::exceptions::ValueError(fmt::format("Path '{}' is not in a valid directory", normal.string()));
}

// The handlers keep a reference to the backend, which must therefore outlive the methods
// registered here.
void register_action_request_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  MethodSpec request{.name = "setProductActionRequest", .params = {{"productId"}, {"clientId"}, {"actionRequest"}}};
  request.check_acl = false;
  request.alternative_method = "productOnClient_updateObjects";
  request.handler = [&backend](BoundArgs& args) {
    return call(backend, args, "setProductState", List{args[0], args[1]}, Map{{"actionRequest", args[2]}});
  };
  registry.add(std::move(request));

  MethodSpec with_dependencies{.name = "setProductActionRequestWithDependencies",
                               .params = {{"productId"}, {"clientId"}, {"actionRequest"}}};
  with_dependencies.check_acl = false;
  // Naming an alternative does not make a method deprecated; the wrapper rpc::deprecated used
  // further down does that.
  with_dependencies.alternative_method = "productOnClient_updateObjects";
  with_dependencies.handler = [&backend](BoundArgs& args) { return set_request_with_dependencies(backend, args); };
  registry.add(std::move(with_dependencies));

  MethodSpec read_only{.name = "userIsReadOnlyUser"};
  read_only.check_acl = false;
  read_only.handler = [&backend](BoundArgs& args) { return call(backend, args, "accessControl_userIsReadOnlyUser"); };
  registry.add(rpc::deprecated(std::move(read_only), "accessControl_userIsReadOnlyUser"));

  MethodSpec time{.name = "getServiceTime", .params = {{"utctime", Value(false), "bool"}}};
  time.check_acl = false;
  time.handler = [](BoundArgs& args) {
    // A null argument counts as false and is not passed to forceBool.
    return ObjectValue(Value(service_time(!args[0].is_null() && kelm::types::forceBool(args[0]))));
  };
  registry.add(rpc::deprecated(std::move(time)));

  MethodSpec software{.name = "getSoftwareAuditDataCount"};
  software.check_acl = false;
  software.handler = [&backend](BoundArgs& args) {
    // Adds the two lists: one software entry that is also found on one client counts as 2.
    return ObjectValue(
        Value(count_of(backend, args, "auditSoftware_getIdents") + count_of(backend, args, "auditSoftwareOnClient_getIdents")));
  };
  registry.add(rpc::deprecated(std::move(software), "auditSoftwareOnClient_getObjects"));

  MethodSpec hardware{.name = "getHardwareAuditDataCount"};
  hardware.check_acl = false;
  hardware.handler = [&backend](BoundArgs& args) {
    return ObjectValue(
        Value(count_of(backend, args, "auditHardware_getIdents") + count_of(backend, args, "auditHardwareOnHost_getIdents")));
  };
  registry.add(rpc::deprecated(std::move(hardware), "auditHardwareOnHost_getObjects"));

  MethodSpec rights{.name = "setRights", .params = {{"path", Value(), "str | None"}}};
  rights.check_acl = false;
  rights.handler = [](BoundArgs& args) { return set_rights(args); };
  registry.add(rpc::deprecated(std::move(rights)));
}

constinit const rpc::MethodGroup kKelmGroup{.name = "RPCExtKelmMixin",
                                            .register_methods = &register_action_request_methods};

}  // namespace vozarerid::backend::action_requests
