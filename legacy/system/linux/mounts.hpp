#pragma once
// The Linux layer's mounts: local devices and paths, CIFS shares and WebDAV folders (through
// `kelm-rclone` when it is installed, else davfs2). Credentials go to owner-only temporary files
// that live for one call, and passwords are registered with the secret filter so that no log line
// shows them.

#include "legacy/system/layer.hpp"

namespace kelm::legacy::system::linux_layer {

bool is_mounted(const System& self, const std::string& devOrMountpoint);
// Sources: "/path", "file:///path", "smb://server/share[/...]" or "cifs://...", and
// "webdav[s]://" or "http[s]://" URLs. Options are mount options (a value that is empty or false
// gives the bare name); `username`, `password`, `domain`, `ca_cert_file` and
// `verify_server_cert` are read here. A davfs2 mount accepts a server certificate it cannot
// verify only when `verify_server_cert` is given as false.
void mount(const System& self, const std::string& dev, const std::string& mountpoint, const types::Map& options);

}  // namespace kelm::legacy::system::linux_layer
