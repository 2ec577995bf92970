/*
 * Answers the depot's file-service calls: the register functions put handlers into the method
 * registry, and a handler turns its bound arguments into text, paths or ports before handing the
 * work to the checksum, rsync, package or socket code. File names for checksums, librsync work and
 * MD5 or zsync side files pass through depot_file_path, and the resolved path it returns is what
 * gets opened. Side files are written first and given their group and mode afterwards. No state is
 * kept between calls, and the allowed roots are worked out anew for each path.
 */
#include "server/backend/objects/depot/depot_files.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/package/side_files.hpp"
#include "common/system/privileges.hpp"
#include "common/system/unique_fd.hpp"
#include "common/types/force.hpp"
#include "common/utils/base64.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/rsync.hpp"
#include "common/utils/text_encoding.hpp"
#include "server/config/constants.hpp"
#include "server/utils/disk_files.hpp"

namespace vozarerid::backend::depot {

namespace fs = std::filesystem;
using kelm::exceptions::BackendIOError;
using kelm::objects::ObjectValue;
using kelm::types::List;
using kelm::types::Value;
using rpc::BoundArgs;
using rpc::Param;

namespace {

kelm::logging::KELMLogger& depot_log() { return kelm::logging::get_logger("vozarerid.depot"); }

// Runs `work`; any failure becomes BackendIOError "<prefix>: <error text>".
template <typename Work>
auto wrapped_io(std::string_view prefix, Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& error) {
    // Only the text of the first error survives, not its class: a ValueError from text_arg inside
    // `work` also reaches the caller as BackendIOError.
    throw BackendIOError(fmt::format("{}: {}", prefix, kelm::exceptions::error_text(error)));
  }
}

// The text argument `index`, or a value error naming the parameter.
std::string text_arg(const BoundArgs& args, std::size_t index, std::string_view name) {
  const Value& value = args[index];
  // Nothing is converted here: a number or a null is refused, not turned into text.
  if (!value.is_string()) throw kelm::exceptions::ValueError(fmt::format("'{}' must be a text", name));
  return value.as_string();
}

// The whole file as UTF-8 text; none when it cannot be opened or read.
std::optional<std::string> read_side_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  // An empty file inserts no characters, which sets the fail bit of `bytes` but not of `in`, so
  // the result is empty text and not none.
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto text = kelm::utils::decode_utf8_strict(bytes.str());
  // Bad bytes throw instead of giving none, so md5_sum fails on a broken side file and does not
  // fall back to computing the sum.
  if (!text) throw kelm::exceptions::ValueError(fmt::format("'{}' is not valid UTF-8", path.string()));
  return text;
}

// Resolves `filename` before looking for a side file, so a refused path fails even where a side
// file could answer. The text of the side file is returned untrimmed: "0123 p.kelm\n" comes back
// with its newline. The sum is computed when forced, or when the side file is missing, refused or
// empty.
std::string md5_sum(std::string_view filename, bool force_calculation) {
  const fs::path path = depot_file_path(filename);
  std::string sum;
  if (!force_calculation) {
    // The suffix is added to the name as given, not to the resolved path, so for a link the side
    // file is looked for beside the link and not beside its target.
    const std::string side_name = fmt::format("{}.md5", filename);
    std::optional<fs::path> side;
    try {
      side = depot_file_path(side_name);
    } catch (const std::runtime_error&) {
      // A side file that resolves elsewhere is not read, like one that is missing.
    }
    if (side) {
      if (auto text = read_side_text(*side)) {
        sum = std::move(*text);
        depot_log().info("Using pre-calculated MD5sum from '{}'.", side_name);
      }
    }
  }
  // An empty side file also leads here, since its empty text leaves `sum` as it was.
  if (sum.empty()) sum = utils::get_file_md5sum(path);
  if (sum.empty()) throw kelm::exceptions::ValueError("Failed to get get_file_md5sum");
  depot_log().info("MD5sum of file '{}' is '{}'", filename, sum);
  return sum;
}

// Keeps the order and the duplicates of the list, so a port named twice is sent to twice. An empty
// list gives an empty vector, for which send_broadcast sends nothing.
std::vector<std::uint16_t> port_list(const Value& ports) {
  if (!ports.is_list()) throw kelm::exceptions::ValueError("'ports' must be a list of port numbers");
  std::vector<std::uint16_t> result;
  for (const Value& port : ports.as_list()) {
    const std::int64_t number = kelm::types::forceInt(port);
    // The range is checked on the 64-bit number before the cast, which would otherwise wrap: 65616
    // would become port 80.
    if (number < 0 || number > 65535) throw kelm::exceptions::ValueError(fmt::format("Invalid port {}", number));
    result.push_back(static_cast<std::uint16_t>(number));
  }
  return result;
}

