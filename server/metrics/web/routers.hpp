#pragma once
// The routers of the administration interface and the monitoring endpoint. None of them is served
// yet: the set-ups mount nothing. The Grafana data source and proxy are server/grafana's.

#include "server/application/app.hpp"

namespace vozarerid::metrics {

void admin_interface_setup(application::VozareridApp& app);
void redis_interface_setup(application::VozareridApp& app);
void monitoring_setup(application::VozareridApp& app);

}  // namespace vozarerid::metrics
