#pragma once
// A worker's web application in one list: the middleware, outermost first, and the routes in their
// order. The worker's own pages and files are routed at once; the others when the application's
// set-up has built the backends, with the add-ons last so that none shadows the daemon's routes.

#include <memory>

#include "server/auth/rights/backend_call.hpp"
#include "server/webapp/web_app.hpp"
#include "server/worker/worker_process.hpp"

namespace vozarerid::main {

struct WebRouteSettings {
  // The process's view of the own CA's certificate file, for the CA downloads.
  std::shared_ptr<ssl::CaCertCache> ca_certs;
  // The start-up, shutdown and reload steps of the application, with its backends and bus services.
  webapp::WorkerAppSettings app;
  // The unprotected backend's method calls, for the logins.
  auth::BackendCall login_backend;
};

// Assembles the worker's application; the returned object (the session layer) must outlive the
// serving.
std::shared_ptr<void> assemble_worker_web(application::VozareridApp& app, worker::WorkerServer& server,
                                          const worker::Worker& worker, const appstate::AppStateManager& app_state,
                                          const WebRouteSettings& settings);

}  // namespace vozarerid::main