// The side-file methods' check of their input and target: the input must exist.
std::pair<fs::path, fs::path> side_file_paths(std::string_view filename, std::string_view target) {
  // The side-file handlers do not run inside wrapped_io, so the refusal of depot_file_path is
  // turned into BackendIOError here, with its text unchanged and no prefix.
  const auto resolve = [](std::string_view path) {
    try {
      return depot_file_path(path);
    } catch (const std::runtime_error& error) {
      throw BackendIOError(error.what());
    }
  };
  fs::path source = resolve(filename);
  fs::path side = resolve(target);
  // Checked after both paths have passed the path rule, so a refused target is reported even when
  // the input is missing too. The target itself need not exist yet.
  if (!fs::exists(source)) throw BackendIOError(fmt::format("File not found: {}", filename));
  return {std::move(source), std::move(side)};
}

}  // namespace

std::vector<fs::path> depot_file_roots() {
  std::vector<fs::path> roots;
  for (std::string_view dir : {config::DEPOT_DIR, config::REPOSITORY_DIR, config::WORKBENCH_DIR, config::TMP_DIR}) {
    // Roots are resolved in the same way as the paths compared with them. If the depot directory
    // were itself a link, resolved paths would begin with the link's target and an unresolved root
    // would not match them. The weak form also accepts a directory that does not exist yet.
    roots.push_back(fs::weakly_canonical(kelm::utils::fixed_path(dir)));
  }
  return roots;
}

// Compares component by component, not as text: "/var/lib/kelm/depot2/a" fails against
// "/var/lib/kelm/depot" because "depot2" differs from "depot". Once the root's components are used
// up, whatever follows in `resolved` is accepted.
bool path_within(const fs::path& resolved, const fs::path& root) {
  auto it = resolved.begin();
  for (auto part = root.begin(); part != root.end(); ++part, ++it) {
    // A trailing separator of the root gives an empty last component.
    if (part->empty() && std::next(part) == root.end()) return true;
    // The end test has to come first, because the end iterator must not be dereferenced. It also
    // refuses a parent of the root, which runs out of components early.
    if (it == resolved.end() || *it != *part) return false;
  }
  return true;
}

fs::path depot_file_path(std::string_view path) {
  // The system calls end a path at its first NUL: what they reach is not what was checked.
  if (path.find('\0') != std::string_view::npos) throw std::runtime_error("Path contains a NUL byte");
  const fs::path given(path);
  // A relative path is not resolved, as that would make it depend on the working directory of the
  // process. It falls through to the error below, as an empty path does.
  if (!path.empty() && given.is_absolute()) {
    // The weak form lets files that are still to be created pass: for "<depot>/new.delta" the
    // directory is resolved and the missing name is appended.
    const fs::path resolved = fs::weakly_canonical(given);
    for (const fs::path& root : depot_file_roots()) {
      if (path_within(resolved, root)) return resolved;
    }
  }
  throw std::runtime_error(fmt::format("Path '{}' is outside the depot directories", path));
}

void set_side_file_rights(const fs::path& path, const std::string& group_name) {
  // The group is looked up before the file is opened, so an unknown name leaves the file's rights
  // untouched.
  const std::optional<gid_t> gid = kelm::system::find_group_id(group_name);
  if (!gid) throw std::runtime_error(fmt::format("Group '{}' not found", group_name));
  // Group and mode are both set through this one descriptor, so they reach the same file even if
  // the path is renamed in between. O_NOFOLLOW covers the last component only and makes open()
  // fail with ELOOP when that is a link.
  const kelm::system::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), fmt::format("Failed to open '{}'", path.string()));
  // An owner of -1 tells fchown() to leave the owner as it is.
  if (::fchown(fd.get(), static_cast<uid_t>(-1), *gid) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            fmt::format("Failed to set the group of '{}'", path.string()));
  }
  // The mode follows the group; in the other order the file's former group would hold write access
  // for a moment. The umask does not apply to fchmod().
  if (::fchmod(fd.get(), 0660) != 0) {
    throw std::system_error(errno, std::generic_category(), fmt::format("Failed to set the mode of '{}'", path.string()));
  }
}

