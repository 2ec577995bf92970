#pragma once
// The Linux layer's firmware facts, read from "/sys/firmware/efi" below the fixed-path root.

#include "legacy/system/layer.hpp"

namespace kelm::legacy::system::linux_layer {

// True when "/sys/firmware/efi" exists.
bool inUEFIMode(const System& self);
// True when the SecureBoot variable's data byte is 1; false without the variable. A variable
// without a data byte fails with SystemError.
bool getUEFISecureBootEnabled(const System& self);
// The X.509 certificates of the signature database "db"; empty without it.
std::vector<ssl::Certificate> getUEFISecureBootCertificates(const System& self);

}  // namespace kelm::legacy::system::linux_layer
