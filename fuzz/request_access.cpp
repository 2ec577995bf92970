// The rights a request needs: the request path (the input's first line), the method (the second)
// and a Destination header (the rest). Whatever they hold, the request never needs less than its
// path alone, nor, for COPY and MOVE, less than writing at its Destination; a Destination that
// names a path gives an absolute path without query or fragment.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/auth/request_access.hpp"
#include "server/auth/session_middleware.hpp"

namespace {

using vozarerid::auth::PathAccess;

// `strict` asks at least what `loose` asks.
bool at_least(const PathAccess& strict, const PathAccess& loose) {
  const auto rank = [](std::string_view role) {
    return role == vozarerid::auth::ACCESS_ROLE_PUBLIC ? 0 : role == vozarerid::auth::ACCESS_ROLE_AUTHENTICATED ? 1 : 2;
  };
  return rank(strict.role) >= rank(loose.role) && (strict.file_admin || !loose.file_admin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first = input.find('\n');
  const std::string path(input.substr(0, first));
  input = first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
  const std::size_t second = input.find('\n');
  const std::string method(input.substr(0, second));
  const std::string destination(second == std::string_view::npos ? std::string_view() : input.substr(second + 1));

  const auto public_path = vozarerid::auth::default_public_paths({});
  const vozarerid::application::Headers headers{{"Destination", destination}};
  const auto access = vozarerid::auth::request_access(path, method, headers, public_path);
  if (!at_least(access.rule, vozarerid::auth::path_access(path, method, public_path))) std::abort();
  if (method == "COPY" || method == "MOVE") {
    if (!access.destination || !at_least(access.rule, *access.destination)) std::abort();
    if (const auto target = vozarerid::auth::destination_target(destination)) {
      if (target->empty() || target->front() != '/' || target->find_first_of("?#") != std::string::npos) std::abort();
      if (!at_least(*access.destination, vozarerid::auth::path_access(*target, method, public_path))) std::abort();
    }
  }
  if (access.changes == vozarerid::auth::reading_method(method)) std::abort();
  return 0;
}
