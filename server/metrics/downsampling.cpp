#include "server/metrics/downsampling.hpp"

namespace vozarerid::metrics {

void setup_metric_downsampling() {}

}  // namespace vozarerid::metrics
