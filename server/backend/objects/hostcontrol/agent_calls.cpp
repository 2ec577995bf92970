/*
 * Calls methods of the agents on clients, as messages over Redis or as direct HTTPS calls, and
 * answers a map from client id to an entry with `result` and `error`. The hostControl methods turn
 * their host filter into client ids, then call_agents picks one of two internal methods, which it
 * reaches by name through the registry. In hybrid mode the message bus method hands the clients
 * that are not connected to the direct one. Bus calls are coroutines; direct calls each get a
 * thread, which the calling thread polls.
 */
#include "server/backend/objects/hostcontrol/agent_calls.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/client/service_client.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/messagebus/message.hpp"
#include "common/system/hostnames.hpp"
#include "common/types/force.hpp"
#include "server/backend/objects/hostcontrol/host_control_group.hpp"
#include "server/messagebus/identities.hpp"
#include "server/messagebus/message_reader.hpp"
#include "server/messagebus/redis_transport.hpp"

namespace vozarerid::backend::hostcontrol {
namespace {

using kelm::objects::ObjectValue;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotConnected = "Host currently not connected to messagebus";
constexpr std::string_view kPortConfig = "kelmclientd.control_server.port";
// A direct call is given up this long after its time-out.
constexpr std::chrono::seconds kDirectCallGrace{5};
// The pause between two passes over the direct calls, so an answer may be noticed up to this much
// later than it arrived.
constexpr std::chrono::milliseconds kDirectCallPoll{100};

kelm::logging::KELMLogger& agent_log() { return kelm::logging::get_logger("vozarerid.hostcontrol"); }

// The form in which one client's outcome is answered. A success has a null error, a failure a null
// result.
Map entry(Value result, Value error) { return Map{{"result", std::move(result)}, {"error", std::move(error)}}; }

// Whether an optional argument holds something to filter by: null, an empty list and an empty
// string do not. Other values, 0 and false included, count as given.
bool given(const Value& value) {
  if (value.is_null()) return false;
  if (value.is_list()) return !value.as_list().empty();
  if (value.is_string()) return !value.as_string().empty();
  return true;
}

// A time-out argument: null or 0 means the setting.
double timeout_seconds(const Value& value, std::int64_t setting) {
  if (value.is_null()) return static_cast<double>(setting);
  const double seconds = kelm::types::forceFloat(value);
  return seconds == 0 ? static_cast<double>(setting) : seconds;
}
// The same rule in whole seconds, which the direct calls count in.
std::int64_t whole_timeout(const Value& value, std::int64_t setting) {
  if (value.is_null()) return setting;
  const std::int64_t seconds = kelm::types::forceInt(value);
  return seconds == 0 ? setting : seconds;
}

// Throws when this process has no Redis access, so a bus call fails at once instead of reporting
// every client as not connected.
messagebus::Transport bus_of(const rpc::BackendProtocol& backend) {
  const auto& redis = backend.group_services().redis;
  if (!redis) throw std::runtime_error("The Redis access is not available in this process");
  return messagebus::Transport(*redis);
}

List as_list(const std::vector<std::string>& ids) { return List(ids.begin(), ids.end()); }

// ---- Calls over the message bus ----

boost::asio::awaitable<ObjectValue> messagebus_rpc(rpc::BackendProtocol& backend, rpc::BoundArgs args) {
  const auto settings = host_control_settings(backend).get();
  const std::vector<std::string> client_ids = kelm::types::forceHostIdList(args[0]);
  const std::string method = kelm::types::forceString(args[1]);
  const List params = args[2].is_null() ? List{} : kelm::types::forceList(args[2]);
  const double timeout = timeout_seconds(args[3], settings->host_rpc_timeout);
  const bool messagebus_only = kelm::types::forceBool(args[4]);

  const messagebus::Transport bus = bus_of(backend);
  const std::vector<std::string> connected = co_await bus.get_websocket_connected_users(client_ids, "client");
  std::vector<std::string> unconnected;
  for (const auto& id : client_ids) {
    // The binary search needs `connected` in ascending order, so this relies on the order in which
    // the transport returns the ids.
    if (!std::binary_search(connected.begin(), connected.end(), id)) unconnected.push_back(id);
  }

  // Both ways of calling write into this one map, keyed by client id.
  Map result;
  if (!unconnected.empty()) {
    if (!messagebus_only && settings->use_messagebus == MessagebusMode::hybrid) {
      // Positional, in the parameter order of _kelmclientd_rpc. The time-out is cut to whole
      // seconds there: 2.5 is passed as 2.
      List direct_args{Value(as_list(unconnected)), method, Value(params), static_cast<std::int64_t>(timeout)};
      // Awaited here, so the direct calls have ended before the first bus request is sent.
      const Value direct = kelm::objects::to_value(
          co_await backend.registry().async_call(args.context(), "_kelmclientd_rpc", std::move(direct_args)));
      if (direct.is_map()) {
        for (const auto& [id, value] : direct.as_map()) result.insert_or_assign(id, value);
      }
    } else {
      for (const auto& id : unconnected) result.insert_or_assign(id, entry(Value(), std::string(kNotConnected)));
    }
  }
  // With nobody connected there is no answer to wait for, so no session channel is opened.
  if (connected.empty()) co_return ObjectValue(Value(std::move(result)));

  const std::string sender = messagebus::get_messagebus_worker_id();
  // Maps the id of each open request to its client. An answer removes its entry, so what is left
  // after the wait are the clients that did not respond. It lives outside `call_all` because it is
  // read after that has ended.
  std::unordered_map<std::string, std::string> client_of_rpc;
  // Captures the locals by reference. That holds because this coroutine awaits
  // with_session_channel below and keeps its frame until the call is over.
  auto call_all = [&](const std::string& channel) -> boost::asio::awaitable<void> {
    messagebus::MessageReader reader(bus, "messagebus_rpc/" + channel);
    // Named: GCC takes no braced list across a co_await.
    messagebus::ChannelStartIds channels{{channel, "$"}};
    // In Redis, "$" stands for the current end of a stream. The reader gets its position before
    // any request is sent, because an answer that came earlier than that would be passed over.
    co_await reader.set_channels(std::move(channels));
    // One expiry time for all requests, the time-out counted from now, so every client has the
    // same deadline.
    const std::int64_t expires = kelm::messagebus::timestamp(timeout);
    std::vector<messagebus::OutgoingMessage> requests;
    requests.reserve(connected.size());
    for (const auto& client_id : connected) {
      auto message = kelm::messagebus::Message::create(kelm::messagebus::MessageType::JSONRPC_REQUEST,
                                                       Map{{"sender", sender},
                                                           {"channel", "host:" + client_id},
                                                           {"back_channel", channel},
                                                           {"expires", expires},
                                                           {"method", method},
                                                           {"params", params}});
      // The id has to be read before the message is moved into the list on the next line.
      client_of_rpc.emplace(message.get("rpc_id").as_string(), client_id);
      requests.push_back({.message = std::move(message), .context = Value()});
    }
    const std::vector<messagebus::SentMessage> sent = co_await bus.send_messages(std::move(requests));
    // One request that could not be sent ends the whole call with its error, even if others went
    // out.
    for (const auto& outcome : sent) {
      if (outcome.failure) std::rethrow_exception(outcome.failure);
    }
    // Counts the answers still missing; it starts at the number of requests and ends the reading
    // at zero.
    std::size_t waiting = client_of_rpc.size();
    messagebus::MessageHandler on_message = [&](messagebus::ReceivedMessage& received) -> boost::asio::awaitable<void> {
          const auto& message = received.message;
          // The channel may carry other messages; only responses with a request id are of
          // interest.
          if (message.type() != "jsonrpc_response" || !message.has_field("rpc_id")) co_return;
          const Value& rpc_id = message.get("rpc_id");
          if (!rpc_id.is_string()) co_return;
          const auto found = client_of_rpc.find(rpc_id.as_string());
          // Either an id that is not from this call or a second answer to a request already
          // settled; the first answer stands.
          if (found == client_of_rpc.end()) co_return;
          result.insert_or_assign(found->second, entry(message.get("result"), message.get("error")));
          client_of_rpc.erase(found);
          // The last answer stops the reader, so the call returns then and does not use up the
          // rest of the time-out.
          if (--waiting == 0) co_await reader.stop(false);
        };
    // Returns once the handler has stopped the reader or the time-out has passed.
    co_await reader.get_messages(std::move(on_message), timeout);
  };
  co_await bus.with_session_channel(sender, "messagebus_rpc", std::move(call_all));
  // Clients still in the map get an error entry, so each connected client appears in the result
  // whether it answered or not.
  for (const auto& [rpc_id, client_id] : client_of_rpc) {
    agent_log().info("Timed out after {:.2f} seconds while waiting for response of client '{}' to '{}'", timeout,
                     client_id, method);
    result.insert_or_assign(client_id,
                            entry(Value(), fmt::format("Timed out after {:.2f} seconds while waiting for response", timeout)));
  }
  co_return ObjectValue(Value(std::move(result)));
}

// ---- Direct calls ----

// One client's call, run by a thread of its own; the polling thread reads `started` and `ended`
// while it runs and the outcome after `ended`. An abandoned worker is kept alive by its thread.
struct RpcWorker {
  std::string client_id;
  std::string address;
  std::string method;
  List params;
  kelm::client::ServiceClientOptions options;
  // The default value, the clock's epoch, means that the call has not been started yet.
  Clock::time_point started;
  // Set last by the worker's thread. Storing with release and loading with acquire make `result`
  // and `error` visible to the polling thread once it sees true; before that it must not touch
  // them.
  std::atomic<bool> ended = false;
  Value result;
  std::optional<std::string> error;

