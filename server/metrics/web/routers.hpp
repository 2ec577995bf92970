#pragma once
// The routers of the monitoring endpoint. None of it is served yet: the set-up mounts nothing.
// The Grafana data source and proxy are server/grafana's; the administration interface is
// server/admin's.

#include "server/application/app.hpp"

namespace vozarerid::metrics {

void monitoring_setup(application::VozareridApp& app);

}  // namespace vozarerid::metrics
