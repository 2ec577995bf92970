/*
 * Publishes one DNS-SD service through avahi-daemon. The constructor connects a client and starts
 * a poll thread; from then on publish and withdraw touch the entry group only while they hold the
 * poll lock, because avahi runs its callbacks on that thread. publish fills the group and commits
 * it, turning negative avahi codes into exceptions, while outcomes that arrive after the commit
 * reach only the log, through the two callbacks. State owns the avahi handles and releases them in
 * dependency order, also when the constructor throws halfway.
 */
#include "server/zeroconf/avahi_responder.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <net/if.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "common/logging/logger.hpp"

namespace vozarerid::zeroconf {
namespace {

kelm::logging::KELMLogger& avahi_log() { return kelm::logging::get_logger("vozarerid.zeroconf"); }

// avahi wants the service type without the domain, which it adds itself.
std::string type_without_domain(const std::string& type) {
  // "_kelmcs._tcp.local." (19 characters) loses the 7 of ".local." and becomes "_kelmcs._tcp". A
  // type without that ending, or one that is nothing but ".local.", comes back unchanged.
  constexpr std::string_view kLocal = ".local.";
  if (type.size() > kLocal.size() && type.ends_with(kLocal)) return type.substr(0, type.size() - kLocal.size());
  return type;
}

std::string without_trailing_dot(std::string name) {
  // At most one dot goes: "config.example.org." becomes "config.example.org", and an empty name
  // stays empty.
  if (name.ends_with('.')) name.pop_back();
  return name;
}

// The bytes are already in network order, which is what avahi stores for both families, so they
// are copied without swapping.
AvahiAddress avahi_address(const kelm::types::IpAddress& address) {
  AvahiAddress out{};
  if (address.is_v4()) {
    out.proto = AVAHI_PROTO_INET;
    std::memcpy(&out.data.ipv4.address, address.bytes.data(), 4);
  } else {
    out.proto = AVAHI_PROTO_INET6;
    std::memcpy(out.data.ipv6.address, address.bytes.data(), 16);
  }
  return out;
}

// avahi reports the result of a commit asynchronously, so publish can return normally and a name
// collision with another host still turn up here later. It is logged and not passed on to the
// caller.
void group_callback(AvahiEntryGroup* group, AvahiEntryGroupState state, void*) {
  if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    avahi_log().error("Zeroconf service name collision");
  } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
    avahi_log().error("Zeroconf service registration failed: {}",
                      avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
  } else if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
    avahi_log().debug("Zeroconf service established");
  }
}

// avahi can call this from inside avahi_client_new, before the constructor has stored the client,
// so it must use the `client` argument and not the responder's state.
void client_callback(AvahiClient* client, AvahiClientState state, void*) {
  if (state == AVAHI_CLIENT_FAILURE) {
    avahi_log().error("Zeroconf responder failed: {}", avahi_strerror(avahi_client_errno(client)));
  }
}

}  // namespace

struct AvahiResponder::State {
  ResponderScope scope;
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  bool running = false;

  // The order matters: the thread has to stop before the objects it works on go away, and the
  // client goes before the poll it was created on. After a constructor failure the handles not yet
  // created are null and `running` is false, so those steps are skipped.
  ~State() {
    if (running) avahi_threaded_poll_stop(poll);
    // Freeing the client frees its entry groups and withdraws them.
    if (client != nullptr) avahi_client_free(client);
    if (poll != nullptr) avahi_threaded_poll_free(poll);
  }

  AvahiIfIndex interface_index() const {
    // AVAHI_IF_UNSPEC means all interfaces. It also stands in for a name the system does not know,
    // for which if_nametoindex returns 0.
    if (!scope.interface_name) return AVAHI_IF_UNSPEC;
    const unsigned index = ::if_nametoindex(scope.interface_name->c_str());
    return index == 0 ? AVAHI_IF_UNSPEC : static_cast<AvahiIfIndex>(index);
  }
  // This picks the protocol the announcement travels over, not the addresses it may contain:
  // publish adds record.ipv6 even when the result is AVAHI_PROTO_INET.
  AvahiProtocol protocol() const { return scope.ipv6 ? AVAHI_PROTO_UNSPEC : AVAHI_PROTO_INET; }

  // avahi's error codes are negative; zero and positive results pass. `what` completes the
  // sentence, as in "Failed to commit zeroconf service: ...".
  void check(int rc, std::string_view what) const {
    if (rc < 0) throw std::runtime_error(fmt::format("Failed to {}: {}", what, avahi_strerror(rc)));
  }
};

