/*
 * Runs a plugin command on a client through the backend's registry and turns the outcome into a
 * monitoring answer. check_plugin_on_client wraps plugin_answer, which first asks whether the
 * client is reachable and only then executes the command; otherwise it falls back to the state and
 * output that came with the request. execute_answer reads the reply, and plugin_error_answer takes
 * the state out of an error text. Standard exceptions on the way end as UNKNOWN answers.
 */
#include "server/monitoring/plugin_task.hpp"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>
#include <utility>

#include "common/objects/transport.hpp"
#include "common/types/force.hpp"
#include "common/types/patterns.hpp"
#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/monitoring/monitoring_tasks.hpp"

namespace vozarerid::monitoring {
namespace {

namespace asio = boost::asio;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

constexpr std::string_view kUnknownProblem = "Unknown Problem by checking plugin on Client. Check your configuration.";

// Built on first use and then shared by later calls; the language makes the initialization of a
// local static thread-safe.
const kelm::types::Pattern& error_code_pattern() {
  static const kelm::types::Pattern pattern(kErrorCodePattern);
  return pattern;
}

// The entry of `client` in a result map by client id; null when there is none.
Value entry_of(const Value& result, const std::string& client) {
  if (!result.is_map()) return Value();
  const Value* entry = result.as_map().find(client);
  return entry != nullptr ? *entry : Value();
}

// The text of an error entry's "message" (an empty text when it has none).
std::string error_message(const Value& error) {
  if (!error.is_map()) return {};
  const Value* message = error.as_map().find("message");
  return message == nullptr || message->is_null() ? std::string() : kelm::types::to_text(*message);
}

// The number 0 and false are not empty, so a previous state of 0 (OK) still counts as given.
bool is_empty(const Value& value) {
  return value.is_null() || (value.is_string() && value.as_string().empty()) ||
         (value.is_list() && value.as_list().empty()) || (value.is_map() && value.as_map().empty());
}

// A non-empty result wins over an error. An entry that is no map, such as the null for a client
// missing from the reply, or one with neither result nor error text gives the general UNKNOWN
// text.
Map execute_answer(const Value& entry) {
  if (!entry.is_map()) return generate_response(State::unknown, kUnknownProblem);
  const Map& fields = entry.as_map();
  if (const Value* result = fields.find("result"); result != nullptr && !is_empty(*result)) {
    // front() has an element here because is_empty has ruled out the empty list. Further elements
    // are dropped: ["a", "b"] answers "OK: a".
    const Value first = result->is_list() ? result->as_list().front() : *result;
    return generate_response(State::ok, kelm::types::to_text(first));
  }
  if (const Value* error = fields.find("error"); error != nullptr) {
    const std::string message = error_message(*error);
    if (!message.empty()) return plugin_error_answer(message);
  }
  return generate_response(State::unknown, kUnknownProblem);
}

// The request is taken by value so that it lives in the coroutine across suspensions; `backend` is
// a reference and must outlive the wait. Both calls receive the whole client list, but only the
// first client's entry is read.
asio::awaitable<Map> plugin_answer(backend::rpc::BackendProtocol& backend, PluginRequest request) {
  const List client_ids = kelm::types::forceList(request.client_ids);
  if (client_ids.empty()) throw std::invalid_argument("No clientId given for checkPluginOnClient");
  const std::string client = kelm::types::forceString(client_ids.front());
  const auto& registry = backend.registry();
  const auto context = backend::acl::CallContext::internal();

  // Named arguments: GCC takes no braced list across a co_await.
  List reachable_args;
  // The list goes in as one argument, giving [[id, ...]], not one argument per id.
  reachable_args.emplace_back(client_ids);
  const Value reachable =
      kelm::objects::to_value(co_await registry.async_call(context, "hostControlSafe_reachable", std::move(reachable_args)));
  const Value reachable_entry = entry_of(reachable, client);
  // An error may sit in the client's own entry or, when that entry is no map, at the top of the
  // reply. The pointer refers into the locals above, which must stay unchanged while it is used.
  const Value* reachable_error =
      reachable_entry.is_map() ? reachable_entry.as_map().find("error")
                               : (reachable.is_map() ? reachable.as_map().find("error") : nullptr);
  if (reachable_error != nullptr && !reachable_error->is_null()) {
    co_return generate_response(State::unknown, error_message(*reachable_error));
  }
  if (reachable_entry.is_bool() && reachable_entry.as_bool()) {
    List args;
    args.emplace_back(request.command);
    args.emplace_back(client_ids);
    args.emplace_back(request.wait_for_ending);
    args.emplace_back(request.capture_stderr);
    args.push_back(request.encoding);
    args.push_back(request.timeout);
    const Value result =
        kelm::objects::to_value(co_await registry.async_call(context, "hostControlSafe_execute", std::move(args)));
    co_return execute_answer(entry_of(result, client));
  }
  // Reached when the client is not reported as reachable and no error was given. State 1 with
  // output "x" answers "WARNING: x"; a state outside 0 to 3 becomes UNKNOWN before the cast.
  if (!is_empty(request.previous_state) && !is_empty(request.previous_output)) {
    const std::int64_t state = kelm::types::forceInt(request.previous_state);
    co_return generate_response(state >= 0 && state <= 3 ? static_cast<State>(state) : State::unknown,
                                kelm::types::to_text(request.previous_output));
  }
  co_return generate_response(State::unknown, fmt::format("Can't check host '{}' is not reachable.", client));
}

}  // namespace

Map plugin_error_answer(std::string_view message) {
  kelm::types::MatchGroups groups;
  if (!error_code_pattern().match(message, groups)) {
    return generate_response(State::unknown, "Unable to parse Errorcode from plugin");
  }
  const std::string_view code_text = groups[1];
  std::int64_t code = 0;
  const auto [end, error] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
  // Requires the whole group to be a number that fits 64 bits: from_chars reports overflow through
  // its error code instead of throwing, and stops early at a non-digit, which the end comparison
  // catches.
  if (code_text.empty() || error != std::errc() || end != code_text.data() + code_text.size()) {
    return generate_response(State::unknown, "Unable to parse Errorcode from plugin");
  }
  if (code <= 3) return generate_response(static_cast<State>(code), groups[3]);
  return generate_response(State::unknown, fmt::format("Failed to determine Errorcode from check_command: '{}', message is: '{}'",
                                                       groups[2], groups[3]));
}

asio::awaitable<Map> check_plugin_on_client(backend::rpc::BackendProtocol& backend, PluginRequest request) {
  std::string failure;
  try {
    co_return co_await plugin_answer(backend, std::move(request));
  } catch (const std::exception& error) {
    // The text is copied out because the exception object may be gone once the handler ends.
    failure = error.what();
  }
  co_return generate_response(State::unknown, failure);
}

}  // namespace vozarerid::monitoring
