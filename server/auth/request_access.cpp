#include "server/auth/request_access.hpp"

#include <optional>

#include "common/utils/text.hpp"
#include "server/auth/session_middleware.hpp"

namespace vozarerid::auth {
namespace {

int rank(std::string_view role) {
  if (role == ACCESS_ROLE_PUBLIC) return 0;
  if (role == ACCESS_ROLE_AUTHENTICATED) return 1;
  return 2;
}

PathAccess stricter(const PathAccess& a, const PathAccess& b) {
  return PathAccess{rank(a.role) >= rank(b.role) ? a.role : b.role, a.file_admin || b.file_admin};
}

// The path decoded and without empty segments; none when a segment is "." or "..". The WebDAV
// bridge and engines refuse such paths (as requested and as Destination) before they touch a
// file, with an answer of their own.
std::optional<std::string> normal_path(std::string_view raw) {
  const std::string decoded = kelm::utils::percent_decode(raw);
  std::string normal;
  std::string_view rest = decoded;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") return std::nullopt;
    if (!segment.empty()) {
      normal.push_back('/');
      normal.append(segment);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return normal.empty() ? std::string("/") : normal;
}

PathAccess rule_of(std::string_view path, std::string_view method, const std::vector<std::string>& public_path) {
  PathAccess rule{required_access_role(path, method, public_path)};
  rule.file_admin = rule.role == ACCESS_ROLE_ADMIN && !reading_method(method) &&
                    (path.starts_with("/depot") || path.starts_with("/dav/depot"));
  return rule;
}

}  // namespace

bool reading_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PROPFIND";
}

PathAccess path_access(std::string_view path, std::string_view method, const std::vector<std::string>& public_path) {
  const PathAccess given = rule_of(path, method, public_path);
  // Most paths are normal already: no escapes or doubled slashes.
  if (path.find('%') == std::string_view::npos && path.find("//") == std::string_view::npos) return given;
  const auto normal = normal_path(path);
  return normal ? stricter(given, rule_of(*normal, method, public_path)) : given;
}

std::optional<std::string> destination_target(std::string_view header) {
  header = kelm::utils::trim(header);
  std::string_view path = header;
  const std::size_t scheme = header.find("://");
  if (scheme != std::string_view::npos && header.find('/') > scheme) {
    const std::string_view rest = header.substr(scheme + 3);
    const std::size_t slash = rest.find('/');
    path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path.front() != '/') return std::nullopt;
  return std::string(path);
}

RequestAccess request_access(std::string_view path, std::string_view method, const application::Headers& headers,
                             const std::vector<std::string>& public_path) {
  RequestAccess access;
  access.rule = path_access(path, method, public_path);
  access.changes = !reading_method(method);
  if (method == "COPY" || method == "MOVE") {
    if (const auto header = headers.get("Destination")) {
      const auto target = destination_target(*header);
      // A Destination that is no plain path (relative, or with dot segments) is refused by the
      // engine; here it needs every right, so that no reading of it can be laxer than the engine's.
      const bool plain = target && normal_path(*target);
      access.destination = plain ? path_access(*target, method, public_path) : PathAccess{ACCESS_ROLE_ADMIN, true};
      access.rule = stricter(access.rule, *access.destination);
    }
  }
  return access;
}

}  // namespace vozarerid::auth