  // Runs on a detached thread, where an escaping exception would end the whole process. Errors are
  // therefore caught here and kept as text for the polling thread.
  void run() {
    try {
      kelm::client::ServiceClient client(options);
      // A try of its own, so that the connection is stopped below also after a failed call.
      try {
        result = kelm::objects::to_value(client.jsonrpc(method, ObjectValue(Value(params))));
      } catch (const std::exception& failure) {
        error = kelm::exceptions::error_text(failure);
      }
      try {
        // A failure to close is only logged; it does not turn an answer already received into an
        // error.
        client.stop();
      } catch (const std::exception& failure) {
        agent_log().warning("Failed to clean up JSONRPC connection: {}", failure.what());
      }
    } catch (const std::exception& failure) {
      // Reached when the client could not be set up. An error already recorded from the call
      // itself is kept.
      if (!error) error = kelm::exceptions::error_text(failure);
    }
    // Nothing may follow this line that touches the worker's fields: the polling thread may
    // already be moving the result out.
    ended.store(true, std::memory_order_release);
  }
};

// Client id to the port of its own config state `kelmclientd.control_server.port`.
std::unordered_map<std::string, std::int64_t> custom_ports(rpc::BackendProtocol& backend,
                                                           const std::vector<std::string>& host_ids) {
  std::unordered_map<std::string, std::int64_t> ports;
  // Read with the internal context, so the lookup does not depend on the rights of the session
  // that made the call.
  const kelm::objects::ObjectList states =
      backend.registry()
          .call(acl::CallContext::internal(), "configState_getObjects", {},
                Map{{"configId", std::string(kPortConfig)}, {"objectId", as_list(host_ids)}})
          .objects();
  for (const auto& state : states) {
    const std::string host_id = state->get("objectId").as_string();
    const Value& values = state->get("values");
    // A host without a value is left out of the map and so uses the port from the settings.
    if (!values.is_list() || values.as_list().empty()) continue;
    // Caught for each host separately: an unreadable value costs only that host its own port.
    try {
      const std::int64_t port = kelm::types::forceInt(values.as_list().front());
      agent_log().info("Using custom kelmclientd port {} for {}", port, host_id);
      ports.insert_or_assign(host_id, port);
    } catch (const std::exception& error) {
      agent_log().warning("Failed to read custom kelmclientd port for {}: {}", host_id, error.what());
    }
  }
  return ports;
}

// Calls all hosts directly and blocks the calling thread until each one has answered, failed or
// been given up. An id for which no host object is found gets no entry in the result.
ObjectValue kelmclientd_rpc(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const std::vector<std::string> host_ids = kelm::types::forceHostIdList(args[0]);
  if (host_ids.empty()) throw kelm::exceptions::BackendMissingDataError("No matching host ids found");
  const std::string method = kelm::types::forceString(args[1]);
  const List params = args[2].is_null() ? List{} : kelm::types::forceList(args[2]);
  const auto settings = host_control_settings(backend).get();
  const std::int64_t timeout = whole_timeout(args[3], settings->host_rpc_timeout);

  const kelm::objects::ObjectList hosts =
      backend.registry()
          .call(acl::CallContext::internal(), "host_getObjects", List{Value(List{"ipAddress", "kelmHostKey"})},
                Map{{"id", as_list(host_ids)}})
          .objects();
  std::unordered_map<std::string, std::int64_t> ports;
  // The custom ports are optional: if they cannot be read at all, every host is called on the port
  // from the settings.
  try {
    ports = custom_ports(backend, host_ids);
  } catch (const std::exception& error) {
    agent_log().warning("Failed to read custom kelmclientd port for {}: {}", fmt::join(host_ids, ", "), error.what());
  }

  Map result;
  // Holds the workers that are not settled yet, both those waiting for a free slot and those
  // running. The polling loop ends when it is empty.
  std::vector<std::shared_ptr<RpcWorker>> pending;
  for (const auto& host : hosts) {
    const std::string host_id = host->get("id").as_string();
    try {
      const auto port = ports.find(host_id);
      // Throws when the host has no address. The catch below turns that into this host's entry,
      // and the others are still called.
      const std::string address = host_address(*settings, *host);
      auto worker = std::make_shared<RpcWorker>();
      worker->client_id = host_id;
      worker->address = address;
      worker->method = method;
      worker->params = params;
      worker->options.address = {kelmclientd_url(address, port == ports.end() ? settings->kelmclientd_port : port->second)};
      worker->options.username = "";
      const Value& key = host->get("kelmHostKey");
      worker->options.password = key.is_string() ? key.as_string() : std::string();
      worker->options.verify = {"accept_all"};
      // At least one second, even if the setting is 0 or negative.
      worker->options.connect_timeout = static_cast<double>(std::max<std::int64_t>(settings->host_rpc_timeout, 1));
      worker->options.jsonrpc_create_objects = true;
      pending.push_back(std::move(worker));
    } catch (const std::exception& error) {
      result.insert_or_assign(host_id, entry(Value(), kelm::exceptions::error_text(error)));
    }
  }

  // At least one, since with a limit of 0 no worker would ever start and the loop below would not
  // end.
  const std::size_t limit = static_cast<std::size_t>(std::max<std::int64_t>(settings->max_connections, 1));
  // With a time-out of 15 seconds a worker is given up after 20. The grace leaves room for a call
  // that reports its own failure around the time-out.
  const auto give_up_after = std::chrono::seconds(timeout) + kDirectCallGrace;
  std::size_t running = 0;
  // Each pass visits every unsettled worker once: it collects those that have ended, starts
  // waiting ones while slots are free, and gives up those that are overdue.
  while (!pending.empty()) {
    const Clock::time_point now = Clock::now();
    // No increment in the loop head: each branch either erases, which yields the next position, or
    // steps on itself.
    for (auto it = pending.begin(); it != pending.end();) {
      RpcWorker& worker = **it;
      // Checked before the elapsed time, so an answer that is already there counts even if it came
      // late.
      if (worker.ended.load(std::memory_order_acquire)) {
        if (worker.error) {
          agent_log().info("RPC to host {} failed: {}", worker.client_id, *worker.error);
          result.insert_or_assign(worker.client_id, entry(Value(), *worker.error));
        } else {
          agent_log().info("RPC to host {} successful", worker.client_id);
          result.insert_or_assign(worker.client_id, entry(std::move(worker.result), Value()));
        }
        // Frees the slot at once, so a waiting worker further on in the list can start in this
        // same pass.
        --running;
        it = pending.erase(it);
        continue;
      }
      if (worker.started == Clock::time_point{}) {
        if (running < limit && !backend.shutting_down()) {
          worker.started = now;
          try {
            // The lambda holds its own shared pointer, so the worker outlives its removal from
            // `pending`. The thread is detached because joining one that hangs would hold up the
            // whole answer.
            std::thread([shared = *it] { shared->run(); }).detach();
            ++running;
          } catch (const std::exception& error) {
            // The system could not create the thread. `running` has not been raised at this point,
            // so there is no slot to give back.
            result.insert_or_assign(worker.client_id, entry(Value(), kelm::exceptions::error_text(error)));
            it = pending.erase(it);
            continue;
          }
        } else if (backend.shutting_down()) {
          // During shutdown only calls not yet started are dropped; those already running are
          // still waited for.
          result.insert_or_assign(worker.client_id, entry(Value(), "Not called: the backend is shutting down"));
          it = pending.erase(it);
          continue;
        }
        // No slot is free, or the thread has just been started; either way there is nothing to
        // judge before the next pass.
        ++it;
        continue;
      }
      const auto elapsed = std::chrono::duration<double>(now - worker.started).count();
      // Rounded to the nearest second before it is compared, so a limit of 20 seconds is reached
      // from 19.5 seconds on.
      const auto seconds = static_cast<std::int64_t>(std::llround(elapsed));
      if (std::chrono::seconds(seconds) >= give_up_after) {
        agent_log().warning("RPC to host {} (address: {}) did not complete after {} seconds", worker.client_id,
                            worker.address, seconds);
        result.insert_or_assign(worker.client_id,
                                entry(Value(), fmt::format("Timed out after {:.2f} seconds", static_cast<double>(seconds))));
        // The slot is free again, although the abandoned thread goes on until its call returns;
        // what it still writes goes into its own worker and is not read.
        --running;
        it = pending.erase(it);
        continue;
      }
      ++it;
    }
    // No pause after the last worker is settled.
    if (!pending.empty()) std::this_thread::sleep_for(kDirectCallPoll);
  }
  return ObjectValue(Value(std::move(result)));
}

// ---- The hostControl_* methods ----

// The ids of the clients that `host_ids` matches as an object filter (every client when null or
// empty); BackendMissingDataError `none_text` when there is none.
boost::asio::awaitable<std::vector<std::string>> client_ids_of(rpc::BackendProtocol& backend,
                                                               const acl::CallContext& context, const Value& host_ids,
                                                               std::string_view none_text = "No matching host ids found") {
  // The type is always part of the filter, so hosts that are not clients drop out even when their
  // ids were given.
  Map filter{{"type", "KelmClient"}};
  if (given(host_ids)) filter.insert_or_assign("id", host_ids);
  List attributes{Value(List{"id"})};
  const ObjectValue hosts =
      co_await backend.registry().async_call(context, "host_getObjects", std::move(attributes), std::move(filter));
  std::vector<std::string> ids;
  for (const auto& host : hosts.objects()) ids.push_back(host->get("id").as_string());
  // An empty match is an error here, so the callers can rely on at least one client.
  if (ids.empty()) throw kelm::exceptions::BackendMissingDataError(std::string(none_text));
  co_return ids;
}

// One agent method on the clients, the way the setting `useMessagebus` says.
boost::asio::awaitable<ObjectValue> call_agents(rpc::BackendProtocol& backend, const acl::CallContext& context,
                                                const std::vector<std::string>& client_ids, std::string method,
                                                List params, Value timeout = Value()) {
  const auto settings = host_control_settings(backend).get();
  // Hybrid mode also takes the bus method, which passes unconnected clients on to the direct one
  // itself.
  const char* internal = settings->use_messagebus == MessagebusMode::direct ? "_kelmclientd_rpc" : "_messagebus_rpc";
  // Both internal methods begin with the same four parameters in this order, so one list fits
  // either. A null time-out leaves the choice to the setting.
  List call_args{Value(as_list(client_ids)), std::move(method), Value(std::move(params)), std::move(timeout)};
  co_return co_await backend.registry().async_call(context, internal, std::move(call_args));
}

// For methods where a forgotten argument must not hit everyone: client_ids_of takes a missing
// filter to mean every client.
void require_host_ids(const Value& host_ids) {
  if (!given(host_ids)) throw kelm::exceptions::BackendMissingDataError("No host ids given");
}

// A method that calls one agent method with parameters made from its arguments.
struct AgentMethod {
  // The name under which callers reach the method; `agent_method` is the one called on the client.
  std::string_view name;
  std::vector<rpc::Param> params;
  std::string_view agent_method;
  // The agent's parameters from the bound arguments.
  List (*agent_params)(const rpc::BoundArgs& args);
  // Set for shutdown and reboot, so that these need an explicit choice of hosts.
  bool host_ids_required = false;
  // As MethodSpec::changes_state: none judges by the name.
  std::optional<bool> changes_state = std::nullopt;
};

// Finds the position of the host ids in the arguments, which differs by method: 0 for
// hostControl_shutdown, 1 for hostControl_showPopup. A table row without that parameter is a
// programming error and throws.
std::size_t host_ids_index(const AgentMethod& method) {
  for (std::size_t i = 0; i < method.params.size(); ++i) {
    if (method.params[i].name == "hostIds") return i;
  }
  throw std::logic_error(fmt::format("{} takes no host ids", method.name));
}

const Value kNull = Value();

// The table of methods that differ only in their parameters. `agent_params` reads the arguments by
// position, so reordering `params` means changing the indexes in the lambda as well.
std::vector<AgentMethod> agent_methods() {
  return {
      {.name = "hostControl_shutdown",
       .params = {{.name = "hostIds", .default_value = kNull}},
       .agent_method = "shutdown",
       .agent_params = [](const rpc::BoundArgs&) { return List{}; },
       .host_ids_required = true},
      {.name = "hostControl_reboot",
       .params = {{.name = "hostIds", .default_value = kNull}},
       .agent_method = "reboot",
       .agent_params = [](const rpc::BoundArgs&) { return List{}; },
       .host_ids_required = true},
      {.name = "hostControl_fireEvent",
       .params = {{.name = "event"}, {.name = "hostIds", .default_value = kNull}},
       .agent_method = "fireEvent",
       .agent_params = [](const rpc::BoundArgs& args) { return List{kelm::types::forceString(args[0])}; }},
      {.name = "hostControl_showPopup",
       .params = {{.name = "message"},
                  {.name = "hostIds", .default_value = kNull},
                  {.name = "mode", .default_value = Value("prepend")},
                  {.name = "addTimestamp", .default_value = Value(true)},
                  {.name = "displaySeconds", .default_value = kNull}},
       .agent_method = "showPopup",
       .agent_params =
           [](const rpc::BoundArgs& args) {
             // Index 1, the host ids, is left out because it selects the clients and is not meant
             // for the agent. The message "Hi" with the defaults becomes ["Hi", "prepend", true].
             List params{kelm::types::forceString(args[0]), args[2], args[3]};
             // Appended only when given, so the agent otherwise sees a shorter list rather than a
             // null.
             if (!args[4].is_null()) params.emplace_back(kelm::types::forceInt(args[4]));
             return params;
           }},
      {.name = "hostControl_uptime",
       .params = {{.name = "hostIds", .default_value = kNull}},
       .agent_method = "uptime",
       .agent_params = [](const rpc::BoundArgs&) { return List{}; },
       .changes_state = false},
      {.name = "hostControl_getActiveSessions",
       .params = {{.name = "hostIds", .default_value = kNull}},
       .agent_method = "getActiveSessions",
       .agent_params = [](const rpc::BoundArgs&) { return List{}; }},
      {.name = "hostControl_execute",
       .params = {{.name = "command"},
                  {.name = "hostIds", .default_value = kNull},
                  {.name = "waitForEnding", .default_value = Value(true)},
                  {.name = "captureStderr", .default_value = Value(true)},
                  {.name = "encoding", .default_value = kNull},
                  {.name = "timeout", .default_value = Value(std::int64_t{300})}},
       .agent_method = "execute",
       .agent_params =
           [](const rpc::BoundArgs& args) {
             // Index 1 is again the host ids. The command "dir" with the defaults becomes ["dir",
             // true, true, null, 300].
             return List{kelm::types::forceString(args[0]), kelm::types::forceBool(args[2]),
                         kelm::types::forceBool(args[3]), args[4], kelm::types::forceInt(args[5])};
           }},
  };
}

void add_agent_method(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry, AgentMethod method) {
  // Looked up once at registration, so a row without host ids fails there and not on the first
  // call.
  const std::size_t ids_at = host_ids_index(method);
  rpc::MethodSpec spec{.name = std::string(method.name), .params = method.params, .changes_state = method.changes_state};
  // The captures live in the closure and not in the coroutine's frame, so the registered handler
  // and `backend` both have to outlive every running call.
  spec.async_handler = [&backend, method, ids_at](rpc::BoundArgs args) -> boost::asio::awaitable<ObjectValue> {
    // Comes first, so that a call without ids is refused before any host is looked up.
    if (method.host_ids_required) require_host_ids(args[ids_at]);
    // Arguments are checked before any host is read.
    List params = method.agent_params(args);
    // Uses the caller's context, so the host query runs as the calling session and not as an
    // internal one.
    const std::vector<std::string> clients = co_await client_ids_of(backend, args.context(), args[ids_at]);
    co_return co_await call_agents(backend, args.context(), clients, std::string(method.agent_method), std::move(params));
  };
  registry.add(std::move(spec));
}

// Calls a freely named agent method. Its parameters are passed on as given, and the answers have
// the same form as those of the fixed methods.
boost::asio::awaitable<ObjectValue> kelmclientd_rpc_method(rpc::BackendProtocol& backend, rpc::BoundArgs args) {
  const std::string method = kelm::types::forceString(args[0]);
  List params = args[1].is_null() ? List{} : kelm::types::forceList(args[1]);
  // Only a check: the result is dropped, but a time-out that is not a number fails here, before
  // any host is read.
  if (!args[3].is_null()) (void)kelm::types::forceFloat(args[3]);
  const std::vector<std::string> clients = co_await client_ids_of(backend, args.context(), args[2]);
  co_return co_await call_agents(backend, args.context(), clients, method, std::move(params), args[3]);
}

// Writes the ids in the form used in error texts: a and b give ['a', 'b'], no ids give [].
std::string quoted_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += fmt::format("{}'{}'", i == 0 ? "" : ", ", ids[i]);
  return out + "]";
}

// Asks agents to process their action requests. Without product ids one call goes to all clients;
// with them each client is handled in turn, because the products to name are worked out from its
// own records.
boost::asio::awaitable<ObjectValue> process_action_requests(rpc::BackendProtocol& backend, rpc::BoundArgs args) {
  Value visibility = args[2];
  // An empty text counts as not set, as null does, so it passes the check below and is not sent to
  // the agent.
  if (visibility.is_string() && visibility.as_string().empty()) visibility = Value();
  if (!visibility.is_null() && visibility != Value("visible") && visibility != Value("hidden")) {
    throw kelm::exceptions::ValueError(fmt::format("Invalid visibility '{}', must be 'visible' or 'hidden' if set",
                                                   kelm::types::to_text(visibility)));
  }
  const acl::CallContext& context = args.context();
  const std::vector<std::string> clients =
      co_await client_ids_of(backend, context, args[0], "No matching host IDs found");
  if (!given(args[1])) {
    List params;
    // The null keeps the place of the product list, since the visibility is the agent's second
    // parameter. Without a visibility the list stays empty.
    if (!visibility.is_null()) params = List{Value(), visibility};
    co_return co_await call_agents(backend, context, clients, "processActionRequests", std::move(params));
  }
  const std::vector<std::string> product_ids = kelm::types::forceStringList(args[1]);
  Map result;
  // The clients are called one after another, each awaited before the next, and the answers are
  // merged into one map.
  for (const auto& client_id : clients) {
    Map filter{{"clientId", client_id}, {"productId", as_list(product_ids)}};
    List attributes;
    const ObjectValue records = co_await backend.registry().async_call(context, "productOnClient_getObjects",
                                                                       std::move(attributes), std::move(filter));
    List requested;
    for (const auto& record : records.objects()) {
      const Value& action = record->get("actionRequest");
      // Products with no request, whether null, empty or "none", are left out: there is nothing to
      // process for them.
      if (action.is_string() && !action.as_string().empty() && action.as_string() != "none") {
        requested.emplace_back(kelm::objects::to_value(ObjectValue(record)));
      }
    }
    // Noted as this client's error, and the loop goes on with the next client.
    if (requested.empty()) {
      result.insert_or_assign(
          client_id, entry(Value(), fmt::format("No product action requests set for client '{}' and products {}",
                                                client_id, quoted_list(product_ids))));
      continue;
    }
    List update_args{Value(std::move(requested))};
    // Writes the requests back through the method that also handles dependencies. The agent is
    // then given the products of the records this returns, which need not be the same as those
    // asked for.
    const ObjectValue written = co_await backend.registry().async_call(
        context, "productOnClient_updateObjectsWithDependencies", std::move(update_args));
    List products;
    for (const auto& record : written.objects()) {
      const Value& product = record->get("productId");
      // Keeps each product once, in the order of its first appearance.
      if (std::find(products.begin(), products.end(), product) == products.end()) products.push_back(product);
    }
    List params{Value(std::move(products))};
    if (!visibility.is_null()) params.push_back(visibility);
    const Value answers = kelm::objects::to_value(
        co_await call_agents(backend, context, std::vector<std::string>(1, client_id), "processActionRequests",
                             std::move(params)));
    // The call was for a single client, so its answer is merged by key into the common map.
    if (answers.is_map()) {
      for (const auto& [id, value] : answers.as_map()) result.insert_or_assign(id, value);
    }
  }
  co_return ObjectValue(Value(std::move(result)));
}

}  // namespace

