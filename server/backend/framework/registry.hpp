#pragma once
// The method registry of a backend object: the one list of its JSON-RPC methods. Each method is
// a `MethodSpec` (method_spec.hpp); its interface entry, the JSON-RPC endpoint's lookup and the
// depot forwarders are derived from it.
//
// Every call, whoever makes it (JSON-RPC, message bus, in-process, another method), runs the same
// wrapper in this order: access check (a read-only caller is refused every method that changes
// state, method_effect.hpp; then the policy's decision for the check name; a refusal ends the
// call), clear the `clear_cache` cache, load from the `use_cache` cache when `use_cache_if`
// allows it (a non-null result is returned at once), bind and call the method, store the result
// in that cache under the same condition, and
// clear the `clear_cache` cache once more (also when the method failed), so that an answer
// computed by a concurrent reader from the data before the write does not outlive it.
//
// Every call names its call context (acl/call_context.hpp): the access check decides for its
// caller, the handler gets it in its `BoundArgs`, and the database session of a blocking method
// adds its timings to it. Methods call each other through the registry by name with the context
// they were given, so inner calls are checked again for the same caller and replaced methods
// (extensions) apply to them.
//
// Registration (`add`, `add_event_hook`) happens while the backend object is built, before the
// registry is shared; afterwards every const member and the calls may be used from any thread.
// `call` blocks: use it on the executor pool or a command-line thread, never on an event-loop
// thread (use `async_call` there).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/backend/acl/access_control.hpp"
#include "server/backend/framework/method_interface.hpp"
#include "server/backend/framework/method_spec.hpp"
#include "server/backend/framework/rpc_cache.hpp"

namespace vozarerid::backend::rpc {

// Method name to interface entry, in ascending order of name.
using InterfaceMap = std::map<std::string, MethodInterface, std::less<>>;

// The events whose hooks a backend runs; only "shutdown".
enum class BackendEvent { shutdown };
// ValueError "Invalid event: <event>" for any other name.
BackendEvent backend_event(std::string_view event);

class MethodRegistry {
 public:
  explicit MethodRegistry(std::shared_ptr<const acl::AccessPolicy> access,
                          std::shared_ptr<RpcCache> cache = std::make_shared<RpcCache>());
  MethodRegistry(const MethodRegistry&) = delete;
  MethodRegistry& operator=(const MethodRegistry&) = delete;

  // Registers a method; a method of the same name is replaced (returns true then). Throws
  // std::logic_error for a spec without exactly one of handler, async handler and alias, for an
  // alias of an unknown method, and for a signature the binder refuses (binder.hpp).
  bool add(MethodSpec spec);
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // The spec of a method; null when none has that name.
  const MethodSpec* find(std::string_view name) const;
  // Every registered name, internal ones included, in ascending order.
  std::vector<std::string> names() const;

  void add_event_hook(BackendEvent event, std::function<void()> hook);
  const std::vector<std::function<void()>>& event_hooks(BackendEvent event) const;

  // The pool on which `async_call` runs blocking methods (option executor-workers threads).
  void set_executor(boost::asio::any_io_executor pool) { pool_ = std::move(pool); }
  // That pool; none until set (a backend outside a worker).
  const std::optional<boost::asio::any_io_executor>& executor() const { return pool_; }

  // Runs the method through the wrapper on this thread (an asynchronous method on a private loop
  // of this thread). KelmBadRpcError "Invalid method '<name>'" for a name that is not registered.
  ObjectValue call(const acl::CallContext& context, std::string_view name, List args = {}, Map kwargs = {}) const;
  // Runs a blocking method (an alias of one included) through the wrapper in one task on the
  // executor pool and an asynchronous one on the awaiting loop, its cache operations on the pool.
  boost::asio::awaitable<ObjectValue> async_call(acl::CallContext context, std::string_view name, List args = {},
                                                 Map kwargs = {}) const;

  // Where a caller on an event loop runs the method: `loop` for an asynchronous handler, directly
  // or behind aliases (`async_call` runs it on the awaiting loop); `fiber` for a blocking handler
  // marked `fiber_safe`, with no result cache on it or on the aliases before it (the caller may
  // `call` it inside a fiber on the loop, common/async/fiber.hpp); `pool` for every other method
  // and an unknown name. A caller already on the pool may `call` any non-`loop` method there.
  enum class Place { pool, fiber, loop };
  Place place_of(std::string_view name) const;
  bool runs_on_loop(std::string_view name) const { return place_of(name) == Place::loop; }

  // The interface entries of the exposed methods: internal methods and names beginning with "_"
  // are left out, deprecated ones too unless `provide_deprecated` (option
  // provide-deprecated-methods).
  InterfaceMap describe_interface(bool provide_deprecated) const;

  const acl::AccessPolicy& access() const { return *access_; }
  RpcCache& cache() const { return *cache_; }

 private:
  const MethodSpec& lookup(std::string_view name) const;
  // The access check of a call: a read-only caller's refusal of methods that change state
  // (method_effect.hpp), then the policy's decision for the check name.
  void check_call(const acl::CallContext& context, const MethodSpec& spec) const;
  Place place_of(const MethodSpec& spec) const;
  bool runs_on_loop(const MethodSpec& spec) const { return place_of(spec) == Place::loop; }
  boost::asio::awaitable<ObjectValue> async_call_named(acl::CallContext context, std::string name, List args,
                                                       Map kwargs) const;
  ObjectValue invoke(const acl::CallContext& context, const MethodSpec& spec, List args, Map kwargs) const;
  ObjectValue run_method(const acl::CallContext& context, const MethodSpec& spec, List args, Map kwargs) const;
  boost::asio::awaitable<ObjectValue> invoke_on_loop(const acl::CallContext& context, const MethodSpec& spec,
                                                     List args, Map kwargs) const;
  void clear_after_call(const MethodSpec& spec, bool failed) const;

  std::shared_ptr<const acl::AccessPolicy> access_;
  std::shared_ptr<RpcCache> cache_;
  std::unordered_map<std::string, std::shared_ptr<const MethodSpec>, acl::NameHash, std::equal_to<>> methods_;
  std::vector<std::function<void()>> shutdown_hooks_;
  std::optional<boost::asio::any_io_executor> pool_;
};

// The `as_dict` maps of the entries, in ascending order of name: the result of
// `backend_getInterface`.
List interface_list(const InterfaceMap& interface);
// The method names of the entries, in ascending order: what the access-control list is built for.
std::vector<std::string> interface_names(const InterfaceMap& interface);

}  // namespace vozarerid::backend::rpc
