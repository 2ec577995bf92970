#pragma once
// The routers of the monitoring endpoint, the Grafana data source and the Grafana proxy. None of them is served yet: the set-ups
// mount nothing.

#include "server/application/app.hpp"

namespace vozarerid::metrics {

void monitoring_setup(application::VozareridApp& app);
void metrics_setup(application::VozareridApp& app);
void reverse_proxy_setup(application::VozareridApp& app);

}  // namespace vozarerid::metrics
