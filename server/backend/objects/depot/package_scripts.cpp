/*
 * Prepares a package's maintainer script on disk, runs it as a child process and hands back its
 * output as lines. run_package_script drives the flow: it reads the file, passes the bytes through
 * rewrite_package_script, stores them if they changed, sets the mode, builds the environment and
 * calls run_merged. The file must be rewritten and made executable before the process starts,
 * since the kernel reads the interpreter line from disk. Errors from each of these steps meet in
 * one handler, which logs them and throws a single std::runtime_error.
 */
#include "server/backend/objects/depot/package_scripts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/system/errors.hpp"
#include "common/system/process.hpp"
#include "common/system/unique_fd.hpp"
#include "common/utils/text_encoding.hpp"
#include "server/config/version.hpp"

namespace vozarerid::backend::depot {

namespace fs = std::filesystem;

namespace {

kelm::logging::KELMLogger& script_log() { return kelm::logging::get_logger("vozarerid.depot"); }

// A fixed ASCII set, independent of the locale. '\r' belongs to it, so "python3\r\n" is recognised
// before the line ends are converted.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), fmt::format("Failed to read '{}'", path.string()));
  std::ostringstream bytes;
  // For an empty file this sets the failbit of `bytes`, but str() still returns an empty string,
  // so an empty script is no error.
  bytes << in.rdbuf();
  return bytes.str();
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Buffered bytes may reach the disk only here, so the stream is tested after the close; an
  // earlier test could miss a full disk.
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), fmt::format("Failed to write '{}'", path.string()));
}

// Runs the program with stdout and stderr on one pipe; the output and the exit code, or
// CommandTimeoutError after `timeout`.
std::pair<std::string, int> run_merged(std::vector<std::string> args, const kelm::system::Environment& env,
                                       std::chrono::seconds timeout) {
  // Taken before `args` is moved away. The last argument is the script even when "/bin/sh" stands
  // before it, so the time-out message names the script.
  const std::string program = args.back();
  int fds[2];
  // With O_CLOEXEC another child started at the same moment does not keep the write end across its
  // exec, which would delay the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "Failed to create a pipe");
  kelm::system::UniqueFd reader(fds[0]);
  kelm::system::UniqueFd writer(fds[1]);
  kelm::system::ProcessOptions options;
  options.args = std::move(args);
  options.env = env;
  options.stdin_mode = kelm::system::Stdio::null;
  options.stdout_mode = kelm::system::Stdio::descriptor;
  options.stderr_mode = kelm::system::Stdio::descriptor;
  // Both streams get the same descriptor, so stdout and stderr arrive in the order in which they
  // were written. Stdin has no descriptor because its mode is null.
  options.descriptors = {-1, writer.get(), writer.get()};
  kelm::system::Popen process(std::move(options));
  // The parent must give up its own write end: read() reports the end of the output only when no
  // copy is open, and the loop below would otherwise run until the time-out. For the same reason a
  // background process that keeps the script's stdout open prolongs the wait.
  writer.reset();

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string output;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions of a millisecond, so less than 1 ms left already counts as expired.
    // The child is stopped before the throw.
    if (left.count() <= 0) {
      process.stop();
      throw kelm::system::CommandTimeoutError(
          fmt::format("Command '{}' timed out after {} seconds", program, timeout.count()));
    }
    pollfd entry{.fd = reader.get(), .events = POLLIN, .revents = 0};
    // Waits at most one second at a time, which also keeps the 64-bit count within poll()'s int;
    // the deadline is checked again on each round.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "Failed to poll");
    if (ready <= 0) continue;
    const ssize_t n = ::read(reader.get(), buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw std::system_error(errno, std::generic_category(), "Failed to read the script's output");
    }
    // End of the output: the write ends are closed, and a hang-up also wakes poll(), so this is
    // reached without further data.
    if (n == 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  return {std::move(output), process.wait()};
}

// A final '\n' adds no empty line, while empty lines in between are kept: "a\n\nb\n" gives "a",
// "", "b". One '\r' before the line end is dropped, and empty text gives no lines.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string rewrite_package_script(std::string_view script, bool* had_crlf) {
  if (had_crlf != nullptr) *had_crlf = false;
  if (!script.starts_with("#!")) return std::string(script);
  std::string result;
  result.reserve(script.size() + 16);
  // Matches do not overlap: the character before "python" belongs to the match, so it must lie
  // after the end of the previous one.
  std::size_t copied = 0;
  std::size_t last_end = 0;
  // Copies the text between matches and replaces just the name. In "#!/usr/bin/python3 -u" the
  // match is at 11, name_end becomes 18 and space_end 19; the text up to 11 is copied,
  // "kelm-python" appended, and copying goes on at 18, so the white space survives.
  for (std::size_t at = script.find("python"); at != std::string_view::npos; at = script.find("python", at + 1)) {
    const bool at_start = at == 0;
    // In "#!x python python y" the first match ends at 11, after its space. The second name starts
    // at 11 and its preceding character, at 10, is already used, so it stays as it is.
    const bool after_separator = at > 0 && at - 1 >= last_end && (is_space(script[at - 1]) || script[at - 1] == '/');
    if (!at_start && !after_separator) continue;
    std::size_t name_end = at + 6;
    if (name_end < script.size() && script[name_end] == '3') ++name_end;
    std::size_t space_end = name_end;
    while (space_end < script.size() && is_space(script[space_end])) ++space_end;
    if (space_end == name_end) continue;
    result.append(script.substr(copied, at - copied));
    result.append("kelm-python");
    copied = name_end;
    last_end = space_end;
    // The loop searches from at + 1, so this resumes exactly at space_end.
    at = space_end - 1;
  }
  result.append(script.substr(copied));
  if (result.find("\r\n") != std::string::npos) {
    if (had_crlf != nullptr) *had_crlf = true;
    std::string lf;
    lf.reserve(result.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
      // Drops '\r' only directly before '\n'; a lone '\r' stays.
      if (result[i] == '\r' && i + 1 < result.size() && result[i + 1] == '\n') continue;
      lf.push_back(result[i]);
    }
    result = std::move(lf);
  }
  return result;
}

