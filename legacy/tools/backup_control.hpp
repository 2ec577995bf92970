#pragma once
// The two control members of the older library's backup archive: "CONTROL/checksums" (one line
// per stored file: its SHA-1 digest, a blank and its member name) and "CONTROL/sysinfo" (one
// "<key>: <value>" line per fact of the system the archive came from).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "legacy/system/layer.hpp"

namespace kelm::legacy::tools {

// Ordered (key, value) pairs.
using SystemFacts = std::vector<std::pair<std::string, std::string>>;
// Ordered (member name, digest) pairs.
using ChecksumList = std::vector<std::pair<std::string, std::string>>;

// The facts of the running system in archive order: hostname, fqdn, domainname, distribution,
// sysVersion (as "(10, 2)", a single number as "(12,)"), distributionId and kelmVersion.
SystemFacts getSysInfo(const system::System& system);

// "<key>: <value>\n" per fact. KelmBackupFileError for a key holding ":" or a line break, or a
// value holding a line break.
std::string write_system_facts(const SystemFacts& facts);
// Each non-empty line split at its first ":" into key and value, both stripped; a line without
// ":" is KelmBackupFileError.
SystemFacts read_system_facts(std::string_view text);

// "<digest> <member>\n" per file. KelmBackupFileError for a member name holding a line break.
std::string write_checksums(const ChecksumList& checksums);
// Each non-empty line split at its first blank into digest and member name, both stripped; a
// line without a blank or without a member name is KelmBackupFileError.
ChecksumList read_checksums(std::string_view text);

}  // namespace kelm::legacy::tools
