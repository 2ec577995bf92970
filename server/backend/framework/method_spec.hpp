#pragma once
// The description of one backend method: its name and declared signature, its registration
// options and its handler. The method registry (registry.hpp) holds one `MethodSpec` per method;
// the method interface, the JSON-RPC lookup and the depot forwarders are derived from it.
//
// A call carries positional values and a keyword map. The binder (binder.hpp) matches them to the
// declared parameters and hands the handler a `BoundArgs`: one value per declared parameter, in
// declared order, defaults applied; surplus positional values in `varargs`, keywords that name no
// parameter in `keywords`.
//
// Handlers are either blocking (they run on the calling thread, which must not be an event-loop
// thread: the executor pool, or a command-line thread) or asynchronous (coroutines on the loop).

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/objects/transport.hpp"
#include "common/types/call_signature.hpp"
#include "common/types/value.hpp"
#include "server/backend/acl/call_context.hpp"

namespace vozarerid::backend::rpc {

using kelm::objects::ObjectValue;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// One positional parameter (the signature and the binder are shared with the client and the
// legacy backends: common/types/call_signature.hpp).
using kelm::types::Param;

// Which access check the wrapper runs: the method's own name (true, the default), none (false:
// the method fetches its own entries), or another method's name.
class AclCheck {
 public:
  AclCheck(bool check = true) : check_(check) {}
  AclCheck(const char* method) : check_(true), method_(method) {}
  AclCheck(std::string method) : check_(true), method_(std::move(method)) {}

  bool enabled() const { return check_; }
  // The method name to check under, given the method's own name; none when disabled.
  std::optional<std::string_view> name_for(std::string_view own_name) const {
    if (!check_) return std::nullopt;
    return method_ ? std::string_view(*method_) : own_name;
  }

 private:
  bool check_;
  std::optional<std::string> method_;
};

struct BoundArgs {
  // One value per declared parameter, in declared order.
  std::vector<Value> params;
  List varargs;
  Map keywords;
  // The context of the call, set by the registry; it outlives the handler's run.
  const acl::CallContext* call_context = nullptr;

  // The caller's context, for access decisions and inner calls; std::logic_error when unset.
  const acl::CallContext& context() const {
    if (call_context == nullptr) throw std::logic_error("A method was called without a call context");
    return *call_context;
  }

  const Value& operator[](std::size_t index) const { return params[index]; }
  Value& operator[](std::size_t index) { return params[index]; }
};

using BlockingHandler = std::function<ObjectValue(BoundArgs&)>;
using AsyncHandler = std::function<boost::asio::awaitable<ObjectValue>(BoundArgs)>;
// Turns the result of the aliased method into the alias's result.
using ResultAdapter = std::function<ObjectValue(ObjectValue)>;

struct MethodSpec {
  std::string name;
  std::vector<Param> params = {};
  // Name of the variable positional parameter list; none when the method takes none.
  std::optional<std::string> varargs = std::nullopt;
  // Name of the keyword-map parameter; none when the method takes none.
  std::optional<std::string> keywords = std::nullopt;
  // The description; none gets the default text of the name's ending (default_docs.hpp).
  std::optional<std::string> doc = std::nullopt;

  AclCheck check_acl = true;
  // Whether a call changes anything: stored data, files, managed clients or the server itself.
  // Read-only callers are refused such methods. None: judged by the name (method_effect.hpp);
  // set it where the name misleads.
  std::optional<bool> changes_state = std::nullopt;
  bool deprecated = false;
  // The version in which the method goes away; a value makes the method deprecated.
  std::optional<std::string> drop_version = std::nullopt;
  std::optional<std::string> alternative_method = std::nullopt;
  // Name of a result cache (rpc_cache.hpp) read before and written after the call.
  std::optional<std::string> use_cache = std::nullopt;
  // Decides per call, after the access check, whether `use_cache` applies: false runs the method
  // without reading or storing the cache (answers that depend on who asks). Its errors end the
  // call. Null: the cache always applies.
  std::function<bool(const acl::CallContext&)> use_cache_if = nullptr;
  // Name of a result cache cleared before the call and again after it.
  std::optional<std::string> clear_cache = std::nullopt;
  // Callable by name but left out of the method interface (the bulk inserts of restore).
  bool internal = false;
  // A blocking handler that waits for nothing but the database: the JSON-RPC endpoint may run it
  // in a fiber on the event loop, where each database wait yields to the loop instead of holding
  // a pool thread. Anything else that blocks (Redis, files, other services, locks held across
  // waits) keeps a method off it; a result cache (`use_cache`, `clear_cache`) does too.
  bool fiber_safe = false;

  // Exactly one of the handlers, or `alias_of`.
  BlockingHandler handler = nullptr;
  AsyncHandler async_handler = nullptr;
  // Another method that this one calls through the registry with the same arguments (checked
  // again under its own name); `adapter`, when set, turns its result into this method's result.
  // Without params of its own the alias takes the signature of the aliased method.
  std::optional<std::string> alias_of = std::nullopt;
  ResultAdapter adapter = nullptr;

  bool is_deprecated() const { return deprecated || drop_version.has_value(); }
  bool is_async() const { return static_cast<bool>(async_handler); }
};

// The spec marked as deprecated, with the method to use instead. Inline: extension libraries
// use it without the daemon having to.
inline MethodSpec deprecated(MethodSpec spec, std::optional<std::string> alternative_method = std::nullopt) {
  spec.deprecated = true;
  if (alternative_method) spec.alternative_method = std::move(alternative_method);
  return spec;
}

}  // namespace vozarerid::backend::rpc
