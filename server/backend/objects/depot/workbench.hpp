#pragma once
// Package builds in the workbench ("/var/lib/kelm/workbench", shared over WebDAV): a source
// directory becomes a package file with its ".md5" and ".zsync" side files beside it, and a
// package file (or a source directory, built first) is installed on this server's depot. Paths
// are taken below the workbench when relative and must stay inside it once resolved.

#include <filesystem>
#include <string_view>

#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/registry.hpp"

namespace vozarerid::backend::depot {

// `path` (relative: below the workbench) resolved, when it lies inside the resolved workbench;
// otherwise none.
std::optional<std::filesystem::path> workbench_path(std::string_view path);

// Registers workbench_buildPackage and workbench_installPackage.
void register_workbench_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry);

}  // namespace vozarerid::backend::depot
