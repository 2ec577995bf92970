#pragma once
// The routers of the administration interface, the Grafana data source and the Grafana proxy. None of them is served yet: the set-ups
// mount nothing.

#include "server/application/app.hpp"

namespace vozarerid::metrics {

void admin_interface_setup(application::VozareridApp& app);
void redis_interface_setup(application::VozareridApp& app);
void metrics_setup(application::VozareridApp& app);
void reverse_proxy_setup(application::VozareridApp& app);

}  // namespace vozarerid::metrics
