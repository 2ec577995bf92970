/*
 * Turns interface entries of the service into what a call needs: a read time-out per method name,
 * a table of parameter defaults, and a positional parameter list. Named values take one of two
 * paths: place_named_parameters puts them over the defaults of a ParameterTable, the kind
 * method_parameters builds, while a JsonRpcProxy checks its entry once on construction and binds
 * each call against the stored signature. The time-out cache is the one state shared between calls
 * and has its own mutex.
 */
#include "common/client/jsonrpc_interface.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"

namespace kelm::client {

namespace {

constexpr std::pair<std::string_view, double> kRpcTimeouts[] = {
    {"depot_installPackage", 14400.0},   {"depot_librsyncPatchFile", 86400.0}, {"depot_getMD5Sum", 3600.0},
    {"depot_createMd5SumFile", 3600.0}, {"depot_createZsyncFile", 3600.0},
};
constexpr std::pair<std::string_view, double> kRpcTimeoutPrefixes[] = {{"hostControl", 60.0}};
constexpr double kRpcTimeoutDefault = 300.0;

std::string text_or_throw(const types::Map& entry, std::string_view field) {
  const types::Value* value = entry.find(field);
  if (value == nullptr || !value->is_string()) {
    throw exceptions::ValueError(fmt::format("Interface entry without '{}'", field));
  }
  return value->as_string();
}

// Tells three cases apart: an absent field is an error, a null one gives no value, and anything
// else but a string is an error again.
std::optional<std::string> optional_text(const types::Map& entry, std::string_view field) {
  const types::Value* value = entry.find(field);
  if (value == nullptr) throw exceptions::ValueError(fmt::format("Interface entry without '{}'", field));
  if (value->is_null()) return std::nullopt;
  if (!value->is_string()) throw exceptions::ValueError(fmt::format("Interface entry with invalid '{}'", field));
  return value->as_string();
}

}  // namespace

// An exact name beats a prefix: "depot_getMD5Sum" gets 3600, "hostControl_x" 60, a name in neither
// table 300. std::less<> lets the map be searched by string_view, without building a string.
double get_rpc_timeout(std::string_view method) {
  static std::mutex mutex;
  static std::map<std::string, double, std::less<>> cache;
  std::lock_guard lock(mutex);
  if (const auto found = cache.find(method); found != cache.end()) return found->second;
  double timeout = kRpcTimeoutDefault;
  bool fixed = false;
  for (const auto& [name, seconds] : kRpcTimeouts) {
    if (name == method) {
      timeout = seconds;
      fixed = true;
    }
  }
  if (!fixed) {
    for (const auto& [prefix, seconds] : kRpcTimeoutPrefixes) {
      if (method.starts_with(prefix)) {
        timeout = seconds;
        break;
      }
    }
  }
  cache.emplace(std::string(method), timeout);
  return timeout;
}

// With params a, *b, **c and defaults [5] the table is a: none, b: 5, c: none. The index moves on
// even past the end of the defaults, and params that are not strings are skipped.
ParameterTable method_parameters(const types::Map& entry) {
  ParameterTable table;
  const types::Value* params = entry.find("params");
  const types::Value* defaults = entry.find("defaults");
  const types::List no_defaults;
  const types::List& default_values = defaults != nullptr && defaults->is_list() ? defaults->as_list() : no_defaults;
  std::size_t index = 0;
  if (params == nullptr || !params->is_list()) return table;
  for (const types::Value& param : params->as_list()) {
    if (!param.is_string()) continue;
    std::string name = param.as_string();
    types::Value value;
    if (name.starts_with('*')) {
      name.erase(0, name.find_first_not_of('*'));
      if (index < default_values.size()) value = default_values[index];
      ++index;
    }
    table.emplace_back(std::move(name), std::move(value));
  }
  return table;
}

// For parameters a, b = 5, c and the named value b = 7 the list is [none, 7, none] and used is 2,
// so [none, 7] is returned. Without named values the list is empty.
types::List place_named_parameters(std::string_view method, const ParameterTable& parameters,
                                   const types::Map& named) {
  types::List list;
  for (const auto& [name, value] : parameters) list.push_back(value);
  std::size_t used = 0;
  for (const auto& [name, value] : named) {
    std::size_t position = 0;
    while (position < parameters.size() && parameters[position].first != name) ++position;
    if (position == parameters.size()) {
      throw exceptions::ValueError(fmt::format("Invalid param '{}' for method '{}'", name, method));
    }
    list[position] = value;
    used = std::max(used, position + 1);
  }
  list.resize(used);
  return list;
}

JsonRpcProxy::JsonRpcProxy(const types::Map& entry) {
  signature_.name = text_or_throw(entry, "name");
  signature_.varargs = optional_text(entry, "varargs");
  signature_.keywords = optional_text(entry, "keywords");
  const types::Value* args = entry.find("args");
  if (args == nullptr || !args->is_list()) throw exceptions::ValueError("Interface entry without 'args'");
  for (const types::Value& arg : args->as_list()) {
    if (!arg.is_string()) throw exceptions::ValueError("Interface entry with invalid 'args'");
    if (arg.as_string() != "self") signature_.params.push_back({arg.as_string()});
  }
  const types::Value* defaults = entry.find("defaults");
  if (defaults == nullptr) throw exceptions::ValueError("Interface entry without 'defaults'");
  if (defaults->is_list()) {
    const types::List& values = defaults->as_list();
    // Without this check the unsigned subtraction below would wrap around.
    if (values.size() > signature_.params.size()) {
      throw exceptions::ValueError("Interface entry with too many 'defaults'");
    }
    // Defaults belong to the last parameters: for a, b, c with [1, 2] the first default has index
    // 1, so b gets 1 and c gets 2.
    const std::size_t first_default = signature_.params.size() - values.size();
    for (std::size_t i = 0; i < values.size(); ++i) signature_.params[first_default + i].default_value = values[i];
  }
  try {
    types::check_signature(signature_);
  } catch (const std::logic_error&) {
    throw exceptions::ValueError("Interface entry with invalid 'args'");
  }
}

// One parameter a with varargs and keywords, called with 1, 2, 3 and x = 4, gives [1, [2, 3], {x:
// 4}]. Each collector the signature has is appended as a single element even when it is empty, so
// the list length does not depend on the call.
types::List JsonRpcProxy::call_parameters(const types::List& positional, const types::Map& named) const {
  types::BoundValues bound = types::bind_arguments(signature_, positional, named);
  types::List list = std::move(bound.params);
  if (signature_.varargs) list.emplace_back(std::move(bound.varargs));
  if (signature_.keywords) list.emplace_back(std::move(bound.keywords));
  return list;
}

}  // namespace kelm::client
