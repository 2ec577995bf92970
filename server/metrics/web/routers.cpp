/*
 * Defines the four set-up functions with empty bodies, so calling them leaves the application
 * unchanged.
 */
#include "server/metrics/web/routers.hpp"

namespace vozarerid::metrics {

void admin_interface_setup(application::VozareridApp&) {}
void redis_interface_setup(application::VozareridApp&) {}
void metrics_setup(application::VozareridApp&) {}
void reverse_proxy_setup(application::VozareridApp&) {}

}  // namespace vozarerid::metrics
