// The session operations of the Windows layer.
#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/types/force.hpp"
#include "common/utils/text.hpp"
#include "legacy/system/windows/windows.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::system::windows {
namespace {

using NamedValue = std::pair<std::uint32_t, const char*>;

constexpr std::array<NamedValue, 3> kProtocols = {
    {{WTS_PROTOCOL_TYPE_CONSOLE, "console"}, {WTS_PROTOCOL_TYPE_ICA, "citrix"}, {WTS_PROTOCOL_TYPE_RDP, "rdp"}}};
constexpr std::array<NamedValue, 10> kStates = {{{WTSActive, "active"},
                                                 {WTSConnected, "connected"},
                                                 {WTSConnectQuery, "connect_query"},
                                                 {WTSShadow, "shadow"},
                                                 {WTSDisconnected, "disconnected"},
                                                 {WTSIdle, "idle"},
                                                 {WTSListen, "listen"},
                                                 {WTSReset, "reset"},
                                                 {WTSDown, "down"},
                                                 {WTSInit, "init"}}};

template <std::size_t N>
const char* name_of(const std::array<NamedValue, N>& table, std::uint32_t value) {
  for (const auto& [known, name] : table) {
    if (known == value) return name;
  }
  return "unknown";
}

// The Windows value of an entry given as a value of the table or as a name.
template <std::size_t N>
std::optional<std::uint32_t> value_of(const std::array<NamedValue, N>& table, const types::Value& entry) {
  const auto* number = std::get_if<std::int64_t>(&entry.storage());
  const auto* text = std::get_if<std::string>(&entry.storage());
  for (const auto& [known, name] : table) {
    if ((number != nullptr && *number == static_cast<std::int64_t>(known)) || (text != nullptr && *text == name)) {
      return known;
    }
  }
  return std::nullopt;
}

}  // namespace

std::int64_t WindowsSystem::getActiveConsoleSessionId() const {
  try {
    return api_->get_active_console_session_id();
  } catch (const std::exception& error) {
    util::general_logger().warning("Failed to get WTSGetActiveConsoleSessionId: {}, returning 1", error.what());
    return 1;
  }
}

std::vector<std::int64_t> WindowsSystem::getActiveSessionIds(const types::Value& protocol,
                                                             const std::optional<types::List>& states) const {
  std::vector<std::uint32_t> state_filter;
  for (const types::Value& entry : states.value_or(types::List{"active", "disconnected"})) {
    if (const auto state = value_of(kStates, entry)) {
      state_filter.push_back(*state);
    } else {
      util::general_logger().warning("Invalid session state '{}'", types::forceUnicode(entry));
    }
  }
  std::optional<std::uint32_t> protocol_filter;
  if (!protocol.is_null()) {
    protocol_filter = value_of(kProtocols, protocol);
    if (!protocol_filter) util::general_logger().warning("Invalid session protocol '{}'", types::forceUnicode(protocol));
  }
  std::vector<std::int64_t> ids;
  for (const SessionEntry& session : api_->enumerate_sessions()) {
    if (!state_filter.empty() && std::find(state_filter.begin(), state_filter.end(), session.state) == state_filter.end()) {
      continue;
    }
    if (api_->query_session_user_name(session.session_id).empty()) continue;
    if (protocol_filter && api_->query_session_protocol(session.session_id) != *protocol_filter) continue;
    ids.push_back(session.session_id);
  }
  return ids;
}

std::optional<std::int64_t> WindowsSystem::getActiveSessionId() const {
  const auto ids = getActiveSessionIds();
  if (ids.empty()) return std::nullopt;
  return ids.front();
}

types::Map WindowsSystem::session_information(const SessionEntry& session) const {
  const std::uint32_t protocol = api_->query_session_protocol(session.session_id);
  return types::Map{{"SessionId", std::int64_t{session.session_id}},
                    {"WinStationName", session.win_station_name},
                    {"State", std::int64_t{session.state}},
                    {"UserName", api_->query_session_user_name(session.session_id)},
                    {"Protocol", std::int64_t{protocol}},
                    {"DomainName", api_->query_session_domain_name(session.session_id)},
                    {"StateName", name_of(kStates, session.state)},
                    {"ProtocolName", name_of(kProtocols, protocol)}};
}

types::Map WindowsSystem::getSessionInformation(std::int64_t sessionId) const {
  for (const SessionEntry& session : api_->enumerate_sessions()) {
    if (static_cast<std::int64_t>(session.session_id) == sessionId) return session_information(session);
  }
  return {};
}

std::vector<types::Map> WindowsSystem::getActiveSessionInformation() const {
  std::vector<types::Map> information;
  for (const std::int64_t id : getActiveSessionIds()) information.push_back(getSessionInformation(id));
  return information;
}

std::vector<std::int64_t> WindowsSystem::getUserSessionIds(const std::string& username) const {
  std::vector<std::int64_t> ids;
  if (username.empty()) return ids;
  const std::string user = utils::to_lower(username.substr(username.rfind('\\') + 1));
  for (const types::Map& session : getActiveSessionInformation()) {
    const types::Value* name = session.find("UserName");
    if (name != nullptr && utils::to_lower(types::forceUnicode(*name)) == user) {
      ids.push_back(types::forceInt(session.at("SessionId")));
    }
  }
  return ids;
}

std::uint32_t WindowsSystem::session_to_act_on(std::optional<std::int64_t> session_id,
                                               const std::optional<std::string>& username) const {
  std::int64_t id = session_id.value_or(0);
  if (id == 0 && username) {
    const std::string wanted = utils::to_lower(*username);
    bool found = false;
    for (const types::Map& session : getActiveSessionInformation()) {
      const std::string name = types::forceUnicode(session.at("UserName"));
      if (!name.empty() && utils::to_lower(name) == wanted) {
        id = types::forceInt(session.at("SessionId"));
        found = true;
        break;
      }
    }
    if (!found) throw exceptions::ValueError(fmt::format("Session of user {} not found", *username));
  }
  if (id == 0) id = getActiveConsoleSessionId();
  return static_cast<std::uint32_t>(id);
}

void WindowsSystem::logoffSession(std::optional<std::int64_t> session_id,
                                  const std::optional<std::string>& username) const {
  const std::uint32_t id = session_to_act_on(session_id, username);
  if (id != 0) api_->logoff_session(id, false);
}

void WindowsSystem::lockSession(std::optional<std::int64_t> session_id,
                                const std::optional<std::string>& username) const {
  const std::uint32_t id = session_to_act_on(session_id, username);
  if (id != 0) api_->disconnect_session(id, false);
}

}  // namespace kelm::legacy::system::windows
