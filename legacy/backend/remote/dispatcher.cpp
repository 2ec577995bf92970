/*
 * Routes backend operations to the backends named by dispatch rules and merges their answers. The
 * constructor works in a fixed order: it reads the rules, compiles their patterns, loads the
 * backends, fills routes_ and only then initializes the backends. Afterwards call finds the route
 * of a name, binds the arguments and runs the route's handler, which goes through dispatch to each
 * target in turn. config_ and patterns_ are parallel lists, and routes_ holds plain pointers to
 * backends that backends_ owns.
 */
#include "legacy/backend/remote/dispatcher.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/types/force.hpp"
#include "common/types/patterns.hpp"
#include "legacy/backend/config_data_backend.hpp"
#include "legacy/backend/extended_backend.hpp"
#include "legacy/backend/extended_config_data_backend.hpp"
#include "legacy/backend/file_backend.hpp"
#include "legacy/backend/remote/jsonrpc_backend.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::backend {

using objects::ObjectValue;
using types::List;
using types::Map;
using types::Value;
using util::BackendConfigurationError;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Finds an option whatever the case of its key, so "dispatchConfigFile" matches
// "dispatchconfigfile"; `lower_name` itself must already be lower case. The first match in map
// order wins, and the pointer returned refers into `options`.
const Value* option(const Map& options, std::string_view lower_name) {
  for (const auto& [name, value] : options) {
    if (lower(name) == lower_name) return &value;
  }
  return nullptr;
}

// The rules of a dispatch file, read once per path and process.
DispatchConfig read_dispatch_file(const std::string& path) {
  static std::mutex mutex;
  static std::map<std::string, DispatchConfig, std::less<>> cache;
  // Held through lookup, parsing and insertion, so a thread waiting for the same path finds the
  // finished rules instead of parsing them again.
  std::lock_guard lock(mutex);
  // Once a path has been read, later changes to the file are not seen by this process.
  if (const auto found = cache.find(path); found != cache.end()) return found->second;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // Failures throw before anything is cached, so a later call for the same path tries again.
    throw BackendConfigurationError(fmt::format("Dispatch config file '{}' not found", path));
  }
  DispatchConfig rules;
  try {
    rules = BackendDispatchConfigFile(path).parse();
  } catch (const std::exception& error) {
    throw BackendConfigurationError(fmt::format("Failed to load dispatch config file '{}': {}", path, error.what()));
  }
  return cache.emplace(path, std::move(rules)).first->second;
}

// Turns pairs of pattern and backend names into rules, keeping their order, since the first
// matching rule decides a route. The item [".*", ["file"]] becomes a rule with pattern ".*" and
// the one backend "file"; an item with three elements is rejected.
DispatchConfig config_from_value(const Value& value) {
  DispatchConfig rules;
  for (const Value& item : types::forceList(value)) {
    const List pair = types::forceList(item);
    if (pair.size() != 2) throw BackendConfigurationError(fmt::format("Bad dispatcher config: {}", types::repr(item)));
    rules.push_back({types::forceUnicode(pair[0]), types::forceUnicodeList(pair[1])});
  }
  return rules;
}

// Builds the same shape that config_from_value reads, one pair of pattern and name list per rule.
Value config_value(const DispatchConfig& rules) {
  List out;
  for (const DispatchRule& rule : rules) {
    List backends(rule.backends.begin(), rule.backends.end());
    out.emplace_back(List{Value(rule.pattern), Value(std::move(backends))});
  }
  return out;
}

// A list can arrive as a list of ObjectValue or as a plain Value holding one; both forms count
// here, so results of different backends can be merged. map_like does the same for maps.
bool list_like(const ObjectValue& v) { return v.is_list() || (v.is_value() && v.value().is_list()); }
bool map_like(const ObjectValue& v) { return v.is_map() || (v.is_value() && v.value().is_map()); }

