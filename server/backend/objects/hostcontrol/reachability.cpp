/*
 * Finds out whether clients are reachable, by message bus connection, by a TCP connection to the
 * agent port, or by both. The public coroutine resolves the requested ids to clients, asks the bus
 * unless the mode is direct, and passes the ids still to be probed to an internal method through
 * the registry. That method looks up the addresses and runs the probes on a private io_context in
 * its own thread. A backend that is shutting down cuts the probing short, and the internal method
 * then returns an empty map.
 */
#include "server/backend/objects/hostcontrol/reachability.hpp"

#include <algorithm>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/types/force.hpp"
#include "server/backend/objects/hostcontrol/agent_calls.hpp"
#include "server/backend/objects/hostcontrol/host_control_group.hpp"
#include "server/backend/objects/hostcontrol/settings.hpp"
#include "server/messagebus/redis_transport.hpp"

namespace vozarerid::backend::hostcontrol {
namespace {

namespace asio = boost::asio;
using kelm::objects::ObjectValue;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// The longest stretch of probing between two checks for shutdown.
constexpr std::chrono::milliseconds kProbePoll{500};

kelm::logging::KELMLogger& probe_log() { return kelm::logging::get_logger("vozarerid.hostcontrol"); }

// Null and 0 both select the setting: with a setting of 3, a value of 0 gives 3 and 5 gives 5. A
// negative value is passed on, and the caller raises it to 0.
std::int64_t probe_timeout(const Value& value, std::int64_t setting) {
  if (value.is_null()) return setting;
  const std::int64_t seconds = kelm::types::forceInt(value);
  return seconds == 0 ? setting : seconds;
}

// Blocks until all probes have ended. A client whose address lookup throws is reported as false
// and does not fail the call; an id for which no client object is found is absent from the result.
ObjectValue host_control_reachable(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const std::vector<std::string> client_ids = kelm::types::forceHostIdList(args[0]);
  const auto settings = host_control_settings(backend).get();
  const std::int64_t timeout = probe_timeout(args[1], settings->host_reachable_timeout);
  Map result;
  if (client_ids.empty()) return ObjectValue(Value(std::move(result)));
  const kelm::objects::ObjectList hosts =
      backend.registry()
          .call(acl::CallContext::internal(), "host_getObjects", List{Value(List{"ipAddress"})},
                Map{{"type", "KelmClient"}, {"id", List(client_ids.begin(), client_ids.end())}})
          .objects();
  std::vector<ProbeTarget> targets;
  for (const auto& host : hosts) {
    // Checked before each address lookup. The entries gathered so far are dropped, so a shutdown
    // gives an empty answer, not a partial one.
    if (backend.shutting_down()) return ObjectValue(Value(Map{}));
    const std::string client_id = host->get("id").as_string();
    try {
      targets.push_back({client_id, host_address(*settings, *host)});
    } catch (const std::exception& error) {
      probe_log().debug("Problem found: '{}'", kelm::exceptions::error_text(error));
      result.insert_or_assign(client_id, false);
    }
  }
  // The lower bound of 1 on the connection limit matters: with 0, probe_agents would start nothing
  // and wait until shutdown.
  const Map probed = probe_agents(targets, static_cast<std::uint16_t>(settings->kelmclientd_port),
                                  std::chrono::seconds(std::max<std::int64_t>(timeout, 0)),
                                  static_cast<std::size_t>(std::max<std::int64_t>(settings->max_connections, 1)),
                                  [&backend] { return backend.shutting_down(); });
  // A finished run has an entry for each target, so an empty map with targets present means the
  // probing was stopped.
  if (probed.empty() && !targets.empty()) return ObjectValue(Value(Map{}));
  for (const auto& [id, reachable] : probed) result.insert_or_assign(id, reachable);
  return ObjectValue(Value(std::move(result)));
}

boost::asio::awaitable<ObjectValue> reachable_method(rpc::BackendProtocol& backend, rpc::BoundArgs args) {
  Map filter{{"type", "KelmClient"}};
  const Value& host_ids = args[0];
  // These three forms leave the id out of the filter and so ask about every client. The guarded
  // twin refuses the same three.
  if (!host_ids.is_null() && !(host_ids.is_list() && host_ids.as_list().empty()) &&
      !(host_ids.is_string() && host_ids.as_string().empty())) {
    filter.insert_or_assign("id", host_ids);
  }
  // The converted value is discarded; the call only makes a bad timeout fail early, even when the
  // bus answers for all clients and no probe ever reads it.
  if (!args[1].is_null()) (void)kelm::types::forceInt(args[1]);
  // Named: GCC takes no braced list across a co_await.
  List attributes{Value(List{"id"})};
  const ObjectValue hosts =
      co_await backend.registry().async_call(args.context(), "host_getObjects", std::move(attributes), std::move(filter));
  std::vector<std::string> client_ids;
  for (const auto& host : hosts.objects()) client_ids.push_back(host->get("id").as_string());
  if (client_ids.empty()) throw kelm::exceptions::BackendMissingDataError("No matching host ids found");

  const auto settings = host_control_settings(backend).get();
  Map result;
  List probe_ids;
  if (settings->use_messagebus == MessagebusMode::direct) {
    probe_ids = List(client_ids.begin(), client_ids.end());
  } else {
    const auto& redis = backend.group_services().redis;
    if (!redis) throw std::runtime_error("The Redis access is not available in this process");
    const messagebus::Transport bus(*redis);
    const std::vector<std::string> connected = co_await bus.get_websocket_connected_users(client_ids, "client");
    for (const auto& id : client_ids) {
      // The binary search relies on the transport returning the connected ids in ascending order.
      const bool on_bus = std::binary_search(connected.begin(), connected.end(), id);
      // In hybrid mode false is only provisional. If a, b and c are asked for and just b is on the
      // bus, the result holds a and c as false, both are probed, and the probe's answers overwrite
      // those entries.
      result.insert_or_assign(id, on_bus);
      if (!on_bus) probe_ids.emplace_back(id);
    }
    if (settings->use_messagebus == MessagebusMode::bus_only || probe_ids.empty()) {
      co_return ObjectValue(Value(std::move(result)));
    }
  }
  List probe_args{Value(std::move(probe_ids)), args[1]};
  const Value probed = kelm::objects::to_value(
      co_await backend.registry().async_call(acl::CallContext::internal(), "_host_control_reachable", std::move(probe_args)));
  // After a shutdown this map is empty, so hybrid mode keeps the bus answers and direct mode
  // returns nothing.
  if (probed.is_map()) {
    for (const auto& [id, reachable] : probed.as_map()) result.insert_or_assign(id, reachable);
  }
  co_return ObjectValue(Value(std::move(result)));
}

}  // namespace

// Returns one entry per distinct client id, or an empty map as soon as stop() is true. Handlers
// run only inside run_for on this thread, so the counters need no lock. On an early return the
// io_context destroys the waiting handlers without calling them, so their references to these
// locals are not used again.
Map probe_agents(const std::vector<ProbeTarget>& targets, std::uint16_t port, std::chrono::seconds timeout,
                 std::size_t limit, const std::function<bool()>& stop) {
  asio::io_context io;
  Map result;
  std::size_t next = 0;
  std::size_t running = 0;
  std::size_t done = 0;
  // Held in a std::function so that finish can call it again. With a limit of 2 and five targets,
  // two probes start at once and each one that ends starts the next.
  std::function<void()> start_more = [&] {
    while (running < limit && next < targets.size()) {
      const ProbeTarget& target = targets[next++];
      ++running;
      probe_log().info("Trying connection to '{}:{}'", target.address, port);
      const auto finish = [&, id = target.client_id](bool reachable) {
        result.insert_or_assign(id, reachable);
        // The slot must be released before start_more runs, or it would still see the limit
        // reached.
        --running;
        ++done;
        start_more();
      };
      boost::system::error_code error;
      // Accepts IPv4 text only, so an IPv6 address or a host name is reported as not reachable.
      const auto address = asio::ip::make_address_v4(target.address, error);
      if (error) {
        probe_log().info("Connection to '{}:{}' failed: {}", target.address, port, error.message());
        // Posted and not called directly, because finish calls start_more, and a run of bad
        // addresses would otherwise nest one call inside the other.
        asio::post(io, [finish] { finish(false); });
        continue;
      }
      auto socket = std::make_shared<asio::ip::tcp::socket>(io);
      auto timer = std::make_shared<asio::steady_timer>(io, timeout);
      // Expiry only closes the socket. That ends the pending connect with operation_aborted, and
      // the connect handler alone calls finish, so each target is counted once. A cancelled wait
      // arrives with an error and does nothing.
      timer->async_wait([socket](const boost::system::error_code& waited) {
        if (!waited) {
          boost::system::error_code ignored;
          socket->close(ignored);
        }
      });
      // The handler's shared pointers keep the socket and the timer alive until the connect has
      // ended.
      socket->async_connect(asio::ip::tcp::endpoint(address, port),
                            [socket, timer, finish, text = target.address, port](const boost::system::error_code& connected) {
                              timer->cancel();
                              boost::system::error_code ignored;
                              if (connected) {
                                probe_log().info("Connection to '{}:{}' failed: {}", text, port,
                                                 connected == asio::error::operation_aborted ? "timed out" : connected.message());
                              } else {
                                socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                              }
                              socket->close(ignored);
                              finish(!connected);
                            });
    }
  };
  start_more();
  while (done < targets.size()) {
    if (stop()) return {};
    io.run_for(kProbePoll);
    // A context that has run out of work stays stopped, and without a restart the next run_for
    // would return at once.
    if (io.stopped()) io.restart();
  }
  return result;
}

// Both handlers hold the backend by reference, so it must outlive their registration.
void register_reachability_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  registry.add({.name = "_host_control_reachable",
                .params = {{.name = "client_ids"}, {.name = "timeout", .default_value = Value()}},
                .check_acl = false,
                .internal = true,
                .handler = [&backend](rpc::BoundArgs& args) { return host_control_reachable(backend, args); }});
  // Asks the clients whether they answer; they do nothing else.
  registry.add({.name = "hostControl_reachable",
                .params = {{.name = "hostIds", .default_value = Value()}, {.name = "timeout", .default_value = Value()}},
                .changes_state = false,
                .async_handler = [&backend](rpc::BoundArgs args) { return reachable_method(backend, std::move(args)); }});
}

}  // namespace vozarerid::backend::hostcontrol
