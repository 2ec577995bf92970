#pragma once
// Files below a directory served as the answers of a mounted path ("/static"): GET and HEAD, the
// content type from the file name, bodies of more than one chunk streamed in chunks. A path that
// leaves the directory, names no regular file or holds a link component answers 404.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "server/application/app.hpp"

namespace vozarerid::webapp {

// Size of the chunks of streamed file answers.
inline constexpr std::size_t kFileChunkSize = 32768;

// "text/html; charset=utf-8", "image/x-icon", ...; "application/octet-stream" for unknown names.
std::string_view content_type_for(const std::filesystem::path& file);

// The handler of a mount at `mount_path` serving `root`; files are read on `pool`.
application::Endpoint static_files(std::filesystem::path root, std::string mount_path, boost::asio::any_io_executor pool);

}  // namespace vozarerid::webapp
