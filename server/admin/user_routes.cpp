// Users and locked products of the administration interface.
#include <algorithm>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/async/run_blocking.hpp"
#include "common/crypto/field_encryption.hpp"
#include "common/crypto/password_hash.hpp"
#include "common/logging/logger.hpp"
#include "common/objects/transport.hpp"
#include "server/admin/routes.hpp"
#include "server/backend/core/backend.hpp"
#include "server/config/config.hpp"

namespace vozarerid::admin {
namespace {

namespace asio = boost::asio;
using application::Request;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using rest::RestResult;

kelm::logging::KELMLogger& user_log() { return kelm::logging::get_logger("vozarerid.admin"); }

// Absent, not a string and empty all count as "not set". That fits the functions below, which
// switch a password or token off by storing an empty text.
bool non_empty_text(const Map& user, std::string_view field) {
  const Value* value = user.find(field);
  return value != nullptr && value->is_string() && !value->as_string().empty();
}

// Prepares a user for the list: secrets go out, and two flags tell whether a token and a password
// are set. It works on its own copy of the map. The flags must be taken first, because the hashes
// they depend on are erased further down.
Map user_entry(Map user, const AdminSettings& settings) {
  const bool token = non_empty_text(user, "tokenHash");
  const bool internal = non_empty_text(user, "passwordHash");
  List groups;
  if (const Value* given = user.find("groups"); given != nullptr && given->is_list()) {
    for (const Value& group : given->as_list()) {
      if (!group.is_string()) continue;
      const std::string& name = group.as_string();
      // Only groups that decide about administration or read-only access are shown. The configured
      // names are compared only when set, as otherwise a group with an empty name would match a
      // setting that is not in use.
      if (name == "{admingroup}" || name == "{readonly}" || (!settings.admin_group.empty() && name == settings.admin_group) ||
          (!settings.read_only_group.empty() && name == settings.read_only_group)) {
        groups.push_back(group);
      }
    }
  }
  // The backend's maps also carry the object's "ident", which is no field of a user.
  for (const char* hidden : {"otpSecret", "tokenHash", "passwordHash", "encryptedPassword", "ident"}) user.erase(hidden);
  // Written even when no group is left, so that clients can count on a list.
  user.insert_or_assign("groups", std::move(groups));
  user.insert_or_assign("type", "User");
  user.insert_or_assign("token_auth", token);
  user.insert_or_assign("internal_auth", internal);
  return user;
}

// The user of a body's "user_id": 400 "Invalid request" without one, 404 "User not found".
Map find_user(const backend::Backend& backend, const std::string& id) {
  // Returns the complete stored object, hashes included, because the callers change single fields
  // and write the whole object back. The result must therefore not go to a client as it is.
  const Value users = backend_call(backend, "user_getObjects", {}, Map{{"id", id}});
  if (!users.is_list() || users.as_list().empty()) fail(404, "User not found");
  return users.as_list().front().as_map();
}

// The functions below call this first, so that a body without an id is refused before the backend
// is asked. The dereference relies on fail() not returning.
std::string require_user_id(const Map& body) {
  auto id = text_field(body, "user_id");
  if (!id) fail(400, "Invalid request");
  return *id;
}

void check_strength(const std::string& password) {
  if (auto error = password_strength_error(password)) fail(422, *error);
}

std::string password_hash(const AdminSettings& settings, const std::string& password) {
  // The method is read from the configuration at each call, so a changed setting applies to new
  // hashes, while stored ones stay until their password is set again.
  const auto method = kelm::crypto::to_hashing_algorithm(settings.config.get_string("database_password_hashing_method"));
  return kelm::crypto::create_password_hash(password, method);
}

// The backend expects one argument that is itself a list of objects: the outer list holds the
// arguments, the inner one the single user.
void update_user(const backend::Backend& backend, Map user) {
  user.insert_or_assign("type", "User");
  (void)backend_call(backend, "user_updateObjects", List{Value(List{Value(std::move(user))})});
}

// Sets or removes the password of an existing user. All checks and the hashing come before the one
// write at the end, so a refused password leaves the stored user unchanged.
void set_internal_user_password(const AdminSettings& settings, const backend::Backend& backend, const Map& body) {
  const std::string id = require_user_id(body);
  const Value* password_value = body.find("password");
  // A missing key is an error, while an empty password is a valid request to remove it. The two
  // must stay distinct, or an incomplete body would clear the password.
  if (password_value == nullptr) fail(400, "Invalid request");
  Map user = find_user(backend, id);
  // A value that is no string, such as null, is treated like the empty password and so removes it.
  const std::string password = password_value->is_string() ? password_value->as_string() : std::string();
  if (password.empty()) {
    // Empty texts are stored instead of erasing the fields, so that the update carries the change.
    // The user list then shows internal_auth as false.
    user.insert_or_assign("passwordHash", "");
    user.insert_or_assign("encryptedPassword", "");
  } else {
    check_strength(password);
    user.insert_or_assign("passwordHash", password_hash(settings, password));
    // The encrypted copy is renewed only for a user who already has one. Left alone it would still
    // hold the old password; for other users none is created.
    if (non_empty_text(user, "encryptedPassword")) {
      user.insert_or_assign("encryptedPassword", kelm::crypto::encrypt(password));
    }
  }
  update_user(backend, std::move(user));
}

// Creates or removes a user's token. Only the hash is stored, so the returned text is the one
// chance to hand the token to the caller. Creating a token replaces an earlier one, and switching
// off returns an empty text.
std::string update_user_token_auth(const backend::Backend& backend, const Map& body) {
  const std::string id = require_user_id(body);
  const Value* enable = body.find("enable");
  // Only a missing "enable" is refused; false is a normal value and takes the branch that removes
  // the token.
  if (enable == nullptr) fail(400, "Invalid request");
  Map user = find_user(backend, id);
  std::string answer;
  if (enable->truthy()) {
    kelm::crypto::AuthToken token = kelm::crypto::create_auth_token();
    user.insert_or_assign("tokenHash", token.hash);
    answer = std::move(token.token);
  } else {
    user.insert_or_assign("tokenHash", "");
  }
  // The write comes before the return, so a failed update raises its error and no token without a
  // stored hash is handed out.
  update_user(backend, std::move(user));
  return answer;
}

// Here the backend does the change itself, so no user is loaded first, and its answer is passed on
// unchanged.
Value update_multi_factor_auth(const backend::Backend& backend, const Map& body) {
  const auto id = text_field(body, "user_id");
  const auto type = text_field(body, "type");
  if (!id || !type) fail(400, "Invalid request");
  return backend_call(backend, "user_updateMultiFactorAuth", {*id, *type, "qrcode"});
}

void create_user(const AdminSettings& settings, const backend::Backend& backend, const Map& body) {
  const std::string id = require_user_id(body);
  // The lookup keeps an existing user from being overwritten, since the create call below would
  // otherwise be given an id that is already taken.
  if (!backend_call(backend, "user_getObjects", {}, Map{{"id", id}}).as_list().empty()) fail(409, "User already exists");
  const auto password = text_field(body, "password");
  // A password is optional, but one that is given must pass the same check as a later change.
  if (password) check_strength(*password);
  const auto flag = [&body](std::string_view name) {
    const Value* value = body.find(name);
    return value != nullptr && value->truthy();
  };
  List groups;
  // "admin" wins when both flags are set; a user gets at most one of the two groups.
  if (flag("admin")) {
    groups.emplace_back("{admingroup}");
  } else if (flag("readonly")) {
    groups.emplace_back("{readonly}");
  }
  Map user{{"type", "User"}, {"id", id}, {"groups", std::move(groups)}};
  // Without a password the field is left out altogether, and the user list shows internal_auth as
  // false.
  if (password) user.insert_or_assign("passwordHash", password_hash(settings, *password));
  (void)backend_call(backend, "user_createObjects", List{Value(List{Value(std::move(user))})});
}

// Looks the user up first, which gives the 404 for an unknown id and also the objects that the
// delete call takes as its argument.
void delete_user(const backend::Backend& backend, const Map& body) {
  const std::string id = require_user_id(body);
  const Value users = backend_call(backend, "user_getObjects", {}, Map{{"id", id}});
  if (users.as_list().empty()) fail(404, "User not found");
  (void)backend_call(backend, "user_deleteObjects", {users});
}

// Product id to the depots on which it is locked.
Map locked_products(const backend::Backend& backend) {
  const Value records = backend_call(backend, "productOnDepot_getObjects", {}, Map{{"locked", true}});
  // The map collects the records by product and keeps the products sorted, whatever the order of
  // the records. Records of "abc" on depots "d2" and "d1" end as "abc" with "d1", "d2".
  std::map<std::string, std::vector<std::string>> by_product;
  for (const Value& record : records.as_list()) {
    const Map& fields = record.as_map();
    // Both fields are read with at(), so a record without one of them is an error and is not
    // skipped.
    by_product[fields.at("productId").as_string()].push_back(fields.at("depotId").as_string());
  }
  Map result;
  for (auto& [product, depots] : by_product) {
    std::sort(depots.begin(), depots.end());
    List list(depots.begin(), depots.end());
    result.append_unique(product, std::move(list));
  }
  return result;
}

// An empty list means no restriction and not "nothing": with both lists empty, every locked
// product on every depot is unlocked. A caller that wants to unlock nothing must not call this.
void unlock_products(const backend::Backend& backend, const List& product_ids, const List& depot_ids) {
  Map filter{{"locked", true}};
  if (!product_ids.empty()) filter.insert_or_assign("productId", product_ids);
  if (!depot_ids.empty()) filter.insert_or_assign("depotId", depot_ids);
  Value records = backend_call(backend, "productOnDepot_getObjects", {}, std::move(filter));
  // Nothing matched, so the update is saved. Unlocking what is not locked is therefore no error.
  if (records.as_list().empty()) return;
  // Changes only the flag in the records just read and sends them back whole.
  for (Value& record : records.as_list()) record.as_map().insert_or_assign("locked", false);
  (void)backend_call(backend, "productOnDepot_updateObjects", {std::move(records)});
}

// The depots of an unlock body; none for a missing, unreadable or empty list.
List depots_of(const Request& request) {
  // An unlock without a body is a normal request, so errors in reading it are swallowed here. The
  // empty result then stands for all depots in unlock_products.
  try {
    const Value body = json_body(request);
    if (!body.is_map()) return {};
    const Value* depots = body.as_map().find("depots");
    if (depots == nullptr || !depots->is_list()) return {};
    return depots->as_list();
  } catch (const std::exception&) {
    return {};
  }
}

// Runs `work(backend)` in the pool.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> in_pool(const AdminSettings& settings, Work work) {
  // A void result cannot be passed to co_return as a value, hence the two branches. An exception
  // of the work reaches the awaiting handler in both.
  if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
    co_await kelm::async::run_blocking(settings.pool, std::move(work));
  } else {
    co_return co_await kelm::async::run_blocking(settings.pool, std::move(work));
  }
}

}  // namespace

