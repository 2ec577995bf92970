#pragma once
// The legacy side of the file-backend conversion: the file backend of the old installation and
// the replicator that copies its objects into the server's backend (everything but inventory, no
// clean-up first), each object by itself through the server's backend as a legacy backend.
// Blocking: runs in the setup run's thread, outside any event loop.

#include "common/types/value.hpp"
#include "server/setup/backend_setup.hpp"

namespace vozarerid::setup {

// `file_options` are the file backend's named options ("baseDir", "hostKeyFile", ...); empty: its
// defaults ("/var/lib/kelm/config", "/etc/kelm/pckeys"). The file backend's configuration server
// is the server id the conversion opens it with.
FileConversion legacy_file_conversion(kelm::types::Map file_options = {});

}  // namespace vozarerid::setup