std::vector<std::string> run_package_script(const kelm::package::KelmPackage& package, const fs::path& script_path,
                                            const fs::path& client_data_dir, const kelm::system::Environment& env,
                                            std::chrono::seconds timeout) {
  const std::string name = script_path.filename().string();
  const std::string product_id = package.product ? package.product->get("id").as_string() : std::string();
  script_log().info("Attempt to run package script {}", name);
  try {
    // symlink_status does not follow links: a dangling link counts as present and then fails on
    // reading, instead of passing as a missing script.
    if (!fs::exists(fs::symlink_status(script_path))) {
      script_log().info("Package script '{}' not found", script_path.string());
      script_log().debug("Finished running package script {}", name);
      return {};
    }
    const std::string original = read_bytes(script_path);
    bool had_crlf = false;
    const std::string rewritten = rewrite_package_script(original, &had_crlf);
    if (had_crlf) script_log().info("Replacing dos line breaks in {}", name);
    if (rewritten != original) write_bytes(script_path, rewritten);

    script_log().notice("Running package script '{}'", name);
    // The kernel needs the execute bit to start a "#!" script. Replacing the mode gives 0700
    // whatever the package shipped.
    fs::permissions(script_path, fs::perms::owner_all, fs::perm_options::replace);

    const kelm::objects::BaseObject& product = *package.product;
    kelm::system::Environment script_env{
        {"PRODUCT_ID", product.get("id").as_string()},
        {"PRODUCT_TYPE", std::string(product.getType())},
        {"PRODUCT_VERSION", product.get("productVersion").as_string()},
        {"PACKAGE_VERSION", product.get("packageVersion").as_string()},
        {"CLIENT_DATA_DIR", client_data_dir.string()},
        {"KELM_SERVER_VERSION", config::kVersion},
    };
    // Applied last, so the caller's value wins over a product fact of the same name.
    for (const auto& [key, value] : env) script_env[key] = value;

    // A script without an interpreter line is a shell script; the kernel runs only those with one.
    std::vector<std::string> args{script_path.string()};
    if (!rewritten.starts_with("#!")) args.insert(args.begin(), "/bin/sh");
    auto [output, exit_code] = run_merged(std::move(args), script_env, timeout);
    // Decoded before the exit status is looked at: a failing script with undecodable output is
    // reported for its encoding, not for its status.
    auto text = kelm::utils::decode_utf8_strict(output);
    if (!text) throw std::runtime_error("The script's output is not valid UTF-8");
    if (exit_code != 0) {
      const std::string status =
          exit_code < 0 ? fmt::format("Command '{}' died with signal {}.", script_path.string(), -exit_code)
                        : fmt::format("Command '{}' returned non-zero exit status {}.", script_path.string(), exit_code);
      throw std::runtime_error(fmt::format("{} - {}", status, *text));
    }
    script_log().debug("{}", *text);
    script_log().debug("Finished running package script {}", name);
    return split_lines(*text);
  } catch (const std::exception& error) {
    script_log().debug("Finished running package script {}", name);
    const std::string message = fmt::format("Failed to execute package script '{}' of package '{}': {}", name,
                                            product_id, kelm::exceptions::error_text(error));
    script_log().error("{}", message);
    throw std::runtime_error(message);
  }
}

}  // namespace vozarerid::backend::depot
