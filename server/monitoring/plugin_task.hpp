#pragma once
// The monitoring task that runs a check plugin on a client through its client agent and answers
// with the plugin's own state and output.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/types/value.hpp"

namespace vozarerid::backend::rpc {
class BackendProtocol;
}

namespace vozarerid::monitoring {

// How a client agent reports a plugin that ended with an exit code other than 0.
inline constexpr std::string_view kErrorCodePattern = R"(\[Errno\s(\d*)\]\sCommand\s(\'.*\')\sfailed\s\(\d*\)\:\s(.*))";

struct PluginRequest {
  kelm::types::Value client_ids = kelm::types::List{};
  std::string command;
  kelm::types::Value timeout = std::int64_t{30};
  bool wait_for_ending = true;
  bool capture_stderr = true;
  // The state and output of the previous check, answered again while the client is unreachable.
  kelm::types::Value previous_state = kelm::types::Value();
  kelm::types::Value previous_output = kelm::types::Value();
  kelm::types::Value encoding = kelm::types::Value();
};

// The answer for the agent's error message of a failed plugin run: the exit code as the state
// and the rest of the line as the text.
kelm::types::Map plugin_error_answer(std::string_view message);

// Asks the first client's agent (`hostControlSafe_reachable`, `hostControlSafe_execute` of
// `backend`) and answers in the plugin convention; every failure answers UNKNOWN with its text.
boost::asio::awaitable<kelm::types::Map> check_plugin_on_client(backend::rpc::BackendProtocol& backend,
                                                                PluginRequest request);

}  // namespace vozarerid::monitoring
