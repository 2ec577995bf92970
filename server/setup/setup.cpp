#include "server/setup/setup.hpp"

#include "common/logging/logger.hpp"

namespace vozarerid::setup {

void setup(bool explicit_run) {
  kelm::logging::get_logger("vozarerid.setup").debug("Setup (explicit={}): no steps to run", explicit_run);
}

}  // namespace vozarerid::setup