// The handlers follow one pattern: read the body, put the backend calls into a lambda, run it with
// in_pool and turn the result into an answer. Backend calls block, so one made directly in a
// handler would hold up the event loop.
void add_user_routes(RouteAdder& add, const std::shared_ptr<const AdminSettings>& settings,
                     const AdminBackends& backends) {
  const auto backend = backends.unprotected;
  add.rest("/user-list", {"GET"}, "get_user_list",
           [settings, backend](Request&, const rest::Commons&) -> asio::awaitable<RestResult> {
             // Captures the shared pointers by value, so that settings and backend stay alive
             // while the pool runs the work.
             auto read = [settings, backend] {
               List list;
               const Value users = backend_call(*backend, "user_getObjects");
               for (const Value& user : users.as_list()) list.emplace_back(user_entry(user.as_map(), *settings));
               return list;
             };
             co_return Value(co_await in_pool(*settings, read));
           });
  add.rest("/set-internal-user-password", {"POST"}, "set_internal_user_password",
           [settings, backend](Request& request, const rest::Commons&) -> asio::awaitable<RestResult> {
             // The body is parsed here, before the work goes to the pool, and is owned by the
             // lambda. The pool thread thus has no need of the request.
             auto work = [settings, backend, body = json_body_map(request)] {
               set_internal_user_password(*settings, *backend, body);
             };
             co_await in_pool(*settings, work);
             co_return Value("ok");
           });
  add.rest("/update-user-token-auth", {"POST"}, "update_user_token_auth",
           [settings, backend](Request& request, const rest::Commons&) -> asio::awaitable<RestResult> {
             auto work = [backend, body = json_body_map(request)] { return update_user_token_auth(*backend, body); };
             // The answer is the new token itself, or an empty text after switching off.
             co_return Value(co_await in_pool(*settings, work));
           });
  add.rest("/update-multi-factor-auth", {"POST"}, "update_multi_factor_auth",
           [settings, backend](Request& request, const rest::Commons&) -> asio::awaitable<RestResult> {
             auto work = [backend, body = json_body_map(request)] { return update_multi_factor_auth(*backend, body); };
             co_return co_await in_pool(*settings, work);
           });
  add.rest("/create-user", {"POST"}, "create_user",
           [settings, backend](Request& request, const rest::Commons&) -> asio::awaitable<RestResult> {
             auto work = [settings, backend, body = json_body_map(request)] { create_user(*settings, *backend, body); };
             co_await in_pool(*settings, work);
             co_return Value("ok");
           });
  add.rest("/delete-user", {"POST"}, "delete_user",
           [settings, backend](Request& request, const rest::Commons&) -> asio::awaitable<RestResult> {
             auto work = [backend, body = json_body_map(request)] { delete_user(*backend, body); };
             co_await in_pool(*settings, work);
             co_return Value("ok");
           });
  add.rest("/locked-products-list", {"GET"}, "get_locked_products_list",
           [settings, backend](Request&, const rest::Commons&) -> asio::awaitable<RestResult> {
             auto work = [backend] { return locked_products(*backend); };
             co_return Value(co_await in_pool(*settings, work));
           });
  add.rest("/products/unlock", {"POST"}, "unlock_all_products",
           [settings, backend](Request&, const rest::Commons&) -> asio::awaitable<RestResult> {
             // The text is copied out of the handler, because the exception ends with it. Logging
             // and fail() follow outside the try block, where the exception from fail() is not
             // caught again.
             std::string error;
             try {
               // Two empty lists: all products on all depots.
               auto work = [backend] { unlock_products(*backend, {}, {}); };
               co_await in_pool(*settings, work);
               // Success is answered with an empty value.
               co_return Value();
             } catch (const std::exception& failure) {
               error = failure.what();
             }
             user_log().error("Error while unlocking products: {}", error);
             fail(500, "Error while unlocking products", error);
           });
  // "/admin/products/<product id>/unlock"
  const auto unlock_one = rest::rest_api(
      rest::RestOptions{"unlock_product", std::nullopt, rest::CommonsSource::none},
      [settings, backend](Request& request, const rest::Commons&) -> asio::awaitable<RestResult> {
        static constexpr std::string_view kPrefix = "/admin/products/";
        static constexpr std::string_view kSuffix = "/unlock";
        const std::string_view path = request.path;
        // The length must exceed both parts together, so that at least one character remains for
        // the id. "/admin/products/abc/unlock" has 26 characters; without 16 in front and 7 at the
        // end, "abc" is left. The prefix is cut by its length alone, so kPrefix and the mount
        // point must change together.
        const std::string_view product =
            path.size() > kPrefix.size() + kSuffix.size() && path.ends_with(kSuffix)
                ? path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size())
                : std::string_view();
        // The mount is given no list of methods, so the method is tested here. An id with a slash,
        // as from "/admin/products/a/b/unlock", is refused too. Thrown before the try block, the
        // 404 does not turn into a 500.
        if (product.empty() || product.find('/') != std::string_view::npos || request.method != "POST") {
          throw rest::KelmApiException("Not found", 404);
        }
        std::string error;
        try {
          // The id is a view into the request's path, so the work gets a copy of its own. The
          // depots are also read now, while the request is at hand.
          auto work = [backend, product = std::string(product), depots = depots_of(request)] {
            unlock_products(*backend, List{Value(product)}, depots);
          };
          co_await in_pool(*settings, work);
          co_return Value(Map{{"product", std::string(product)}, {"action", "unlock"}});
        } catch (const std::exception& failure) {
          error = failure.what();
        }
        user_log().error("Error while unlocking product: {}", error);
        fail(500, "Error while unlocking product", error);
      });
  // A mount is used because the product id is part of the path. "/admin/products/unlock" has 22
  // characters, fewer than the 24 needed here, so this handler would answer it with 404; it has to
  // reach the route registered above.
  add.mount("/products", "unlock_product", unlock_one);
}

}  // namespace vozarerid::admin
