#include "server/metrics/web/routers.hpp"

namespace vozarerid::metrics {

void monitoring_setup(application::VozareridApp&) {}

}  // namespace vozarerid::metrics
