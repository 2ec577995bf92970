#include "server/session/kelm_session.hpp"

namespace vozarerid::session {

std::optional<std::string> KELMSession::user_type() const {
  if (!authenticated) return std::nullopt;
  if (!host_id || host_id->empty()) return "user";
  if (host_type == kConfigserverType || host_type == kDepotserverType) return "depot";
  return "client";
}

}  // namespace vozarerid::session
