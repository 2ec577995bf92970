#pragma once
// The multicast DNS responder side of the announcement: avahi-daemon, reached through
// avahi-client on a poll thread of its own. Creating a responder connects to the daemon and fails
// (std::runtime_error naming avahi's error) when none runs; `publish` adds the record as one
// entry group, `withdraw` removes it. Not thread-safe: one owner calls it.

#include <memory>

#include "server/zeroconf/service_record.hpp"

namespace vozarerid::zeroconf {

class AvahiResponder {
 public:
  explicit AvahiResponder(ResponderScope scope);
  ~AvahiResponder();
  AvahiResponder(const AvahiResponder&) = delete;
  AvahiResponder& operator=(const AvahiResponder&) = delete;

  void publish(const ServiceRecord& record);
  void withdraw();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vozarerid::zeroconf
