// Acting as another user: log-on, window station and desktop, profile and environment, and the
// impersonation of the calling thread, with every acquired resource released once.
#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/utils/text.hpp"
#include "legacy/system/windows/windows.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::system::windows {
namespace {

// The cast matters because toupper is undefined for negative values, which a plain char can hold
// for bytes above 0x7F.
std::string upper_text(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Includes READ_CONTROL and WRITE_DAC because grant_user later reads and changes the access list
// through this same handle.
constexpr std::uint32_t kOpenedDesktopAccess = READ_CONTROL | WRITE_DAC | DESKTOP_CREATEMENU | DESKTOP_CREATEWINDOW |
                                               DESKTOP_ENUMERATE | DESKTOP_HOOKCONTROL | DESKTOP_JOURNALPLAYBACK |
                                               DESKTOP_JOURNALRECORD | DESKTOP_READOBJECTS | DESKTOP_SWITCHDESKTOP |
                                               DESKTOP_WRITEOBJECTS;

}  // namespace

// Parses and stores names but acquires nothing; that is left to start(). A token passed in becomes
// this object's own, and end() closes it.
Impersonate::Impersonate(const WindowsSystem& windows, const std::string& username, const std::string& password,
                         std::optional<Handle> userToken, const std::string& desktop)
    : windows_(windows), api_(windows.api()), password_(password), user_token_(userToken) {
  // Registered before anything else can log or throw, so that log output masks the password from
  // here on.
  if (!password.empty()) logging::secret_filter().add_secrets({password});
  if (username.empty() && !userToken) throw exceptions::ValueError("Neither username nor user token given");
  // The domain ends at the first backslash and the user name starts after the last one: corp\alice
  // gives CORP and alice. Without a backslash the host name serves as the domain.
  if (const std::size_t slash = username.find('\\'); slash != std::string::npos) {
    domain_ = upper_text(username.substr(0, slash));
    username_ = username.substr(username.rfind('\\') + 1);
  } else {
    domain_ = upper_text(windows.getHostname());
    username_ = username;
  }
  // Lower case lets start() compare the desktop with plain names. An empty desktop becomes
  // winsta0\default, and Service-0x0\Kelm becomes service-0x0 and kelm.
  std::string full = utils::to_lower(desktop.empty() ? "default" : desktop);
  if (full.find('\\') == std::string::npos) full = "winsta0\\" + full;
  // The line above made sure that a backslash exists, so this position is valid.
  const std::size_t slash = full.find('\\');
  winsta_ = full.substr(0, slash);
  desktop_ = full.substr(slash + 1);
}

// Harmless after an explicit end(), which leaves nothing set that could be released again.
Impersonate::~Impersonate() { end(); }

// Needs user_token_ to be set. Without a sid it just warns and returns, so start() carries on
// without the grants.
void Impersonate::grant_user(Handle winsta, Handle desktop) {
  auto& logger = util::general_logger();
  const std::optional<std::string> sid = windows_.getUserSidFromHandle(*user_token_);
  if (!sid) {
    logger.warning("Failed to determine sid of user '{}'", username_);
    return;
  }
  logger.debug("Got sid of user '{}'", username_);
  windows_.addUserToWindowStation(winsta, *sid);
  logger.debug("Added user to window station");
  windows_.addUserToDesktop(desktop, *sid);
  logger.debug("Added user to desktop");
}

// Goes from log-on through desktop and profile to the impersonation. Each resource is stored in
// its member as soon as it is acquired, so a failure at any step lets end() release exactly what
// exists by then.
void Impersonate::start(const std::string& logonType, bool newDesktop, bool createEnvironment) {
  auto& logger = util::general_logger();
  try {
    std::uint32_t logon_type = 0;
    if (logonType == "NEW_CREDENTIALS") {
      logon_type = LOGON32_LOGON_NEW_CREDENTIALS;
    } else if (logonType == "INTERACTIVE") {
      logon_type = LOGON32_LOGON_INTERACTIVE;
    } else {
      // Thrown inside the try block, so even a wrong type passes through end(), which closes a
      // token given to the constructor.
      throw exceptions::ValueError(fmt::format("Invalid logon type '{}'", logonType));
    }
    logon_type_ = logonType;
    // A token that is already present is used as it is, with no log-on.
    if (!user_token_) {
      logger.debug("Logon user: '{}\\{}'", domain_, username_);
      user_token_ = api_.logon_user(username_, domain_, password_, logon_type, LOGON32_PROVIDER_DEFAULT);
    }
    if (newDesktop) {
      // The current station and desktop are noted before the switch so that end() can restore
      // them. They were not opened here and are therefore never closed.
      save_window_station_ = api_.get_process_window_station();
      logger.debug("Got current window station");
      save_desktop_ = api_.get_thread_desktop(api_.get_current_thread_id());
      logger.debug("Got current desktop");
      new_window_station_ = api_.open_window_station(winsta_, false, READ_CONTROL | WRITE_DAC);
      // A desktop is looked up in the window station of the process, so the switch has to come
      // before the desktop is created or opened.
      api_.set_process_window_station(*new_window_station_);
      logger.debug("Process window station set");
      // These two exist already and are opened directly. For other names creation is tried first;
      // if that fails, there is a warning and the desktop is opened as an existing one.
      if (desktop_ != "default" && desktop_ != "winlogon") {
        logger.info("Creating new desktop '{}'", desktop_);
        try {
          new_desktop_ = windows_.createDesktop(desktop_);
        } catch (const std::exception& error) {
          logger.warning("{}", error.what());
        }
      }
      if (!new_desktop_) new_desktop_ = api_.open_desktop(desktop_, DF_ALLOWOTHERACCOUNTHOOK, true, kOpenedDesktopAccess);
      api_.set_thread_desktop(*new_desktop_);
      logger.debug("Thread desktop set");
      grant_user(*new_window_station_, *new_desktop_);
    } else if (logonType == "INTERACTIVE") {
      // Without a new desktop the grants go to the current station and desktop. New credentials
      // skip this, since such a token keeps the caller's local identity.
      grant_user(api_.get_process_window_station(), api_.get_thread_desktop(api_.get_current_thread_id()));
    }
    if (createEnvironment) {
      // The profile is loaded first so that the environment block can draw on the user's own
      // settings.
      user_profile_ = api_.load_user_profile(*user_token_, username_);
      logger.debug("User profile loaded");
      user_environment_ = api_.create_environment_block(*user_token_, false);
      logger.debug("Environment block created");
    }
    // Comes last because the steps before it need the rights of the calling account, not those of
    // the user.
    api_.impersonate_logged_on_user(*user_token_);
    logger.debug("User impersonated");
  } catch (const std::exception& error) {
    // The error is logged before the clean-up adds its own messages. end() contains its own
    // failures, so the rethrow passes on the original exception.
    logger.log_exception(logging::ERROR, std::current_exception(), "{}", error.what());
    end();
    throw;
  }
}

// Starts the command with the user's token. When waiting, it closes the process handles itself and
// returns an empty result; otherwise the handles go to the caller, who must close them.
WindowsSystem::LaunchResult Impersonate::runCommand(const std::string& command, bool waitForProcessEnding,
                                                    std::int64_t timeoutSeconds,
                                                    const std::optional<Environment>& environment) {
  auto& logger = util::general_logger();
  if (!user_token_) throw kelm::system::SystemError("Impersonation not started");
  const std::string desktop = winsta_ + "\\" + desktop_;
  // An environment given by the caller replaces the user's block, which is unset unless start()
  // was asked to create one.
  const StartupInfo startup{desktop, STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES, SW_NORMAL,
                            environment ? environment : user_environment_};
  if (logon_type_ == "INTERACTIVE") {
    logger.notice("Running command '{}' as user '{}' on desktop '{}'", command, username_, desktop);
  } else {
    logger.notice("Running command '{}' on desktop '{}', using network credentials of user '{}'", command, desktop,
                  username_);
  }
  const ProcessInformation started =
      api_.create_process_as_user(*user_token_, command, false, CREATE_NEW_CONSOLE, startup);
  logger.info("Process startet, pid: {}", started.pid);
  if (!waitForProcessEnding) {
    return {started.process, started.thread, std::int64_t{started.pid}, std::int64_t{started.tid}};
  }
  // Closes the handles also when the wait or the exit code query throws. Its destructor lets no
  // exception out, as that would end the program during unwinding.
  struct Closer {
    WinApi& api;
    ProcessInformation process;
    ~Closer() {
      try {
        api.close_handle(process.thread);
        api.close_handle(process.process);
      } catch (const std::exception&) {
      }
    }
  } closer{api_, started};
  logger.info("Waiting for process ending: {} (timeout: {} seconds)", started.pid, timeoutSeconds);
  windows_.wait_for_process(started, timeoutSeconds);
  // The exit code is logged but not judged, so a command that fails by its code raises no error
  // here.
  logger.notice("Process {} ended with exit code {}", started.pid, api_.get_exit_code_process(started.process));
  return {};
}

// Undoes start() step by step and may be called at any time, also repeatedly. Each step has its
// own handler, so one failure doesn't stop the steps after it.
void Impersonate::end() {
  auto& logger = util::general_logger();
  try {
    try {
      // Goes first, so that the releases below run under the calling account again. An error is
      // ignored, since this is also called when no impersonation took place.
      api_.revert_to_self();
    } catch (const std::exception&) {
    }
    // The exchange empties the member before the call, so neither a failure nor a second end()
    // handles it twice. The other members below follow the same pattern.
    if (const auto saved = std::exchange(save_window_station_, std::nullopt)) {
      try {
        api_.set_process_window_station(*saved);
      } catch (const std::exception& error) {
        logger.debug("Failed to set process WindowStation: {}", error.what());
      }
    }
    if (const auto saved = std::exchange(save_desktop_, std::nullopt)) {
      try {
        api_.set_thread_desktop(*saved);
      } catch (const std::exception& error) {
        logger.debug("Failed to set thread Desktop: {}", error.what());
      }
    }
    // Closed after the thread and process have been switched back, because Windows refuses to
    // close a desktop or station that is still in use.
    if (const auto desktop = std::exchange(new_desktop_, std::nullopt)) {
      try {
        api_.close_desktop(*desktop);
      } catch (const std::exception& error) {
        logger.debug("Failed to close Desktop: {}", error.what());
      }
    }
    if (const auto winsta = std::exchange(new_window_station_, std::nullopt)) {
      try {
        api_.close_window_station(*winsta);
      } catch (const std::exception& error) {
        logger.debug("Failed to close WindowStation: {}", error.what());
      }
    }
    // Unloading needs the token, which is why the token is closed last. A profile is stored only
    // after a token, so the dereference holds.
    if (const auto profile = std::exchange(user_profile_, std::nullopt)) {
      logger.debug("Unloading user profile");
      try {
        api_.unload_user_profile(*user_token_, *profile);
      } catch (const std::exception& error) {
        logger.debug("Failed to unload user profile: {}", error.what());
      }
    }
    user_environment_.reset();
    if (const auto token = std::exchange(user_token_, std::nullopt)) {
      try {
        api_.close_handle(*token);
      } catch (const std::exception& error) {
        logger.debug("Failed to close user token: {}", error.what());
      }
    }
  } catch (const std::exception& error) {
    logger.log_exception(logging::ERROR, std::current_exception(), "{}", error.what());
  }
}

}  // namespace kelm::legacy::system::windows