void send_broadcast(std::string_view address, std::span<const std::uint16_t> ports, std::string_view datagram) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  // inet_pton() needs a terminating NUL, which a string_view does not promise.
  const std::string address_text(address);
  // The address is parsed once, before the loop, so a bad one fails before a socket is opened, and
  // even when `ports` is empty. The result is 1 only for a valid dotted address; "::1" gives 0.
  if (::inet_pton(AF_INET, address_text.c_str(), &target.sin_addr) != 1) {
    throw kelm::exceptions::ValueError(fmt::format("'{}' is not an IPv4 address", address));
  }
  for (const std::uint16_t port : ports) {
    depot_log().debug("Broadcasting to port {}", port);
    const kelm::system::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) throw std::system_error(errno, std::generic_category(), "Failed to open a UDP socket");
    const int enable = 1;
    // Without this option Linux refuses a send to a broadcast address with EACCES.
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &enable, sizeof(enable)) != 0) {
      throw std::system_error(errno, std::generic_category(), "Failed to enable broadcasting");
    }
    // The port is the only part of `target` that changes between rounds, and it has to be in
    // network byte order.
    target.sin_port = htons(port);
    // A UDP datagram is sent whole or not at all, so there is no loop for partial sends. Ports
    // served before a failure have already got theirs.
    if (::sendto(socket.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                 sizeof(target)) < 0) {
      throw std::system_error(errno, std::generic_category(),
                              fmt::format("Failed to send to {}:{}", address, port));
    }
  }
}

// Handlers read their arguments by position in `.params`, so reordering the parameters of a method
// also means renumbering the indexes in its handler.
void register_depot_file_methods(rpc::BackendProtocol&, rpc::MethodRegistry& registry) {
  registry.add({.name = "depot_getHostRSAPublicKey", .handler = [](BoundArgs&) {
                  // Not run inside wrapped_io, so FileNotFoundError and ValueError reach the
                  // caller under their own class. Both messages name the configured path, not the
                  // one below the fixed-path root that is opened.
                  const std::string file = kelm::utils::fixed_path(config::SSH_RSA_PUBLIC_KEY_FILE);
                  std::ifstream in(file, std::ios::binary);
                  if (!in) {
                    throw kelm::exceptions::FileNotFoundError(
                        fmt::format("No such file or directory: '{}'", config::SSH_RSA_PUBLIC_KEY_FILE));
                  }
                  std::ostringstream bytes;
                  bytes << in.rdbuf();
                  auto text = kelm::utils::decode_utf8_strict(bytes.str());
                  if (!text) {
                    throw kelm::exceptions::ValueError(
                        fmt::format("'{}' is not valid UTF-8", config::SSH_RSA_PUBLIC_KEY_FILE));
                  }
                  return ObjectValue(Value(std::move(*text)));
                }});
  registry.add({.name = "depot_getMD5Sum",
                .params = {{.name = "filename"}, {.name = "forceCalculation", .default_value = Value(false)}},
                .handler = [](BoundArgs& args) {
                  return wrapped_io("Failed to get get_file_md5sum", [&] {
                    // The arguments are converted inside the wrapped call, so a filename that is
                    // not text is reported with the prefix as well.
                    return ObjectValue(Value(md5_sum(text_arg(args, 0, "filename"), kelm::types::forceBool(args[1]))));
                  });
                }});
  registry.add({.name = "depot_librsyncSignature",
                .params = {{.name = "filename"}},
                .changes_state = false,
                .handler = [](BoundArgs& args) {
                  return wrapped_io("Failed to get librsync signature", [&] {
                    return ObjectValue(
                        Value(kelm::utils::librsync_signature(depot_file_path(text_arg(args, 0, "filename")))));
                  });
                }});
  registry.add({.name = "depot_librsyncPatchFile",
                .params = {{.name = "oldfile"}, {.name = "deltafile"}, {.name = "newfile"}},
                .handler = [](BoundArgs& args) {
                  return wrapped_io("Failed to patch file", [&] {
                    // All three paths are resolved before the patch function is entered, so one
                    // refused path means that nothing is written.
                    kelm::utils::librsync_patch_file(depot_file_path(text_arg(args, 0, "oldfile")),
                                                     depot_file_path(text_arg(args, 1, "deltafile")),
                                                     depot_file_path(text_arg(args, 2, "newfile")));
                    return ObjectValue();
                  });
                }});
  registry.add({.name = "depot_librsyncDeltaFile",
                .params = {{.name = "filename"}, {.name = "signature"}, {.name = "deltafile"}},
                .handler = [](BoundArgs& args) {
                  return wrapped_io("Failed to create librsync delta file", [&] {
                    std::string text = text_arg(args, 1, "signature");
                    // depot_librsyncSignature returns base64 with line breaks, and callers may
                    // pass it on with or without them. Only CR and LF are dropped; other stray
                    // characters are left for the decoder to refuse.
                    std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
                    const auto signature = kelm::utils::base64_decode(text);
                    if (!signature) throw kelm::exceptions::ValueError("The signature is not valid base64");
                    kelm::utils::librsync_delta_file(depot_file_path(text_arg(args, 0, "filename")), *signature,
                                                     depot_file_path(text_arg(args, 2, "deltafile")));
                    return ObjectValue();
                  });
                }});
  registry.add({.name = "depot_getDiskSpaceUsage", .params = {{.name = "path"}}, .handler = [](BoundArgs& args) {
                  return wrapped_io("Failed to get disk space usage", [&] {
                    return ObjectValue(Value(utils::get_disk_usage(text_arg(args, 0, "path")).as_dict()));
                  });
                }});
}

