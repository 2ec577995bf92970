#pragma once
// The default config objects of a configuration server: created when missing (a few written at
// every run), descriptions refreshed, the configuration-server URL and depot id kept in step with
// this server, the values of the obsolete free-form boot-image config moved into the specific
// configs that replaced it, obsolete configs removed; and two tidy-ups (depot URLs, pending
// actions of products that a client's depot lacks). A second run writes nothing that is already
// right: the depot id and the descriptions only when they differ. Writes go through the
// unprotected backend under the internal call context. Blocking: runs in the setup run's thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/backend/core/backend.hpp"

namespace vozarerid::setup {

// The product ids of the system's own standard packages, which the product checks ignore.
extern const std::vector<std::string_view> CHECK_DEFAULT_IGNORE_PRODUCTS;

// The easily told apart characters of the boot image's default root password.
inline constexpr std::string_view kBootImagePasswordAlphabet = "abcdefghkmnpqrstuvwxABCDEFGHKMNPQRSTUVWX23456789";

struct ConfigsContext {
  // The unprotected backend; required.
  std::shared_ptr<backend::Backend> backend;
  // Server role and id of this server.
  std::string server_role;
  std::string server_id;
  // Option external-url, else the URL of this server (scheme, FQDN, port).
  std::string external_url;
  // The depot user's name of the global configuration.
  std::string depot_user;
  // Whether the process runs in a container (the depot protocols default to webdav there).
  bool in_container = false;
  // The Windows domain of this host; unset: get_windows_domain.
  std::function<std::optional<std::string>()> windows_domain;
};

// The setup run's default-config step; returns at once outside a configuration server.
void setup_configs(ConfigsContext& context);

// Fills empty depot URLs of every depot server with their defaults and mends ":///" in the
// remote URLs; changed depots are written with change events off.
void auto_correct_depot_urls(backend::Backend& backend);
// Sets the action request of product-on-client rows to none whose product the client's depot
// does not hold.
void cleanup_product_on_clients(backend::Backend& backend);
// The domain named in the output of `net getdomainsid` ("SID for domain <name> is", else "SID
// for local machine <name> is"); none when the program cannot be run or names none.
std::optional<std::string> get_windows_domain();
std::optional<std::string> parse_windows_domain(std::string_view output);

// The description texts that are built, not written out (for the tests).
std::string kernel_loglevel_description();
std::string kelm_loglevel_description();
std::string vga_description();

}  // namespace vozarerid::setup
