#pragma once
// The time-series keys of the registered metrics, their retention, labels and downsampling rules
// for the current node name and workers. No metric is registered yet, so there is nothing to
// create: the call returns at once, and callers (a server rename) already make it where the
// series must follow a change.

namespace vozarerid::metrics {

void setup_metric_downsampling();

}  // namespace vozarerid::metrics