// Requires list_like(v), which merge_results checks first. Items of a plain list are wrapped one
// by one.
ObjectValue::List as_list(ObjectValue v) {
  if (v.is_list()) return std::move(v.list());
  ObjectValue::List out;
  for (Value& item : v.value().as_list()) out.emplace_back(std::move(item));
  return out;
}

ObjectValue::Map as_map(ObjectValue v) {
  if (v.is_map()) return std::move(v.map());
  ObjectValue::Map out;
  for (auto& [key, item] : v.value().as_map()) out.emplace_back(key, std::move(item));
  return out;
}

}  // namespace

// Folds the next backend's answer into what has been gathered so far. Lists are joined, so [1, 2]
// and [3] give [1, 2, 3]; for maps the later value wins, so {a: 1, b: 2} and {b: 3} give {a: 1, b:
// 3}. In other combinations a null `next` keeps `merged`, and anything else replaces it.
ObjectValue merge_results(ObjectValue merged, ObjectValue next) {
  if (list_like(merged) && list_like(next)) {
    ObjectValue::List items = as_list(std::move(merged));
    for (ObjectValue& item : as_list(std::move(next))) items.push_back(std::move(item));
    return items;
  }
  if (map_like(merged) && map_like(next)) {
    ObjectValue::Map entries = as_map(std::move(merged));
    for (auto& [key, item] : as_map(std::move(next))) {
      auto at = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
      if (at == entries.end()) {
        entries.emplace_back(std::move(key), std::move(item));
      } else {
        // Overwrites in place, so a key keeps the position it had in the earlier answer.
        at->second = std::move(item);
      }
    }
    return entries;
  }
  if (next.is_value() && next.value().is_null()) return merged;
  return next;
}

// Peels off ExtendedBackend layers until a dispatcher turns up. Returns null on reaching a backend
// that is neither a dispatcher nor an extended one.
BackendDispatcher* _get_backend_dispatcher(Backend& backend) {
  for (Backend* at = &backend;;) {
    if (auto* dispatcher = dynamic_cast<BackendDispatcher*>(at)) return dispatcher;
    const auto* extended = dynamic_cast<const ExtendedBackend*>(at);
    if (extended == nullptr) return nullptr;
    at = &extended->wrapped();
  }
}

const OperationTable& BackendDispatcher::dispatcher_operations() {
  static const OperationTable table(
      &backend_operations(),
      {
          {{"dispatcher_getConfig"},
           handler_of<BackendDispatcher>([](BackendDispatcher& d, types::BoundValues&) -> ObjectValue {
             return config_value(d.dispatcher_getConfig());
           })},
          {{"dispatcher_getBackendNames"},
           handler_of<BackendDispatcher>([](BackendDispatcher& d, types::BoundValues&) -> ObjectValue {
             const std::vector<std::string> names = d.dispatcher_getBackendNames();
             return Value(List(names.begin(), names.end()));
           })},
      });
  return table;
}

const OperationTable& BackendDispatcher::operations() const { return dispatcher_operations(); }