AvahiResponder::AvahiResponder(ResponderScope scope) : state_(std::make_unique<State>()) {
  state_->scope = std::move(scope);
  state_->poll = avahi_threaded_poll_new();
  if (state_->poll == nullptr) throw std::runtime_error("Failed to create avahi poll");
  int error = 0;
  // The poll thread does not run yet, so the client can be created without the lock. With no flags
  // set, the call fails at once when no daemon answers.
  state_->client = avahi_client_new(avahi_threaded_poll_get(state_->poll), AvahiClientFlags(0), client_callback,
                                    nullptr, &error);
  if (state_->client == nullptr) {
    throw std::runtime_error(fmt::format("Failed to connect to avahi-daemon: {}", avahi_strerror(error)));
  }
  if (avahi_threaded_poll_start(state_->poll) < 0) throw std::runtime_error("Failed to start avahi poll thread");
  // Set only after a successful start, so that the destructor never stops a thread that was not
  // started.
  state_->running = true;
}

// Defaulted here and not in the header, because unique_ptr needs the complete State to delete it.
AvahiResponder::~AvahiResponder() = default;

void AvahiResponder::publish(const ServiceRecord& record) {
  State& s = *state_;
  avahi_threaded_poll_lock(s.poll);
  try {
    if (s.group == nullptr) {
      s.group = avahi_entry_group_new(s.client, group_callback, nullptr);
      // A null group leaves its reason in the client's errno, which is negative, so this check
      // throws and the code below can rely on a group.
      if (s.group == nullptr) s.check(avahi_client_errno(s.client), "create avahi entry group");
    } else {
      // A failed earlier attempt may have left entries behind.
      avahi_entry_group_reset(s.group);
    }
    const AvahiIfIndex interface = s.interface_index();
    const AvahiProtocol protocol = s.protocol();
    const std::string host = without_trailing_dot(record.host_name);
    // The full instance name is cut at its first dot: "KELM config service._kelmcs._tcp.local."
    // gives "KELM config service". The label itself therefore must not contain a dot.
    const std::string label = record.instance_name.substr(0, record.instance_name.find('.'));
    AvahiStringList* txt = nullptr;
    // Each call returns the new head of the list, so the result must replace `txt`; starting from
    // null creates the list.
    for (const auto& [key, value] : record.txt) txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
    const int rc = avahi_entry_group_add_service_strlst(s.group, interface, protocol, AvahiPublishFlags(0),
                                                        label.c_str(), type_without_domain(record.service_type).c_str(),
                                                        nullptr, host.c_str(), record.port, txt);
    // Freed before the check, since a throw from there would skip it.
    avahi_string_list_free(txt);
    s.check(rc, "add zeroconf service");
    // Without NO_REVERSE a second reverse record of a host address collides locally.
    for (const auto& address : {record.ipv4, record.ipv6}) {
      if (!address) continue;
      const AvahiAddress a = avahi_address(*address);
      const int added =
          avahi_entry_group_add_address(s.group, interface, protocol, AVAHI_PUBLISH_NO_REVERSE, host.c_str(), &a);
      if (added == AVAHI_ERR_NOT_SUPPORTED) {
        // avahi answers address records only in its own domain; a host outside it is found
        // through ordinary DNS, and the service record still names it.
        avahi_log().info("Zeroconf address {} of '{}' not published: {}", address->text(), host,
                         avahi_strerror(added));
        // Leaves the loop running for the other address and keeps the service entry, so the commit
        // still happens.
        continue;
      }
      s.check(added, "add zeroconf address");
    }
    // The entries go out together here; a throw before this point announces none of them.
    s.check(avahi_entry_group_commit(s.group), "commit zeroconf service");
  } catch (...) {
    avahi_threaded_poll_unlock(s.poll);
    throw;
  }
  avahi_threaded_poll_unlock(s.poll);
}

// Freeing the group takes its entries off the network but keeps the client connected. With `group`
// null again, a second call does nothing and a later publish creates a new group.
void AvahiResponder::withdraw() {
  State& s = *state_;
  if (s.group == nullptr) return;
  avahi_threaded_poll_lock(s.poll);
  avahi_entry_group_free(s.group);
  s.group = nullptr;
  avahi_threaded_poll_unlock(s.poll);
}

}  // namespace vozarerid::zeroconf
