/*
 * Turns a request path into a file below the root, reads the file in the pool and answers from the
 * event loop. The path is checked component by component before anything is opened, and a refused
 * path, a missing file and an unreadable one all end in the same 404. The whole content is in
 * memory before the first byte is sent; the chunks limit the size of each write, not the memory
 * used.
 */
#include "server/webapp/static_files.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

#include "common/async/run_blocking.hpp"

namespace vozarerid::webapp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The file below `root` that `relative` names, when it is a regular file reached without links
// and without leaving the directory.
std::optional<fs::path> resolve(const fs::path& root, std::string_view relative) {
  fs::path file = root;
  // `relative_path` drops the leading slash. Without that, appending an absolute path such as
  // "/css/a.css" would replace the root instead of extending it.
  for (const auto& part : fs::path(relative).relative_path()) {
    if (part.empty() || part == "." ) continue;
    // Refused wherever it stands, even in "a/../b.css", which would stay below the root.
    if (part == "..") return std::nullopt;
    file /= part;
    std::error_code error;
    // `symlink_status` looks at the entry itself and does not follow it, so each directory on the
    // way is checked too. A missing entry is no link; it gets past here and fails the regular-file
    // test after the loop.
    if (fs::is_symlink(fs::symlink_status(file, error))) return std::nullopt;
  }
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(file, error))) return std::nullopt;
  return file;
}

std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string_view content_type_for(const fs::path& file) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"}, {".svg", "image/svg+xml"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".gif", "image/gif"},
      {".ico", "image/x-icon"}, {".woff2", "font/woff2"}, {".pem", "application/x-pem-file"}};
  // Only the part from the last dot counts, and case matters: "a.min.js" gives ".js", while
  // "A.PNG" matches no entry.
  const std::string extension = file.extension().string();
  for (const auto& [suffix, type] : kTypes) {
    if (extension == suffix) return type;
  }
  return "application/octet-stream";
}

application::Endpoint static_files(fs::path root, std::string mount_path, asio::any_io_executor pool) {
  return [root = std::move(root), mount_path = std::move(mount_path), pool = std::move(pool)](
             application::Request& request, application::Responder& responder) -> asio::awaitable<void> {
    if (request.method != "GET" && request.method != "HEAD") {
      application::Response refused = application::text_response(405, "Method Not Allowed");
      co_await responder.send(std::move(refused));
      co_return;
    }
    // For mount path "/static", "/static/css/a.css" leaves "/css/a.css". The request path must be
    // at least as long as the mount path, or `substr` throws.
    const std::string_view relative = std::string_view(request.path).substr(mount_path.size());
    // Holds references into the handler and the request; both must live until the pool job is
    // done, which the `co_await` below waits for.
    auto load = [&root, relative]() -> std::optional<std::pair<fs::path, std::string>> {
      const auto file = resolve(root, relative);
      if (!file) return std::nullopt;
      auto content = read_file(*file);
      if (!content) return std::nullopt;
      return std::pair{*file, std::move(*content)};
    };
    auto found = co_await kelm::async::run_blocking(pool, std::move(load));
    if (!found) {
      application::Response missing = application::text_response(404, "Not Found");
      co_await responder.send(std::move(missing));
      co_return;
    }
    application::Response head{200, {{"Content-Type", std::string(content_type_for(found->first))}}, {}};
    // HEAD takes this way at any size: the file was read as for GET, so missing files answer
    // alike, but the body stays empty.
    if (request.method == "HEAD" || found->second.size() <= kFileChunkSize) {
      if (request.method != "HEAD") head.body = std::move(found->second);
      co_await responder.send(std::move(head));
      co_return;
    }
    co_await responder.start(std::move(head));
    const std::string& body = found->second;
    // 70000 bytes go out as 32768, 32768 and 4464; `substr` shortens the last piece by itself.
    for (std::size_t offset = 0; offset < body.size(); offset += kFileChunkSize) {
      co_await responder.write(body.substr(offset, kFileChunkSize));
    }
    co_await responder.end();
  };
}

}  // namespace vozarerid::webapp
