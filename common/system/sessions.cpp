/*
 * Reads the login records, turns each user entry into a Session and can start a child with the
 * environment of one of them. The lookup by id goes through the same listing as a plain query, so
 * starting a process also reads the environment of every text console's login process and fails
 * when one of those reads fails. No result is kept between calls: each one reads the records and
 * the processes again. Once a session is found, its login process and then that process's
 * descendants are searched for an environment to hand on.
 */
#include "common/system/sessions.hpp"

#include <pwd.h>
#include <unistd.h>
#include <utmp.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/logging/logger.hpp"
#include "common/system/errors.hpp"
#include "common/system/paths.hpp"
#include "common/system/privileges.hpp"
#include "common/system/process_table.hpp"
#include "common/system/text_file.hpp"

namespace kelm::system {
namespace {

// utmp text fields are NUL-padded, without a terminator when full.
template <std::size_t N>
std::string field_text(const char (&field)[N]) {
  return std::string(field, ::strnlen(field, N));
}

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

Session session_from_record(const struct utmp& record) {
  Session session;
  session.terminal = field_text(record.ut_line);
  session.username = field_text(record.ut_user);
  session.login_pid = record.ut_pid;
  // Seconds and microseconds become one number: 1700000000 s and 500000 us give 1700000000.5.
  session.started = static_cast<double>(record.ut_tv.tv_sec) + static_cast<double>(record.ut_tv.tv_usec) / 1e6;
  if (starts_with(session.terminal, ":")) {
    session.type = "x11";
  } else if (starts_with(session.terminal, "tty")) {
    session.type = "tty";
    // A SystemError from here is not caught, so one unreadable console ends the whole listing.
    auto env = read_process_environment(session.login_pid);
    if (auto display = env.find("DISPLAY"); display != env.end() && !display->second.empty()) {
      session.type = "x11";
      // The id below is taken from the terminal, so a login on tty1 with DISPLAY=:0 gets the id
      // ":0" and can no longer be found as "tty1".
      session.terminal = display->second;
    }
  } else if (starts_with(session.terminal, "pts")) {
    session.type = "pts";
  }
  session.id = session.terminal;
  return session;
}

std::vector<struct utmp> read_login_records() {
  auto content = read_text_file_if_exists(utils::fixed_path(paths::kUtmp));
  std::vector<struct utmp> records;
  if (!content) return records;
  // The bound asks for a whole record, so a partial one at the end of the file is left out.
  for (std::size_t offset = 0; offset + sizeof(struct utmp) <= content->size(); offset += sizeof(struct utmp)) {
    struct utmp record;
    // Copied rather than cast, because the text buffer need not be aligned for the struct.
    std::memcpy(&record, content->data() + offset, sizeof record);
    if (record.ut_type == USER_PROCESS) records.push_back(record);
  }
  return records;
}

// The environment for a child in the session: see run_process_in_session.
Environment session_environment(const Session& session) {
  std::vector<pid_t> candidates{session.login_pid};
  for (pid_t pid : descendants_of(session.login_pid, list_processes())) candidates.push_back(pid);
  Environment last_readable;
  for (pid_t pid : candidates) {
    Environment env;
    try {
      env = read_process_environment(pid);
    } catch (const SystemError&) {
      continue;  // no permission, or the process has ended: the next one may do
    }
    // An "x11" session needs DISPLAY, so the search goes on without it; for other types the first
    // environment that is not empty will do.
    if (!env.empty() && (env.count("DISPLAY") > 0 || session.type != "x11")) return env;
    last_readable = std::move(env);
  }
  return last_readable;
}

}  // namespace

std::vector<Session> get_user_sessions(const std::optional<std::string>& username,
                                       const std::optional<std::string>& session_type) {
  std::vector<Session> sessions;
  for (const auto& record : read_login_records()) {
    Session session = session_from_record(record);
    // Filtering comes after decoding, so a record of another user can still make the call fail.
    if (username && session.username != *username) continue;
    if (session_type && session.type != *session_type) continue;
    sessions.push_back(std::move(session));
  }
  return sessions;
}

Popen run_process_in_session(std::vector<std::string> command, const std::string& session_id, bool impersonate) {
  std::optional<Session> session;
  for (auto& candidate : get_user_sessions()) {
    // Ids can repeat, for instance two sessions on display ":0"; the first in record order is
    // taken.
    if (candidate.id == session_id) {
      session = std::move(candidate);
      break;
    }
  }
  if (!session) throw SystemError(fmt::format("Session {} not found", session_id));

  ProcessOptions options;
  options.args = std::move(command);
  options.env = session_environment(*session);
  options.stdin_mode = Stdio::pipe;
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  if (impersonate && current_login_name() != session->username) {
    // The forked child may not log: the switch is announced here.
    logging::logger().debug("Switching to user {}", session->username);
    UserAccount account = lookup_user_account(session->username);
    options.credentials = child_credentials(account);
    (*options.env)["HOME"] = account.home;
  }
  return Popen(std::move(options));
}

}  // namespace kelm::system
