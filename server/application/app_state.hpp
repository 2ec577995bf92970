#pragma once
// The application state: the daemon-wide mode of operation (startup, normal, maintenance,
// shutdown), shared by every process of every node on one Redis server and key prefix.
//
// An `AppState` is an immutable value once published: processes hold it as
// `std::shared_ptr<const AppState>` and replace it as a whole. The process's state manager
// (server/appstate) stores it under "<prefix>:state:application:app_state", every write under the
// Redis lock "app-state" (2 s to acquire, held at most 10 s).

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.hpp"

namespace vozarerid::application {

enum class AppStateType : std::uint8_t { startup, normal, maintenance, shutdown };

inline constexpr std::string_view kDefaultMaintenanceMessage = "Maintenance mode, please try again later";
inline constexpr std::int64_t kDefaultRetryAfter = 600;
inline constexpr std::string_view kAppStateLockName = "app-state";
inline constexpr double kAppStateLockAcquireTimeout = 2.0;
inline constexpr double kAppStateLockTimeout = 10.0;

// A wait for an accomplished state that ran out of time.
class AppStateTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AppState {
  AppStateType type = AppStateType::startup;
  bool accomplished = false;
  // Maintenance only; the other states keep the defaults.
  std::int64_t retry_after = kDefaultRetryAfter;
  std::string message = std::string(kDefaultMaintenanceMessage);
  // Networks in compressed form, without duplicates, sorted as texts.
  std::vector<std::string> address_exceptions = {"127.0.0.1/32", "::1/128"};

  static AppState startup(bool accomplished = false) { return AppState{AppStateType::startup, accomplished}; }
  static AppState normal(bool accomplished = false) { return AppState{AppStateType::normal, accomplished}; }
  static AppState shutdown(bool accomplished = false) { return AppState{AppStateType::shutdown, accomplished}; }
  // A normalised maintenance state: `retry_after` forced to an integer; each exception read as an
  // IP network in strict form (host bits set fail with kelm::exceptions::ValueError; an address
  // is the network of that one address); none given: the defaults; null or empty: none.
  static AppState maintenance(const kelm::types::Value& retry_after = kDefaultRetryAfter,
                              std::string message = std::string(kDefaultMaintenanceMessage),
                              const std::optional<kelm::types::Value>& address_exceptions = std::nullopt,
                              bool accomplished = false);

  // "startup", "normal", "maintenance", "shutdown".
  std::string_view type_text() const;
  // "accomplished", for maintenance "retry_after", "message", "address_exceptions", then "type".
  kelm::types::Map to_dict() const;
  // The variant named by "type"; ValueError "Invalid AppState type '<type>'" for any other (None
  // when missing). The other keys are the fields; an unknown one is a ValueError.
  static AppState from_dict(kelm::types::Map map);
  // That variant, whatever "type" says.
  static AppState from_dict(AppStateType variant, kelm::types::Map map);
  // "AppState(<type>/accomplished)" or "AppState(<type>/pending)".
  std::string to_string() const;

  bool operator==(const AppState&) const = default;
};

std::optional<AppStateType> app_state_type_from_text(std::string_view text);

}  // namespace vozarerid::application
