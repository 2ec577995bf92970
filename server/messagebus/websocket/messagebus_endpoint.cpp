/*
 * Opens bus connections: it checks a WebSocket request, accepts it and hands the socket to
 * `MessagebusWebsocket` until that connection ends. `messagebus_setup` wraps the fixed settings in
 * a source that adds the application's pool, and the router passes this source to the endpoint,
 * which calls it for each request. Every check in `check_opening` runs before the accept, so a
 * refusal leaves as an `HttpError` while no WebSocket exists yet.
 */
#include "server/messagebus/websocket/messagebus_endpoint.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "common/exceptions/http_error.hpp"
#include "common/logging/logger.hpp"
#include "server/application/websocket_endpoint.hpp"

namespace vozarerid::messagebus {
namespace {

using kelm::exceptions::HttpError;

kelm::logging::KELMLogger& endpoint_log() { return kelm::logging::get_logger("vozarerid.messagebus.websocket"); }

// The checks before accepting; returns the chosen compression.
std::string check_opening(const application::Request& request, const MessagebusWebsocketSettings& settings) {
  // The order decides which status a request with several faults gets: role, session,
  // authentication, compression, participant.
  if (settings.server_role == "depotserver") {
    throw HttpError(404, "Messagebus not available on depotserver");
  }
  const auto& session = request.scope.session;
  if (!session) throw HttpError(401, "Access to messagebus denied, no valid session found");
  if (!session->authenticated()) throw HttpError(401, "Access to messagebus denied, not authenticated");
  const auto values = application::query_values(application::parse_query(request.query), "compression");
  std::string compression;
  try {
    // Without the parameter the value is empty, which means uncompressed frames. If it is
    // repeated, the first value counts.
    compression = parse_compression(values ? values->front() : std::string());
  } catch (const kelm::exceptions::ValueError& error) {
    // Turned into an `HttpError`, since a plain `ValueError` would not carry the status 400.
    endpoint_log().error("{}", error.what());
    throw HttpError(400, error.what());
  }
  // Refused before accepting rather than right after it.
  if (!MessagebusWebsocket::participant_of(*session)) throw HttpError(403, "Invalid session");
  return compression;
}

}  // namespace

application::WebSocketEndpoint messagebus_websocket_endpoint(Transport transport, MessagebusSettingsSource settings) {
  return [transport = std::move(transport), settings = std::move(settings)](
             application::Request& request, application::Responder& responder) -> boost::asio::awaitable<void> {
    // Taken once per request, so the checks and the connection work with the same settings. They
    // are moved away only after the checks have used them.
    MessagebusWebsocketSettings current = settings();
    std::string compression = check_opening(request, current);
    request.scope.session->update_messagebus_last_used();
    auto websocket = co_await responder.accept_websocket();
    // `transport` is copied because the handler serves many requests. The connection lives in this
    // coroutine, so `run` must be awaited to its end.
    MessagebusWebsocket connection(transport, std::move(websocket), request.scope.session, std::move(compression),
                                   std::move(current));
    co_await connection.run();
  };
}

application::Router messagebus_router(Transport transport, MessagebusSettingsSource settings) {
  application::Router router;
  application::Endpoint index = [](application::Request&,
                                   application::Responder& responder) -> boost::asio::awaitable<void> {
    application::Response page{200, {{"Content-Type", "text/html; charset=utf-8"}},
                               "<!DOCTYPE html><html><body><h1>messagebus</h1></body></html>"};
    co_await responder.send(std::move(page));
  };
  router.routes.emplace_back(application::RouteKind::http, "/", std::vector<std::string>{"GET"}, std::move(index));
  // A WebSocket route has no method list and an empty HTTP endpoint; its handler is the last
  // argument.
  router.routes.emplace_back(application::RouteKind::websocket, "/v1", std::vector<std::string>{},
                             application::Endpoint{}, messagebus_websocket_endpoint(std::move(transport), std::move(settings)));
  return router;
}

void messagebus_setup(application::VozareridApp& app, Transport transport, MessagebusWebsocketSettings settings) {
  // `app` is held by reference and its pool read on each call, so a pool set after this setup
  // still reaches new connections. The application must outlive the source.
  MessagebusSettingsSource source = [&app, settings = std::move(settings)] {
    MessagebusWebsocketSettings out = settings;
    out.pool = app.blocking_executor;
    return out;
  };
  app.include_router(messagebus_router(std::move(transport), std::move(source)), "/messagebus");
}

}  // namespace vozarerid::messagebus