// Takes the address from one source only, as the setting says: either the name is resolved, or the
// stored `ipAddress` is used. Neither falls back to the other, and without an address it throws,
// which kelmclientd_rpc records as that host's error.
std::string host_address(const HostControlSettings& settings, const kelm::objects::BaseObject& host) {
  const std::string host_id = host.get("id").as_string();
  std::optional<std::string> address;
  if (settings.resolve_host_address) {
    address = kelm::system::resolve_ipv4(host_id);
    if (!address) agent_log().trace("Failed to resolve '{}'", host_id);
  } else if (host.hasField("ipAddress")) {
    const Value& stored = host.get("ipAddress");
    // An empty stored address counts as none.
    if (stored.is_string() && !stored.as_string().empty()) address = stored.as_string();
  }
  if (!address) {
    throw kelm::exceptions::BackendUnaccomplishableError(fmt::format("Failed to get ip address for host '{}'", host_id));
  }
  return *address;
}

std::string kelmclientd_url(std::string_view address, std::int64_t port) {
  // A colon in the address means IPv6. The brackets are needed there because the port is separated
  // by a colon as well.
  if (address.find(':') != std::string_view::npos) return fmt::format("https://[{}]:{}/kelmclientd", address, port);
  return fmt::format("https://{}:{}/kelmclientd", address, port);
}

