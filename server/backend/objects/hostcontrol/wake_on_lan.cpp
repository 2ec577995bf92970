/*
 * Wakes hosts by broadcasting magic packets and reports the outcome per host. The handler of
 * hostControl_start looks up the hosts, and wake_host builds the packet, chooses the sending
 * server and calls network_sendBroadcast once per broadcast target, either in this process or on
 * another depot. Errors travel as exceptions up to the loop over the hosts, where each becomes the
 * error entry of its host.
 */
#include "server/backend/objects/hostcontrol/wake_on_lan.hpp"

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/types/force.hpp"
#include "common/utils/base64.hpp"
#include "server/backend/objects/hostcontrol/host_control_group.hpp"
#include "server/backend/objects/hostcontrol/settings.hpp"

namespace vozarerid::backend::hostcontrol {
namespace {

using kelm::objects::ObjectValue;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& wol_log() { return kelm::logging::get_logger("vozarerid.hostcontrol"); }

// A field that is missing, not a text or empty counts as absent, so the callers have only one case
// to handle.
std::optional<std::string> text_field(const kelm::objects::BaseObject& host, std::string_view field) {
  if (!host.hasField(field)) return std::nullopt;
  const Value& value = host.get(field);
  if (!value.is_string() || value.as_string().empty()) return std::nullopt;
  return value.as_string();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The packets of one host, sent by `depot` (this server when it is the own id).
void wake_host(rpc::BackendProtocol& backend, const HostControlSettings& settings, const kelm::objects::BaseObject& host,
               const std::string& host_id) {
  const auto hardware_address = text_field(host, "hardwareAddress");
  if (!hardware_address) {
    throw kelm::exceptions::BackendMissingDataError(
        fmt::format("Failed to get hardware address for host '{}'", host_id));
  }
  std::string depot = backend.depot_id();
  if (backend.server_role() == "configserver") {
    // Only a configuration server asks for the responsible depot; any other role sends the packets
    // itself. Without an answer the own id stays in place.
    const auto responsible = backend.get_responsible_depot_id(acl::CallContext::internal(), host_id);
    if (responsible && *responsible != depot) {
      depot = *responsible;
      wol_log().info("Not responsible for client '{}', sending WOL broadcast via depot '{}'", host_id, depot);
    }
  }
  // The packet starts with 0xFF bytes, which are not valid UTF-8, so it travels as base64: 102
  // bytes become 136 characters. Encoding before the loop also means that a bad hardware address
  // throws before anything is sent.
  const std::string packet = kelm::utils::base64_encode(magic_packet(*hardware_address));
  for (const auto& target : broadcast_targets(settings.broadcast_addresses, text_field(host, "ipAddress"))) {
    // Built anew for each target because the call below moves it away.
    List params{target.address, List(target.ports.begin(), target.ports.end()), packet};
    if (depot != backend.depot_id()) {
      backend.execute_rpc_on_depot(depot, "network_sendBroadcast", ObjectValue(Value(std::move(params))));
    } else {
      backend.registry().call(acl::CallContext::internal(), "network_sendBroadcast", std::move(params));
    }
  }
}

}  // namespace

std::string magic_packet(std::string_view hardware_address) {
  std::string mac;
  for (std::size_t i = 0; i < hardware_address.size(); ++i) {
    const char c = hardware_address[i];
    if (c == ':') continue;
    const int high = hex_digit(c);
    // A lone last digit has no partner and gives -1, which ends the parsing instead of reading
    // past the end.
    const int low = i + 1 < hardware_address.size() ? hex_digit(hardware_address[i + 1]) : -1;
    if (high < 0 || low < 0) break;
    // The pair "1f" gives 1 * 16 + 15 = 31. The extra increment below skips the second digit of
    // the pair.
    mac += static_cast<char>(high * 16 + low);
    ++i;
  }
  // Too few bytes, from a short text or a parse that stopped early, are rejected here, and so are
  // more than six.
  if (mac.size() != 6) {
    throw kelm::exceptions::ValueError(fmt::format("Bad hardware address '{}'", hardware_address));
  }
  std::string packet(6, '\xff');
  // 6 + 16 * 6 = 102 bytes, reserved at once so that appending does not reallocate.
  packet.reserve(102);
  for (int i = 0; i < 16; ++i) packet += mac;
  return packet;
}

void register_wake_on_lan_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  registry.add(
      {.name = "hostControl_start",
       .params = {{.name = "hostIds", .default_value = Value()}},
       .handler = [&backend](rpc::BoundArgs& args) {
         // One snapshot serves the whole call, so a reload in between does not give the hosts of
         // one request different settings.
         const auto settings = host_control_settings(backend).get();
         Map filter;
         const Value& ids = args[0];
         // Null, an empty list and an empty text all leave the id filter out, which selects all
         // hosts that host_getObjects returns for this caller.
         if (!ids.is_null() && !(ids.is_list() && ids.as_list().empty()) && !(ids.is_string() && ids.as_string().empty())) {
           filter.insert_or_assign("id", ids);
         }
         const kelm::objects::ObjectList hosts =
             backend.registry()
                 .call(args.context(), "host_getObjects", List{Value(List{"hardwareAddress", "ipAddress"})},
                       std::move(filter))
                 .objects();
         Map result;
         for (const auto& host : hosts) {
           const std::string host_id = host->get("id").as_string();
           // Caught per host, so one host without a hardware address does not keep the others from
           // being woken. "sent" means that the broadcast calls returned, not that the host has
           // started.
           try {
             wake_host(backend, *settings, *host, host_id);
             result.insert_or_assign(host_id, Map{{"result", "sent"}, {"error", Value()}});
           } catch (const std::exception& error) {
             wol_log().debug("Failed to wake host '{}': {}", host_id, error.what());
             result.insert_or_assign(host_id, Map{{"result", Value()}, {"error", kelm::exceptions::error_text(error)}});
           }
         }
         return ObjectValue(Value(std::move(result)));
       }});
}

}  // namespace vozarerid::backend::hostcontrol
