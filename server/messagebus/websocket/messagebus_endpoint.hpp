#pragma once
// The broker's routes: GET "/messagebus/" (an informational page) and the WebSocket
// "/messagebus/v1", mounted by the web application of a configuration server. The endpoint
// refuses before accepting (kelm::exceptions::HttpError, which the session middleware turns into
// the refusal): 404 on a depot server, 401 without an (authenticated) session, 400 for an unknown
// compression, 403 for a session that is neither a host nor an administrator. An accepted
// connection is served by `MessagebusWebsocket`.

#include <functional>

#include "server/application/app.hpp"
#include "server/messagebus/websocket/messagebus_websocket.hpp"

namespace vozarerid::messagebus {

// The settings of each new connection (the worker's pool is read when a connection opens).
using MessagebusSettingsSource = std::function<MessagebusWebsocketSettings()>;

application::WebSocketEndpoint messagebus_websocket_endpoint(Transport transport, MessagebusSettingsSource settings);
// "/" (the page) and "/v1" (the WebSocket).
application::Router messagebus_router(Transport transport, MessagebusSettingsSource settings);
// Mounts the router under "/messagebus"; connections compress on the application's pool.
void messagebus_setup(application::VozareridApp& app, Transport transport, MessagebusWebsocketSettings settings);

}  // namespace vozarerid::messagebus