// Registers the two internal methods that do the calling and the hostControl methods that lead to
// them. The handlers keep a reference to `backend`, which has to outlive the registry's use of
// them.
void register_agent_call_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  // Reached by name from call_agents, so its name and the order of its first four parameters must
  // match what is passed there.
  registry.add({.name = "_messagebus_rpc",
                .params = {{.name = "client_ids"},
                           {.name = "method"},
                           {.name = "params", .default_value = Value(List{})},
                           {.name = "timeout", .default_value = kNull},
                           {.name = "messagebus_only", .default_value = Value(false)}},
                .check_acl = false,
                .internal = true,
                .async_handler = [&backend](rpc::BoundArgs args) { return messagebus_rpc(backend, std::move(args)); }});
  // A plain handler instead of a coroutine, because the method sleeps in its polling loop and so
  // occupies its thread until all hosts are settled.
  registry.add({.name = "_kelmclientd_rpc",
                .params = {{.name = "host_ids"},
                           {.name = "method"},
                           {.name = "params", .default_value = Value(List{})},
                           {.name = "timeout", .default_value = kNull}},
                .check_acl = false,
                .internal = true,
                .handler = [&backend](rpc::BoundArgs& args) { return kelmclientd_rpc(backend, args); }});
  for (AgentMethod& method : agent_methods()) add_agent_method(backend, registry, std::move(method));
  // The host ids come third here, so the handler reads them at index 2 and the time-out at index
  // 3.
  registry.add({.name = "hostControl_kelmclientdRpc",
                .params = {{.name = "method"},
                           {.name = "params", .default_value = kNull},
                           {.name = "hostIds", .default_value = kNull},
                           {.name = "timeout", .default_value = kNull}},
                .async_handler = [&backend](rpc::BoundArgs args) { return kelmclientd_rpc_method(backend, std::move(args)); }});
  // The handler reads these by position: host ids 0, product ids 1, visibility 2.
  registry.add({.name = "hostControl_processActionRequests",
                .params = {{.name = "hostIds", .default_value = kNull},
                           {.name = "productIds", .default_value = kNull},
                           {.name = "visibility", .default_value = kNull}},
                .async_handler = [&backend](rpc::BoundArgs args) {
                  return process_action_requests(backend, std::move(args));
                }});
}

}  // namespace vozarerid::backend::hostcontrol
