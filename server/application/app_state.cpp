#include "server/application/app_state.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/types/force.hpp"
#include "common/types/ip_address.hpp"

namespace vozarerid::application {

using kelm::exceptions::ValueError;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

namespace {

std::vector<std::string> normalise_exceptions(const Value& value) {
  std::vector<std::string> networks;
  if (value.is_null()) return networks;
  for (const auto& item : kelm::types::forceList(value)) {
    networks.push_back(kelm::types::parse_ip_network(kelm::types::forceString(item), true).text());
  }
  std::sort(networks.begin(), networks.end());
  networks.erase(std::unique(networks.begin(), networks.end()), networks.end());
  return networks;
}

}  // namespace

std::optional<AppStateType> app_state_type_from_text(std::string_view text) {
  if (text == "startup") return AppStateType::startup;
  if (text == "normal") return AppStateType::normal;
  if (text == "maintenance") return AppStateType::maintenance;
  if (text == "shutdown") return AppStateType::shutdown;
  return std::nullopt;
}

AppState AppState::maintenance(const Value& retry_after, std::string message,
                               const std::optional<Value>& address_exceptions, bool accomplished) {
  AppState state{AppStateType::maintenance, accomplished};
  state.retry_after = kelm::types::forceInt(retry_after);
  state.message = std::move(message);
  if (address_exceptions) state.address_exceptions = normalise_exceptions(*address_exceptions);
  return state;
}

std::string_view AppState::type_text() const {
  switch (type) {
    case AppStateType::startup:
      return "startup";
    case AppStateType::normal:
      return "normal";
    case AppStateType::maintenance:
      return "maintenance";
    case AppStateType::shutdown:
      return "shutdown";
  }
  return "";
}

Map AppState::to_dict() const {
  Map map;
  map.insert_or_assign("accomplished", accomplished);
  if (type == AppStateType::maintenance) {
    map.insert_or_assign("retry_after", retry_after);
    map.insert_or_assign("message", message);
    List networks;
    for (const auto& network : address_exceptions) networks.emplace_back(network);
    map.insert_or_assign("address_exceptions", std::move(networks));
  }
  map.insert_or_assign("type", std::string(type_text()));
  return map;
}

AppState AppState::from_dict(Map map) {
  const Value* type = map.find("type");
  std::optional<AppStateType> variant;
  if (type && type->is_string()) variant = app_state_type_from_text(type->as_string());
  if (!variant) {
    const std::string shown = !type                ? std::string("None")
                              : type->is_string() ? kelm::types::quote(type->as_string())
                                                  : kelm::types::repr(*type);
    throw ValueError(fmt::format("Invalid AppState type {}", shown));
  }
  return from_dict(*variant, std::move(map));
}

AppState AppState::from_dict(AppStateType variant, Map map) {
  bool accomplished = false;
  Value retry_after = kDefaultRetryAfter;
  std::string message(kDefaultMaintenanceMessage);
  std::optional<Value> exceptions;
  for (const auto& [key, value] : map) {
    if (key == "type") continue;
    if (key == "accomplished") {
      accomplished = kelm::types::forceBool(value);
    } else if (variant == AppStateType::maintenance && key == "retry_after") {
      retry_after = value;
    } else if (variant == AppStateType::maintenance && key == "message") {
      message = kelm::types::forceString(value);
    } else if (variant == AppStateType::maintenance && key == "address_exceptions") {
      exceptions = value;
    } else {
      throw ValueError(fmt::format("Invalid AppState field {}", kelm::types::quote(key)));
    }
  }
  if (variant == AppStateType::maintenance) return maintenance(retry_after, std::move(message), exceptions, accomplished);
  return AppState{variant, accomplished};
}

std::string AppState::to_string() const {
  return fmt::format("AppState({}/{})", type_text(), accomplished ? "accomplished" : "pending");
}

}  // namespace vozarerid::application