BackendDispatcher::BackendDispatcher(const Map& options, BackendLinks links) : Backend(options, links) {
  // Without a context from outside, the dispatcher is the context, and load_backends passes it to
  // the backends it creates.
  backend_context_ = links.context != nullptr ? links.context : this;
  auto& log = util::general_logger();
  if (const Value* value = option(options, "dispatchconfig"); value != nullptr && !value->is_null()) {
    config_ = config_from_value(*value);
  }
  if (const Value* value = option(options, "dispatchconfigfile"); value != nullptr && !value->is_null()) {
    config_file_ = types::forceUnicode(*value);
  }
  if (const Value* value = option(options, "dispatchignoremodules"); value != nullptr && !value->is_null()) {
    ignore_modules_ = types::forceUnicodeList(*value);
  }
  if (const Value* value = option(options, "backendconfigdir"); value != nullptr && !value->is_null()) {
    config_dir_ = types::forceUnicode(*value);
  }
  if (config_file_) {
    log.info("Loading dispatch config file '{}'", *config_file_);
    // Replaces any rules taken from "dispatchconfig": when both options are given, the file wins.
    config_ = read_dispatch_file(*config_file_);
  }
  if (config_.empty()) throw BackendConfigurationError("Dispatcher not configured");
  for (const DispatchRule& rule : config_) {
    try {
      // One pattern is added per rule in rule order, so patterns_[i] belongs to config_[i];
      // create_operations relies on that.
      patterns_.push_back(std::make_shared<const types::Pattern>(rule.pattern, types::PatternMode::search));
    } catch (const std::exception& error) {
      throw BackendConfigurationError(fmt::format("Bad dispatcher config: {}", error.what()));
    }
  }
  load_backends(options);
  create_operations();
  // Comes last so that the dispatcher handed to the backends already has its backends and routes
  // in place.
  for (auto& [name, backend] : backends_) backend->init_backend(*this);
}

BackendDispatcher::~BackendDispatcher() = default;

