/*
 * Checks a user name and password against a PAM stack and looks up the user's groups in the
 * system's databases. A login takes the process-wide lock, opens a transaction whose callback
 * hands over the password, and runs the PAM steps in order. A failure at any step surfaces as an
 * authentication error that names the user and the reason. The service name is settled once, at
 * construction, and copies made by get_instance carry it on.
 */
#include "server/auth/pam_authentication.hpp"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/system/platform.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"
#include "server/config/config.hpp"

namespace vozarerid::auth {
namespace {

using kelm::exceptions::KelmServiceAuthenticationError;

kelm::logging::KELMLogger& pam_log() {
  static auto& logger = kelm::logging::get_logger("vozarerid.auth.pam");
  return logger;
}

// One transaction at a time in the whole process.
std::mutex& pam_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Answers the first message of each exchange with the password when it is a prompt without echo;
// every other message stays unanswered. PAM frees the answers.
int conversation(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
  if (count <= 0) return PAM_CONV_ERR;
  // PAM releases the array and the texts with free(), hence calloc and strdup instead of new. The
  // zeroed entries leave a null text for each message that gets no answer.
  auto* answers = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  if (messages[0]->msg_style == PAM_PROMPT_ECHO_OFF) {
    answers[0].resp = ::strdup(static_cast<const std::string*>(data)->c_str());
    if (answers[0].resp == nullptr) {
      std::free(answers);
      return PAM_BUF_ERR;
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

class PamTransaction {
 public:
  // Keeps a pointer to `password`, not a copy, so the string must outlive the transaction.
  PamTransaction(const std::string& service, const std::string& username, std::string& password) {
    conversation_.conv = conversation;
    conversation_.appdata_ptr = &password;
    const std::string root = kelm::utils::fixed_path_root();
    // Without a special root PAM uses its own configuration directory; with one, the stacks are
    // read from the directory below that root.
    if (root.empty() || root == "/") {
      result_ = ::pam_start(service.c_str(), username.c_str(), &conversation_, &handle_);
    } else {
      const std::string dir = kelm::utils::fixed_path(kPamConfigDir);
      result_ = ::pam_start_confdir(service.c_str(), username.c_str(), &conversation_, dir.c_str(), &handle_);
    }
  }
  ~PamTransaction() {
    // The handle is null when the start failed, and then there is nothing to end.
    if (handle_ != nullptr) ::pam_end(handle_, result_);
  }
  PamTransaction(const PamTransaction&) = delete;
  PamTransaction& operator=(const PamTransaction&) = delete;

  // Runs each step while the previous succeeded; the last result stays for pam_end.
  void run() {
    // The account step comes after the password step, so a correct password is still refused when
    // the account is not valid, for example expired.
    if (result_ == PAM_SUCCESS) result_ = ::pam_authenticate(handle_, 0);
    if (result_ == PAM_SUCCESS) result_ = ::pam_acct_mgmt(handle_, 0);
    if (result_ == PAM_SUCCESS) result_ = ::pam_setcred(handle_, PAM_REINITIALIZE_CRED);
    if (result_ != PAM_SUCCESS) {
      std::string text = ::pam_strerror(handle_, result_);
      pam_log().debug("PAM error {}: {}", result_, text);
      throw std::runtime_error(text);
    }
  }

 private:
  struct pam_conv conversation_ {};
  pam_handle_t* handle_ = nullptr;
  int result_ = PAM_SYSTEM_ERR;
};

}  // namespace

std::string default_pam_service() {
  // A stack of the product's own wins over the distribution's choice.
  if (std::filesystem::exists(kelm::utils::fixed_path(std::string(kPamConfigDir) + "/kelm-auth"))) return "kelm-auth";
  try {
    if (kelm::system::linux_distro_id_like_contains({"sles", "opensuse"})) return "sshd";
    if (kelm::system::linux_distro_id_like_contains({"rhel", "centos", "fedora"})) return "system-auth";
  } catch (const std::exception& error) {
    // An unreadable distribution is no error for the caller; the general name below is used.
    pam_log().debug("Distribution not known: {}", error.what());
  }
  return "common-auth";
}

// The default is looked up only when no service is given; a given name is used as it stands.
PAMAuthentication::PAMAuthentication(std::optional<std::string> pam_service,
                                     std::vector<std::string> disabled_auth_methods)
    : pam_service_(pam_service ? std::move(*pam_service) : default_pam_service()),
      disabled_auth_methods_(std::move(disabled_auth_methods)) {}

std::unique_ptr<AuthModule> PAMAuthentication::get_instance() const {
  return std::make_unique<PAMAuthentication>(pam_service_, disabled_auth_methods_);
}

void PAMAuthentication::authenticate(const std::string& username, const std::string& password) {
  // Thrown outside the try block, so this message reaches the caller without the "failed for user"
  // wrapping.
  if (auth_method_disabled(disabled_auth_methods_, "pam")) throw KelmServiceAuthenticationError("PAM authentication is disabled");
  try {
    // PAM takes C strings, which end at the first NUL: "se\0cret" would be checked as just "se".
    if (username.find('\0') != std::string::npos || password.find('\0') != std::string::npos) {
      throw std::runtime_error("NUL byte in user name or password");
    }
    std::string secret = password;
    // Declared before the transaction and so released after it, which keeps pam_end under the lock
    // too.
    std::lock_guard lock(pam_mutex());
    PamTransaction transaction(pam_service_, username, secret);
    transaction.run();
  } catch (const std::exception& error) {
    throw KelmServiceAuthenticationError(
        fmt::format("PAM authentication failed for user '{}': {}", username, error.what()));
  }
}

// An unknown user gives an empty set, not an error.
std::set<std::string> PAMAuthentication::get_groupnames(const std::string& username) {
  std::set<std::string> names;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwnam_r(username.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return names;
  }
  const gid_t primary = found->pw_gid;
  int count = 32;
  std::vector<gid_t> ids(static_cast<std::size_t>(count));
  // When the array is too small the call returns -1 and sets `count` to the size needed: for 40
  // groups the first round fails with 32 and the second succeeds with 40.
  while (::getgrouplist(username.c_str(), primary, ids.data(), &count) == -1) {
    ids.resize(static_cast<std::size_t>(count));
  }
  // Cuts the unused tail: for 3 groups the other 29 entries are zeros and would be looked up as
  // group 0.
  ids.resize(static_cast<std::size_t>(count));
  for (const gid_t id : ids) {
    struct group group_entry {};
    struct group* group = nullptr;
    // A group id without a name is logged and left out; the other groups still count.
    if (::getgrgid_r(id, &group_entry, buffer.data(), buffer.size(), &group) != 0 || group == nullptr) {
      pam_log().warning("No group name for group id {} of user '{}'", id, username);
      continue;
    }
    names.insert(kelm::utils::to_lower(group->gr_name));
  }
  return names;
}

}  // namespace vozarerid::auth
