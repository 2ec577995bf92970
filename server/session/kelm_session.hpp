#pragma once
// The session of a client: who it authenticated as. This is the identity part that the backend's
// access checks read from the request context (server/application/request_context.hpp); the
// session store (lifetime, Redis form, cookies) builds on it.
//
// A session object belongs to the request or connection that uses it; it carries no lock.

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vozarerid::session {

// Host types of authenticated hosts.
inline constexpr std::string_view kConfigserverType = "KelmConfigserver";
inline constexpr std::string_view kDepotserverType = "KelmDepotserver";
inline constexpr std::string_view kClientType = "KelmClient";

class KELMSession {
 public:
  // User name, or the host id of a host session.
  std::string username;
  std::set<std::string> user_groups;
  // Host id of a host session; none (or empty) for a user session.
  std::optional<std::string> host_id;
  // "KelmConfigserver", "KelmDepotserver", "KelmClient" or none.
  std::optional<std::string> host_type;
  bool authenticated = false;
  bool is_admin = false;

  // None while not authenticated; "user" without host id; "depot" for a configuration or depot
  // server; "client" otherwise.
  std::optional<std::string> user_type() const;
};

}  // namespace vozarerid::session