void BackendDispatcher::load_backends(const Map& options) {
  auto& log = util::general_logger();
  if (config_dir_.empty()) throw BackendConfigurationError("Backend config dir not given");
  std::error_code ec;
  if (!std::filesystem::exists(config_dir_, ec)) {
    throw BackendConfigurationError(fmt::format("Backend config dir '{}' not found", config_dir_));
  }
  std::vector<std::string> names;
  for (const DispatchRule& rule : config_) {
    for (const std::string& name : rule.backends) {
      if (name.empty()) {
        throw BackendConfigurationError(fmt::format("Bad dispatcher config: {} has empty target backend: {}",
                                                    rule.pattern, fmt::join(rule.backends, ", ")));
      }
      // A backend named by several rules is loaded once, at its first mention: rules with [a, b]
      // and [b, c] load a, b, c.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  for (const std::string& name : names) {
    const std::string file = (std::filesystem::path(config_dir_) / (name + ".conf")).string();
    log.info("Loading backend config '{}'", file);
    Map settings = loadBackendConfig(file);
    const std::string module = types::forceUnicode(settings.at("module"));
    if (module.empty()) throw BackendConfigurationError(fmt::format("No module defined in backend config file '{}'", file));
    if (std::find(ignore_modules_.begin(), ignore_modules_.end(), module) != ignore_modules_.end()) {
      log.notice("Ignoring module '{}', backend '{}'", module, name);
      // The name stays in the rules; create_operations later finds no loaded backend for it and
      // leaves it out of the routes.
      continue;
    }
    Value& config = settings.at("config");
    if (!config.is_map()) {
      throw BackendConfigurationError(
          fmt::format("Bad type for config var in backend config file '{}', has to be dict", file));
    }
    Map backend_options = std::move(config.as_map());
    // The dispatcher's own options go in second and override equal keys from the backend's config
    // file.
    for (const auto& [key, value] : options) backend_options.insert_or_assign(key, value);
    const BackendLinks links{.context = backend_context_};
    std::unique_ptr<Backend> backend;
    if (module == "File") {
      // The server the settings name, else this host's name.
      FileBackend::HostIdLookup server_id;
      for (const char* key : {"serverid", "depotid"}) {
        const Value* given = option(backend_options, key);
        // The check on server_id makes the first usable key win, so "serverid" goes before
        // "depotid". With neither, the lookup stays empty.
        if (given != nullptr && given->truthy() && !server_id) {
          // Captures the id by value, because backend_options is gone once this loop pass ends.
          server_id = [id = types::forceUnicode(*given)] { return id; };
        }
      }
      backend = std::make_unique<FileBackend>(backend_options, std::move(server_id), links);
    } else if (module == "JSONRPC") {
      Value address;
      if (const Value* given = option(backend_options, "address")) address = *given;
      backend = std::make_unique<JSONRPCBackend>(address, backend_options, links);
    } else {
      throw BackendConfigurationError(
          fmt::format("Unknown module '{}' in backend config file '{}' (known: File, JSONRPC)", module, file));
    }
    backends_.emplace_back(name, std::move(backend));
  }
  std::vector<std::string> loaded = dispatcher_getBackendNames();
  log.info("Dispatcher backends: {}", fmt::join(loaded, ", "));
}

// Collects candidate operations, those of the config data interface first and then those the
// loaded backends offer, and makes one route for each name that has a target. For a name offered
// more than once, the candidate that first gets a route supplies the signature.
void BackendDispatcher::create_operations() {
  auto& log = util::general_logger();
  std::vector<const Operation*> candidates;
  for (const Operation& op : ConfigDataBackend::config_data_operations().rows()) candidates.push_back(&op);
  for (const auto& [name, backend] : backends_) {
    std::vector<const Operation*> offered;
    if (dynamic_cast<const JSONRPCBackend*>(backend.get()) != nullptr) {
      // The remote service runs the extended operations itself: they are offered as the extended
      // backend describes them, and routed to the remote backend where its interface has them.
      for (const Operation& op : ExtendedConfigDataBackend::extended_config_data_operations().rows()) {
        offered.push_back(&op);
      }
      extended_operations_ = true;
    } else {
      offered = backend->offered_operations();
    }
    std::sort(offered.begin(), offered.end(), [](const Operation* a, const Operation* b) { return a->name() < b->name(); });
    candidates.insert(candidates.end(), offered.begin(), offered.end());
  }
  const auto loaded = [&](std::string_view name) -> Backend* {
    for (const auto& [backend_name, backend] : backends_) {
      if (backend_name == name) return backend.get();
    }
    return nullptr;
  };
  for (const Operation* candidate : candidates) {
    const std::string& method = candidate->name();
    if (method.starts_with("_") || candidate->no_export) continue;
    // The dispatcher's own operations are not routed, and a name that already has a route keeps
    // it.
    if (operations().find(method) != nullptr || routes_.contains(method)) continue;
    std::vector<std::pair<std::string, Backend*>> targets;
    const std::string prefix = method.substr(0, method.find('_'));
    // A method whose prefix is the name of a loaded backend goes to that backend alone, without
    // consulting the rules: with a backend "file", "file_x" goes there. The underscore test is
    // needed because a name without one yields the whole name as prefix.
    if (Backend* own = loaded(prefix); own != nullptr && method.find('_') != std::string::npos) {
      targets.emplace_back(prefix, own);
    } else {
      for (std::size_t i = 0; i < config_.size(); ++i) {
        if (!patterns_[i]->matches(method)) continue;
        for (const std::string& name : config_[i].backends) {
          Backend* backend = loaded(name);
          if (backend == nullptr) {
            log.debug("Backend {} not loaded for method {}", name, method);
          } else if (backend->find_operation(method) == nullptr) {
            log.info("Ignoring backend {}: method {} not found", name, method);
          } else {
            targets.emplace_back(name, backend);
          }
        }
        // The first matching rule decides alone, even when it yields no target. With "host_.*" to
        // a and then ".*" to b, host_getObjects goes to a; if a lacks the method, b is not tried
        // and no route is made.
        break;
      }
    }
    if (targets.empty()) continue;
    // The copy keeps the candidate's signature and flags; only the handler is replaced.
    Operation operation = *candidate;
    // Captures the name and looks the route up at call time, since the route does not exist yet
    // while its handler is being built.
    operation.handler = [method](Backend& b, types::BoundValues& bound) -> ObjectValue {
      auto& dispatcher = static_cast<BackendDispatcher&>(b);
      const Route& route = dispatcher.routes_.find(method)->second;
      return dispatcher.dispatch(route, pass_on_keywords(route.operation.signature, bound));
    };
    routes_.emplace(method, Route{std::move(operation), std::move(targets)});
  }
}

// Calls the targets one after the other in route order, which also fixes the order of joined lists
// and which map value wins. An exception from one of them reaches the caller, and the targets
// after it are not called.
ObjectValue BackendDispatcher::dispatch(const Route& route, const Map& keywords) {
  ObjectValue merged;
  for (const auto& [name, backend] : route.backends) {
    util::general_logger().debug("Dispatching method {} to backend {}", route.operation.name(), name);
    merged = merge_results(std::move(merged), backend->call(route.operation.name(), {}, keywords));
  }
  return merged;
}

ObjectValue BackendDispatcher::call(std::string_view name, List positional, Map keywords) {
  // Own operations, and names that have no route, are left to Backend::call; routed names are
  // bound to the route's signature here.
  if (operations().find(name) == nullptr) {
    if (const auto found = routes_.find(name); found != routes_.end()) {
      types::BoundValues bound =
          types::bind_arguments(found->second.operation.signature, std::move(positional), std::move(keywords));
      return found->second.operation.handler(*this, bound);
    }
  }
  return Backend::call(name, std::move(positional), std::move(keywords));
}

const Operation* BackendDispatcher::find_operation(std::string_view name) const {
  if (const Operation* own = operations().find(name)) return own;
  const auto found = routes_.find(name);
  return found == routes_.end() ? nullptr : &found->second.operation;
}

std::vector<const Operation*> BackendDispatcher::offered_operations() const {
  std::vector<const Operation*> out = Backend::offered_operations();
  // These pointers refer into routes_, so they must not be used after the dispatcher is gone.
  for (const auto& [name, route] : routes_) out.push_back(&route.operation);
  return out;
}

void BackendDispatcher::backend_setOptions(const Value& options) {
  Backend::backend_setOptions(options);
  for (auto& [name, backend] : backends_) backend->backend_setOptions(options);
}

Map BackendDispatcher::backend_getOptions() {
  Map options = Backend::backend_getOptions();
  for (auto& [name, backend] : backends_) {
    // Later backends override earlier ones, and each of them overrides the dispatcher's own value
    // for the same option.
    for (auto& [key, value] : backend->backend_getOptions()) options.insert_or_assign(key, value);
  }
  return options;
}

void BackendDispatcher::backend_exit() {
  for (auto& [name, backend] : backends_) backend->backend_exit();
}

std::vector<std::string> BackendDispatcher::dispatcher_getBackendNames() const {
  std::vector<std::string> names;
  for (const auto& [name, backend] : backends_) names.push_back(name);
  return names;
}

// Empty for a method without a route, which includes the dispatcher's own operations.
std::vector<std::string> BackendDispatcher::routes_of(std::string_view method) const {
  std::vector<std::string> names;
  if (const auto found = routes_.find(method); found != routes_.end()) {
    for (const auto& [name, backend] : found->second.backends) names.push_back(name);
  }
  return names;
}

std::string BackendDispatcher::text() const {
  std::vector<std::string> parts;
  if (!ignore_modules_.empty()) {
    parts.push_back(fmt::format("dispatchIgnoreModules={}",
                                types::repr(Value(List(ignore_modules_.begin(), ignore_modules_.end())))));
  }
  if (config_file_) {
    // When a file was given, its path stands in for the rules read from it.
    parts.push_back(fmt::format("dispatchConfigFile='{}'", *config_file_));
  } else {
    parts.push_back(fmt::format("dispatchConfig={}", types::repr(config_value(config_))));
  }
  // Left out when the dispatcher is its own context, as text() would otherwise call itself without
  // end.
  if (backend_context_ != this) parts.push_back(fmt::format("context={}", backend_context_->text()));
  return fmt::format("<BackendDispatcher({})>", fmt::join(parts, ", "));
}

}  // namespace kelm::legacy::backend