// The handlers keep a reference to `backend`, which must therefore outlive the registry entries.
// They read file_admin_group at each call, so a changed setting applies without registering again.
void register_side_file_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  registry.add({.name = "depot_createPackageContentFile",
                .params = {{.name = "productId"}},
                .handler = [&backend](BoundArgs& args) {
                  const std::string product_id = kelm::types::forceString(args[0]);
                  const fs::path depot_dir = kelm::utils::fixed_path(config::DEPOT_DIR);
                  const fs::path product_dir = depot_dir / product_id;
                  // The id must name a direct child of the depot: an empty id or "." would mean
                  // the depot itself, ".." its parent, and "a/b" something deeper. Links are
                  // tested separately because is_directory() follows them.
                  if (product_id.empty() || product_id == "." || product_id == ".." ||
                      product_id.find('/') != std::string::npos || fs::is_symlink(product_dir) ||
                      !fs::is_directory(product_dir)) {
                    throw BackendIOError(
                        fmt::format("Product dir '{}' not found", (fs::path(config::DEPOT_DIR) / product_id).string()));
                  }
                  depot_log().notice("Creating package content file '{}'",
                                     (product_dir / (product_id + ".files")).string());
                  const fs::path file = kelm::package::create_package_content_file(product_dir);
                  // Runs on the path the package helper returned. If it throws, the call fails but
                  // the content file stays on disk.
                  set_side_file_rights(file, backend.method_settings().file_admin_group);
                  return ObjectValue();
                }});
  registry.add({.name = "depot_createMd5SumFile",
                .params = {{.name = "filename"}, {.name = "get_file_md5sumFilename"}},
                .handler = [&backend](BoundArgs& args) {
                  const std::string filename = text_arg(args, 0, "filename");
                  const std::string target = text_arg(args, 1, "get_file_md5sumFilename");
                  // Both names are checked before the helper runs, so a refused or missing input
                  // leaves no side file behind.
                  const auto [source, side] = side_file_paths(filename, target);
                  depot_log().info("Creating get_file_md5sum file '{}'", target);
                  const fs::path written = kelm::package::create_package_md5_file(source, side);
                  set_side_file_rights(written, backend.method_settings().file_admin_group);
                  return ObjectValue();
                }});
  registry.add({.name = "depot_createZsyncFile",
                .params = {{.name = "filename"}, {.name = "zsyncFilename"}},
                .handler = [&backend](BoundArgs& args) {
                  const std::string filename = text_arg(args, 0, "filename");
                  const std::string target = text_arg(args, 1, "zsyncFilename");
                  const auto [source, side] = side_file_paths(filename, target);
                  depot_log().info("Creating zsync file '{}'", target);
                  const fs::path written = kelm::package::create_package_zsync_file(source, side);
                  set_side_file_rights(written, backend.method_settings().file_admin_group);
                  return ObjectValue();
                }});
}

void register_broadcast_method(rpc::BackendProtocol&, rpc::MethodRegistry& registry) {
  registry.add({.name = "network_sendBroadcast",
                .params = {{.name = "broadcast_address"}, {.name = "ports"}, {.name = "data"}},
                .handler = [](BoundArgs& args) {
                  // Address, ports and data are all converted before the first send, so a bad port
                  // or bad base64 means that no datagram leaves.
                  const std::string address = kelm::types::forceString(args[0]);
                  const std::vector<std::uint16_t> ports = port_list(args[1]);
                  const Value& data = args[2];
                  std::string encoded;
                  if (data.is_bytes()) {
                    // Bytes are taken as base64 text too, not as the finished datagram; both forms
                    // go through the same decoder.
                    encoded = data.as_bytes().data;
                  } else {
                    encoded = kelm::types::forceString(data);
                  }
                  depot_log().debug("Sending data to network broadcast {} {} {}", address, fmt::join(ports, ","), encoded);
                  const auto datagram = kelm::utils::base64_decode(encoded);
                  if (!datagram) throw kelm::exceptions::ValueError("The data is not valid base64");
                  send_broadcast(address, ports, *datagram);
                  return ObjectValue();
                }});
}

}  // namespace vozarerid::backend::depot
