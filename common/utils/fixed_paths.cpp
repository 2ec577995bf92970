/*
 * Maps absolute system paths below one process-wide root, guarded by a mutex and stored without
 * trailing slashes so that a path can be appended directly.
 */
#include "common/utils/fixed_paths.hpp"

#include <mutex>

namespace kelm::utils {
namespace {

std::mutex root_mutex;
std::string root_dir = "/";

}  // namespace

void set_fixed_path_root(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::lock_guard lock(root_mutex);
  root_dir = root.empty() ? "/" : std::move(root);
}

std::string fixed_path_root() {
  std::lock_guard lock(root_mutex);
  return root_dir;
}

std::string fixed_path(std::string_view absolute_path) {
  std::string root = fixed_path_root();
  if (root == "/") return std::string(absolute_path);
  return root + std::string(absolute_path);
}

std::string placed_path(std::string_view path) {
  const std::string root = fixed_path_root();
  if (root == "/" || !path.starts_with('/')) return std::string(path);
  // The slash test keeps siblings apart: with root "/t", "/t/x" stays as it is but "/tmp" becomes
  // "/t/tmp".
  if (path == root || (path.starts_with(root) && path[root.size()] == '/')) return std::string(path);
  return root + std::string(path);
}

}  // namespace kelm::utils
