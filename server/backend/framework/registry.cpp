/*
 * Keeps RPC methods by name and carries a call from lookup through the access check and the caches
 * to its handler. A blocking call passes through `call`, `invoke` and `run_method`; an awaited one
 * passes through `async_call_named`, which sends `invoke` to the pool as one job or follows the
 * same steps in `invoke_on_loop`, so a change to the wrapper belongs in both. An alias enters
 * again under its target's name, which brings in the target's own check and caches. Calls read the
 * method map and the pool without a lock, so registration and `set_executor` must come before
 * them.
 */
#include "server/backend/framework/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/async/run_blocking.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "server/backend/framework/binder.hpp"
#include "server/backend/framework/method_effect.hpp"

namespace vozarerid::backend::rpc {

namespace {

kelm::logging::KELMLogger& registry_logger() { return kelm::logging::get_logger("vozarerid.backend.rpc"); }

// Runs a coroutine to its end on a loop of this thread.
ObjectValue run_on_private_loop(boost::asio::awaitable<ObjectValue> operation) {
  boost::asio::io_context loop;
  std::optional<ObjectValue> result;
  std::exception_ptr failure;
  // The handler may capture locals by reference because `loop.run()` below keeps this frame alive
  // until the coroutine has finished. `value` means something only when `error` is null, hence the
  // optional.
  boost::asio::co_spawn(loop, std::move(operation), [&](std::exception_ptr error, ObjectValue value) {
    failure = error;
    if (!error) result.emplace(std::move(value));
  });
  loop.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// A method without `use_cache_if` uses its cache for every caller; the condition is not even asked
// when no cache is named. Both wrappers evaluate this once per call, so load and store follow the
// same decision.
bool uses_result_cache(const MethodSpec& spec, const acl::CallContext& context) {
  return spec.use_cache && (!spec.use_cache_if || spec.use_cache_if(context));
}

}  // namespace

BackendEvent backend_event(std::string_view event) {
  // The match is exact and case-sensitive: "Shutdown" is refused like any unknown name.
  if (event == "shutdown") return BackendEvent::shutdown;
  throw kelm::exceptions::ValueError(fmt::format("Invalid event: {}", event));
}

MethodRegistry::MethodRegistry(std::shared_ptr<const acl::AccessPolicy> access, std::shared_ptr<RpcCache> cache)
    : access_(std::move(access)), cache_(std::move(cache)) {
  // `check_call` and `access()` dereference the policy without a test of their own, so a null one
  // must not get past construction.
  if (!access_) throw std::logic_error("A method registry needs an access policy");
  // An explicit null replaces the header's default argument, so it has to be caught here for
  // `cache_` to be non-null later.
  if (!cache_) cache_ = std::make_shared<RpcCache>();
}

bool MethodRegistry::add(MethodSpec spec) {
  // Counts the ways the spec can run: a handler together with an alias gives 2, a bare name gives
  // 0, and both are refused.
  const int kinds = (spec.handler ? 1 : 0) + (spec.async_handler ? 1 : 0) + (spec.alias_of ? 1 : 0);
  if (kinds != 1) throw std::logic_error("Method " + spec.name + " needs exactly one of handler, async handler, alias");
  // An alias that declares no parameters takes over its target's signature as it is now; replacing
  // the target later does not update the copy. Calls are unaffected, because `run_method` hands an
  // alias's arguments on unbound and the target binds them.
  if (spec.alias_of && spec.params.empty() && !spec.varargs && !spec.keywords) {
    const MethodSpec* target = find(*spec.alias_of);
    if (target == nullptr) throw std::logic_error("Method " + spec.name + " is an alias of unknown " + *spec.alias_of);
    spec.params = target->params;
    spec.varargs = target->varargs;
    spec.keywords = target->keywords;
  }
  // An alias does what the method it calls does, whatever its own name says.
  if (spec.alias_of && !spec.changes_state) {
    if (const MethodSpec* target = find(*spec.alias_of)) spec.changes_state = changes_state(*target);
  }
  // Judged once here, so that a call's read-only check reads a flag instead of the name.
  if (!spec.changes_state) spec.changes_state = name_changes_state(spec.name);
  check_signature(spec);
  // The key needs its own copy, since the spec, name included, is moved away in the next
  // statement.
  auto name = spec.name;
  // Replacing a name drops the registry's hold on the old spec, so a pointer that `find` returned
  // earlier for that name may dangle afterwards.
  auto [it, inserted] = methods_.insert_or_assign(std::move(name), std::make_shared<const MethodSpec>(std::move(spec)));
  return !inserted;
}

const MethodSpec* MethodRegistry::find(std::string_view name) const {
  const auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : it->second.get();
}

std::vector<std::string> MethodRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(methods_.size());
  for (const auto& [name, spec] : methods_) out.push_back(name);
  // The hash map has no useful order, so the promised ascending order comes from this sort.
  std::sort(out.begin(), out.end());
  return out;
}

void MethodRegistry::add_event_hook(BackendEvent event, std::function<void()> hook) {
  switch (event) {
    case BackendEvent::shutdown:
      // Hooks are kept in the order they were added; the registry only stores them, and whoever
      // fetches them with `event_hooks` runs them.
      shutdown_hooks_.push_back(std::move(hook));
      return;
  }
}

const std::vector<std::function<void()>>& MethodRegistry::event_hooks(BackendEvent event) const {
  switch (event) {
    case BackendEvent::shutdown:
      break;
  }
  return shutdown_hooks_;
}

const MethodSpec& MethodRegistry::lookup(std::string_view name) const {
  const MethodSpec* spec = find(name);
  if (spec == nullptr) throw kelm::exceptions::KelmBadRpcError(fmt::format("Invalid method '{}'", name));
  return *spec;
}

MethodRegistry::Place MethodRegistry::place_of(std::string_view name) const {
  const MethodSpec* spec = find(name);
  return spec == nullptr ? Place::pool : place_of(*spec);
}

MethodRegistry::Place MethodRegistry::place_of(const MethodSpec& spec) const {
  const MethodSpec* target = &spec;
  // The caches live in Redis, whose client blocks: a cache anywhere on the way keeps the pool.
  bool cached = false;
  // `add` refuses aliases of unknown methods, but a chain may still end in a replaced name.
  for (int depth = 0; target != nullptr; ++depth) {
    // Collected over the whole chain: an alias with `use_cache` in front of a `fiber_safe` handler
    // makes the answer `pool`, although the handler alone would give `fiber`.
    cached = cached || target->use_cache || target->clear_cache;
    // The depth limit also ends a chain that leads back to itself. After 16 hops `target` is still
    // an alias, and the check after the loop turns that into `pool`.
    if (!target->alias_of || depth >= 16) break;
    target = find(*target->alias_of);
  }
  if (target == nullptr || target->alias_of) return Place::pool;
  // An asynchronous handler stays on the loop even when `cached` is true, because `invoke_on_loop`
  // sends its cache operations to the pool one by one.
  if (!target->handler && target->async_handler) return Place::loop;
  return target->handler && target->fiber_safe && !cached ? Place::fiber : Place::pool;
}

ObjectValue MethodRegistry::call(const acl::CallContext& context, std::string_view name, List args, Map kwargs) const {
  return invoke(context, lookup(name), std::move(args), std::move(kwargs));
}

void MethodRegistry::clear_after_call(const MethodSpec& spec, bool failed) const {
  // After a successful call an exception from the clear goes on to the caller, while after a
  // failed call it must not hide the method's own error.
  if (!spec.clear_cache) return;
  if (!failed) {
    cache_->clear(*spec.clear_cache);
    return;
  }
  // The method's own error is the one the caller needs; a failing clear is only logged then.
  try {
    cache_->clear(*spec.clear_cache);
  } catch (const std::exception& error) {
    registry_logger().error("Failed to clear RPC cache '{}' after {} failed: {}", *spec.clear_cache, spec.name,
                            error.what());
  }
}

void MethodRegistry::check_call(const acl::CallContext& context, const MethodSpec& spec) const {
  // Also for methods without an entry check of their own: those only pick their entries later.
  acl::check_read_only(context, spec.name, changes_state(spec));
  // `name_for` yields the name to check under: the method's own, a borrowed one, or none when the
  // check is switched off. With none, the policy is not asked at all.
  if (const auto check = spec.check_acl.name_for(spec.name)) access_->check_access(context, *check);
}

ObjectValue MethodRegistry::run_method(const acl::CallContext& context, const MethodSpec& spec, List args,
                                       Map kwargs) const {
  if (spec.alias_of) {
    // Going through `call` looks the target up at this moment and runs its full wrapper, so a
    // replaced target takes effect and is checked under its own name as well.
    ObjectValue result = call(context, *spec.alias_of, std::move(args), std::move(kwargs));
    if (spec.adapter) return spec.adapter(std::move(result));
    return result;
  }
  BoundArgs bound = bind_arguments(spec, std::move(args), std::move(kwargs));
  // Only a pointer is stored. It stays valid for an asynchronous handler too, because the private
  // loop blocks here until that handler has ended.
  bound.call_context = &context;
  if (spec.handler) return spec.handler(bound);
  return run_on_private_loop(spec.async_handler(std::move(bound)));
}

ObjectValue MethodRegistry::invoke(const acl::CallContext& context, const MethodSpec& spec, List args,
                                   Map kwargs) const {
  check_call(context, spec);
  // The database sessions opened on this thread during the method measure into this call.
  const acl::ThreadCallTimings bound_timings(context);
  if (spec.clear_cache) cache_->clear(*spec.clear_cache);
  const bool use_cache = uses_result_cache(spec, context);
  std::optional<std::pair<List, Map>> cache_args;
  if (use_cache) {
    Value cached = cache_->load(*spec.use_cache, args, kwargs);
    // Null stands for a miss, so a method whose answer is null runs again on each call.
    if (!cached.is_null()) return ObjectValue(std::move(cached));
    // `run_method` consumes the arguments, but the store needs the same ones as its key; the copy
    // is made only when a cache is in use.
    cache_args.emplace(args, kwargs);
  }
  ObjectValue result;
  try {
    result = run_method(context, spec, std::move(args), std::move(kwargs));
  } catch (...) {
    // A method that throws may have changed data before it failed, so its cache is cleared on this
    // path too.
    clear_after_call(spec, true);
    throw;
  }
  if (use_cache) cache_->store(*spec.use_cache, result, cache_args->first, cache_args->second);
  clear_after_call(spec, false);
  return result;
}

boost::asio::awaitable<ObjectValue> MethodRegistry::async_call(acl::CallContext context, std::string_view name,
                                                               List args, Map kwargs) const {
  // Not a coroutine itself: the name is copied into the coroutine's frame before the caller's
  // text may go away.
  return async_call_named(std::move(context), std::string(name), std::move(args), std::move(kwargs));
}

boost::asio::awaitable<ObjectValue> MethodRegistry::async_call_named(acl::CallContext context, std::string name,
                                                                     List args, Map kwargs) const {
  // The lookup runs inside the coroutine, so an unknown name fails when the result is awaited, not
  // when `async_call` is called.
  const MethodSpec& spec = lookup(name);
  // A blocking method, also behind an alias, takes one trip to the pool with its cache operations,
  // not one per step.
  if (runs_on_loop(spec)) co_return co_await invoke_on_loop(context, spec, std::move(args), std::move(kwargs));
  if (!pool_) throw std::logic_error("The method registry has no executor pool for " + name);
  // The job refers to `context` and the registry's spec without copying them. This frame stays
  // suspended until the pool has finished, which keeps `context` and `name` alive.
  auto job = [this, &spec, &context, call_args = std::move(args), call_kwargs = std::move(kwargs)]() mutable {
    return invoke(context, spec, std::move(call_args), std::move(call_kwargs));
  };
  co_return co_await kelm::async::run_blocking(*pool_, std::move(job));
}

boost::asio::awaitable<ObjectValue> MethodRegistry::invoke_on_loop(const acl::CallContext& context,
                                                                   const MethodSpec& spec, List args,
                                                                   Map kwargs) const {
  check_call(context, spec);
  const bool uses_cache = spec.use_cache || spec.clear_cache;
  // Refused before the method has done anything. `use_cache` alone is enough to need the pool,
  // even if `use_cache_if` would decline this caller.
  if (uses_cache && !pool_) throw std::logic_error("The method registry has no executor pool for " + spec.name);
  if (spec.clear_cache) {
    auto clear = [this, &spec] { cache_->clear(*spec.clear_cache); };
    co_await kelm::async::run_blocking(*pool_, std::move(clear));
  }
  const bool use_cache = uses_result_cache(spec, context);
  std::optional<std::pair<List, Map>> cache_args;
  if (use_cache) {
    // The arguments are lent by reference: the coroutine does not continue, and so does not move
    // them, until the load is done.
    auto load = [this, &spec, &args, &kwargs] { return cache_->load(*spec.use_cache, args, kwargs); };
    Value cached = co_await kelm::async::run_blocking(*pool_, std::move(load));
    if (!cached.is_null()) co_return ObjectValue(std::move(cached));
    cache_args.emplace(args, kwargs);
  }
  ObjectValue result;
  std::exception_ptr failure;
  try {
    if (spec.alias_of) {
      // The alias's target is looked up afresh and gets its own copy of the context, while this
      // frame waits with the alias's caches and adapter.
      result = co_await async_call(context, *spec.alias_of, std::move(args), std::move(kwargs));
      if (spec.adapter) result = spec.adapter(std::move(result));
    } else {
      BoundArgs bound = bind_arguments(spec, std::move(args), std::move(kwargs));
      bound.call_context = &context;
      result = co_await spec.async_handler(std::move(bound));
    }
  } catch (...) {
    // C++ does not allow `co_await` inside a catch handler, so the exception is kept and the clear
    // on the pool follows outside it.
    failure = std::current_exception();
  }
  if (failure) {
    if (spec.clear_cache) {
      auto clear = [this, &spec] { clear_after_call(spec, true); };
      co_await kelm::async::run_blocking(*pool_, std::move(clear));
    }
    std::rethrow_exception(failure);
  }
  // The store comes before the final clear, as in `invoke`. In the other order a method naming one
  // cache for both would leave its own result behind.
  if (use_cache) {
    auto store = [this, &spec, &result, &cache_args] {
      cache_->store(*spec.use_cache, result, cache_args->first, cache_args->second);
    };
    co_await kelm::async::run_blocking(*pool_, std::move(store));
  }
  if (spec.clear_cache) {
    auto clear = [this, &spec] { clear_after_call(spec, false); };
    co_await kelm::async::run_blocking(*pool_, std::move(clear));
  }
  co_return result;
}

InterfaceMap MethodRegistry::describe_interface(bool provide_deprecated) const {
  InterfaceMap interface;
  for (const auto& [name, spec] : methods_) {
    if (spec->internal || name.starts_with('_')) continue;
    // `is_deprecated()` covers more than the `deprecated` flag: a method with just a
    // `drop_version` is left out here too.
    if (spec->is_deprecated() && !provide_deprecated) continue;
    interface.insert_or_assign(name, get_method_interface(*spec));
  }
  return interface;
}

List interface_list(const InterfaceMap& interface) {
  List list;
  list.reserve(interface.size());
  for (const auto& [name, entry] : interface) list.emplace_back(entry.as_dict());
  return list;
}

std::vector<std::string> interface_names(const InterfaceMap& interface) {
  std::vector<std::string> names;
  names.reserve(interface.size());
  for (const auto& [name, entry] : interface) names.push_back(name);
  return names;
}

}  // namespace vozarerid::backend::rpc
