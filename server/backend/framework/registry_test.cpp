/*
 * Exercises the method registry through its public interface with small lambda handlers. Most
 * tests build a `Fixture`, whose policy grants by default and logs the names it is asked for, so
 * they can tell which checks ran; two install a real access-control list instead. The tests that
 * await calls drive an `io_context` on the test thread beside a thread pool: the coroutine is
 * spawned first, `loop.run()` carries it to its end, and only then is its future read, since
 * nothing else would run the loop.
 */
#include "server/backend/framework/registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "common/exceptions/errors.hpp"

namespace vozarerid::backend::rpc {
namespace {

using acl::CallContext;
using kelm::exceptions::BackendPermissionDeniedError;

const CallContext kInternal = CallContext::internal();

// Builds a client caller whose name and host id are equal. The name is copied first because the id
// is moved into `host_id` afterwards.
CallContext host_caller(std::string id) {
  acl::Caller caller;
  caller.kind = acl::CallerKind::client;
  caller.name = id;
  caller.host_id = std::move(id);
  caller.client_host = true;
  return CallContext::of(std::move(caller));
}

// Grants every method except those named in `refused`, and records what it was asked.
class RecordingAccess : public acl::AccessPolicy {
 public:
  acl::AceList get_ace(const acl::CallContext&, std::string_view method) const override {
    // Recorded before the refusal, so a refused question shows up in `asked` too.
    asked.emplace_back(method);
    if (refused.contains(std::string(method))) {
      throw BackendPermissionDeniedError("No permission for method '" + std::string(method) + "'");
    }
    return {acl::rpcace_allow_all()};
  }
  void check_role(const acl::CallContext&, std::string_view) const override {}
  std::optional<std::string> get_client_id(const acl::CallContext&) const override { return std::nullopt; }

  // Mutable because the policy interface is const and the log is written from `get_ace`.
  mutable std::vector<std::string> asked;
  std::set<std::string> refused;
};

// The members are initialised in this order, so `access` exists when the registry takes it. Both
// share one policy object, which lets a test change `refused` after registering methods.
struct Fixture {
  std::shared_ptr<RecordingAccess> access = std::make_shared<RecordingAccess>();
  MethodRegistry registry{access};
};

TEST(MethodRegistryTest, ChecksAccessUnderTheChosenName) {
  Fixture f;
  int runs = 0;
  // Counts the runs of all three methods together, so a refused call can be seen as a count that
  // did not move.
  const auto counted = [&runs](BoundArgs&) -> ObjectValue { return Value(++runs); };
  f.registry.add({.name = "own", .handler = counted});
  f.registry.add({.name = "unchecked", .check_acl = false, .handler = counted});
  f.registry.add({.name = "borrowed", .check_acl = "host_getObjects", .handler = counted});
  f.registry.call(kInternal, "own");
  f.registry.call(kInternal, "unchecked");
  f.registry.call(kInternal, "borrowed");
  // Three calls leave two entries: "unchecked" asks nothing, and "borrowed" asks under the other
  // method's name instead of its own.
  EXPECT_EQ(f.access->asked, (std::vector<std::string>{"own", "host_getObjects"}));
  f.access->refused = {"host_getObjects"};
  EXPECT_THROW(f.registry.call(kInternal, "borrowed"), BackendPermissionDeniedError);
  // Still 3 after four calls, so the refused one ended before its handler ran.
  EXPECT_EQ(runs, 3);
  try {
    f.registry.call(kInternal, "missing");
    ADD_FAILURE();
  } catch (const kelm::exceptions::KelmBadRpcError& error) {
    EXPECT_EQ(error.message(), "Invalid method 'missing'");
  }
}

// An administrator with or without the read-only flag; as nothing else differs, a refusal can come
// only from that flag.
CallContext admin_caller(bool read_only) {
  acl::Caller caller;
  caller.name = "auditor";
  caller.is_admin = true;
  caller.is_read_only = read_only;
  return CallContext::of(std::move(caller));
}

// A read-only caller reads and is refused every change, also where the method checks no entries
// itself or is reached under another name; the same caller without the flag may do everything.
TEST(MethodRegistryTest, ReadOnlyCallersAreRefusedChanges) {
  Fixture f;
  const auto answer = [](BoundArgs&) -> ObjectValue { return Value(true); };
  f.registry.add({.name = "host_getObjects", .handler = answer});
  f.registry.add({.name = "getClientIds_list", .check_acl = false, .handler = answer});
  f.registry.add({.name = "host_createObjects", .handler = answer});
  f.registry.add({.name = "setProductActionRequest", .check_acl = false, .handler = answer});
  // This entry and the next state their effect outright, and `add` keeps a stated value instead of
  // judging the name.
  f.registry.add({.name = "licenseOnClient_getOrCreateObject", .changes_state = true, .handler = answer});
  f.registry.add({.name = "hostControl_reachable", .changes_state = false, .handler = answer});
  // The aliases state no effect and take their target's: "host_erase" becomes a change through
  // "host_createObjects", and "hosts_fetch" a read through "host_getObjects".
  f.registry.add({.name = "host_erase", .alias_of = "host_createObjects"});
  f.registry.add({.name = "hosts_fetch", .alias_of = "host_getObjects"});
  const struct {
    const char* method;
    bool refused;
  } cases[] = {{"host_getObjects", false},  {"getClientIds_list", false},
               {"hostControl_reachable", false}, {"hosts_fetch", false},
               {"host_createObjects", true}, {"setProductActionRequest", true},
               {"licenseOnClient_getOrCreateObject", true}, {"host_erase", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Run first without the flag, to show that the method itself works and that the refusal below
    // is due to the caller.
    EXPECT_NO_THROW(f.registry.call(admin_caller(false), c.method));
    if (!c.refused) {
      EXPECT_NO_THROW(f.registry.call(admin_caller(true), c.method));
      continue;
    }
    try {
      f.registry.call(admin_caller(true), c.method);
      ADD_FAILURE();
    } catch (const BackendPermissionDeniedError& error) {
      // The message carries the name that was called: "host_erase" is stopped at its own check,
      // before the call reaches "host_createObjects".
      EXPECT_EQ(error.message(), fmt::format("No permission for method '{}': read-only user 'auditor'", c.method));
    }
  }
}

TEST(MethodRegistryTest, BorrowedChecksFollowTheAccessControlList) {
  // The variable shares its name with the namespace `acl`. That works because name lookup in front
  // of `::` ignores variables.
  auto acl = std::make_shared<acl::AccessControlList>();
  // The list text below has a line for the first method only, so a check of the second under its
  // own name would not follow that line.
  const std::vector<std::string> methods = {"host_getObjects", "host_renameKelmClient"};
  acl->install(std::make_shared<const acl::AclMap>(
      acl::parse_acl_text("host_getObjects : kelm_client\n", "acl.conf", {}), methods));
  MethodRegistry registry(std::make_shared<acl::ProtectedAccess>(acl));
  registry.add({.name = "host_getObjects", .handler = [](BoundArgs&) -> ObjectValue { return Value(1); }});
  registry.add({.name = "host_renameKelmClient",
                .check_acl = "host_getObjects",
                .handler = [](BoundArgs&) -> ObjectValue { return Value(2); }});
  acl::Caller named_user;
  // The same name as the host caller but no host id, which gives the loop two callers that differ
  // in kind and not in name.
  named_user.name = "c1.local";
  for (const auto& session : {host_caller("c1.local"), CallContext::of(named_user)}) {
    // Finds out what the list decides for this caller on the method's own name. The test then
    // demands the same outcome from the borrowing method rather than fixing which caller is let
    // in.
    const bool own_refused = [&] {
      try {
        registry.call(session, "host_getObjects");
        return false;
      } catch (const BackendPermissionDeniedError&) {
        return true;
      }
    }();
    if (own_refused) {
      EXPECT_THROW(registry.call(session, "host_renameKelmClient"), BackendPermissionDeniedError);
    } else {
      // The value 2 belongs to the second handler: borrowing a check changes who may call, not
      // what runs.
      EXPECT_EQ(registry.call(session, "host_renameKelmClient").value(), Value(2));
    }
  }
}

TEST(MethodRegistryTest, AliasesCallTheirTargetThroughTheRegistry) {
  Fixture f;
  f.registry.add({.name = "host_getObjects",
                  .params = {{"attributes", nullptr}},
                  .keywords = "filter",
                  .handler = [](BoundArgs& args) -> ObjectValue {
                    // Returns what was bound, so the expected text shows where each argument
                    // landed.
                    return Value(List{args[0], Value(args.keywords)});
                  }});
  f.registry.add({.name = "host_getHashes",
                  .deprecated = true,
                  .alias_of = "host_getObjects",
                  .adapter = [](ObjectValue result) -> ObjectValue {
                    return Value(List{Value("adapted"), result.value()});
                  }});
  // The positional list binds to "attributes", and "id" matches no parameter and so lands in
  // "filter". The target returns [['id'], {'id': 'h1'}], which the adapter wraps with 'adapted'.
  const auto result = f.registry.call(kInternal, "host_getHashes", {Value(List{"id"})}, {{"id", "h1"}});
  EXPECT_EQ(kelm::types::repr(result.value()), "['adapted', [['id'], {'id': 'h1'}]]");
  // One call gives two checks, first for the alias and then for its target, because the alias goes
  // back through the registry.
  EXPECT_EQ(f.access->asked, (std::vector<std::string>{"host_getHashes", "host_getObjects"}));

  // A replacement of the target applies to the alias too.
  f.registry.add({.name = "host_getObjects", .keywords = "filter", .handler = [](BoundArgs&) -> ObjectValue {
                    return Value("replaced");
                  }});
  EXPECT_EQ(kelm::types::repr(f.registry.call(kInternal, "host_getHashes").value()), "['adapted', 'replaced']");
  // An alias must be registered after its target; a name not known yet is refused at once rather
  // than at the first call.
  EXPECT_THROW(f.registry.add({.name = "x_getHashes", .alias_of = "x_getObjects"}), std::logic_error);
  EXPECT_THROW(f.registry.add({.name = "no_handler"}), std::logic_error);
}

TEST(MethodRegistryTest, TheInterfaceListsExposedMethodsByName) {
  Fixture f;
  const auto none = [](BoundArgs&) -> ObjectValue { return {}; };
  f.registry.add({.name = "b_method", .handler = none});
  // Never marked `deprecated`, yet listed as such below: a `drop_version` is enough.
  f.registry.add({.name = "a_old", .drop_version = "4.4", .handler = none});
  f.registry.add({.name = "c_old", .deprecated = true, .alternative_method = "b_method", .handler = none});
  f.registry.add({.name = "host_bulkInsertObjects", .internal = true, .handler = none});
  f.registry.add({.name = "_private", .handler = none});
  const auto names_of = [](const InterfaceMap& interface) {
    std::string out;
    for (const auto& [name, entry] : interface) out += name + (entry.deprecated ? "(deprecated) " : " ");
    return out;
  };
  EXPECT_EQ(names_of(f.registry.describe_interface(true)), "a_old(deprecated) b_method c_old(deprecated) ");
  // Both old methods drop out, one through its flag and one through its drop version.
  EXPECT_EQ(names_of(f.registry.describe_interface(false)), "b_method ");
  EXPECT_EQ(interface_names(f.registry.describe_interface(true)),
            (std::vector<std::string>{"a_old", "b_method", "c_old"}));
  const auto list = interface_list(f.registry.describe_interface(true));
  ASSERT_EQ(list.size(), 3u);
  // Index 2 is "c_old", because the list follows the ascending order of the names.
  EXPECT_EQ(list[2].as_map().at("alternative_method"), Value("b_method"));
  // Internal methods stay callable by name.
  EXPECT_NO_THROW(f.registry.call(kInternal, "host_bulkInsertObjects"));
  // All five registrations count here, including the internal and the underscore method that the
  // interface hides.
  EXPECT_EQ(f.registry.names().size(), 5u);
}

TEST(MethodRegistryTest, EventHooksAcceptOnlyShutdown) {
  Fixture f;
  int calls = 0;
  f.registry.add_event_hook(backend_event("shutdown"), [&calls] { ++calls; });
  // The registry hands out its hooks without running them, so the test calls them itself.
  for (const auto& hook : f.registry.event_hooks(BackendEvent::shutdown)) hook();
  EXPECT_EQ(calls, 1);
  try {
    backend_event("startup");
    ADD_FAILURE();
  } catch (const kelm::exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "Invalid event: startup");
  }
}

boost::asio::awaitable<ObjectValue> async_echo(BoundArgs args) { co_return Value(List{args[0], Value("async")}); }

// Awaits the two calls one after the other, so the results have a fixed order. The registry is
// taken by reference and must outlive the coroutine.
boost::asio::awaitable<List> call_as(const MethodRegistry& registry, CallContext context) {
  // g++ 12 cannot keep an initializer list inside a co_await expression: arguments are made first.
  List echo_args{1};
  List out;
  out.push_back((co_await registry.async_call(context, "whoami")).value());
  out.push_back((co_await registry.async_call(context, "echo", std::move(echo_args))).value());
  co_return out;
}

// Reports which caller reached the handler; a context without a caller, such as the internal one,
// gives "nobody".
ObjectValue whoami(BoundArgs& args) {
  const acl::Caller* caller = args.context().caller();
  return Value(caller ? caller->name : "nobody");
}

TEST(MethodRegistryTest, BlockingMethodsRunOnThePoolWithTheCallersContext) {
  Fixture f;
  boost::asio::thread_pool pool(2);
  // "whoami" blocks and needs this pool when awaited, while "echo" has no caches and would manage
  // without it.
  f.registry.set_executor(pool.get_executor());
  f.registry.add({.name = "whoami", .handler = whoami});
  f.registry.add({.name = "echo", .params = {{"value"}}, .async_handler = async_echo});

  boost::asio::io_context loop;
  acl::Caller alice;
  alice.name = "alice";
  auto future = boost::asio::co_spawn(loop, call_as(f.registry, CallContext::of(alice)), boost::asio::use_future);
  // Returns once the coroutine has finished, work on the pool included, so `get()` has its result
  // ready.
  loop.run();
  EXPECT_EQ(kelm::types::repr(Value(future.get())), "['alice', [1, 'async']]");
  // An asynchronous method called from a blocking thread runs on a loop of that thread.
  EXPECT_EQ(kelm::types::repr(f.registry.call(kInternal, "echo", {}, {{"value", 2}}).value()), "[2, 'async']");
  // A direct `call` stays on this thread and uses the context it is given, so nothing of alice is
  // left over from the calls before.
  EXPECT_EQ(f.registry.call(kInternal, "whoami").value(), Value("nobody"));
  pool.join();
}

TEST(MethodRegistryTest, OnlyAsynchronousHandlersRunOnTheLoopAlsoBehindAliases) {
  Fixture f;
  f.registry.add({.name = "whoami", .handler = whoami});
  f.registry.add({.name = "echo", .params = {{"value"}}, .async_handler = async_echo});
  f.registry.add({.name = "whoami_alias", .alias_of = "whoami"});
  f.registry.add({.name = "echo_alias", .alias_of = "echo"});
  // Two hops from the handler, so following one alias would not be enough to find that it is
  // asynchronous.
  f.registry.add({.name = "echo_alias_alias", .alias_of = "echo_alias"});
  for (const auto& [name, on_loop] : {std::pair{"whoami", false}, std::pair{"echo", true}, std::pair{"whoami_alias", false},
                                      std::pair{"echo_alias", true}, std::pair{"echo_alias_alias", true},
                                      std::pair{"unknown", false}}) {
    // An unknown name gives false here without an error; only a call to it throws.
    EXPECT_EQ(f.registry.runs_on_loop(name), on_loop) << name;
  }
  // A blocking alias reached from the loop runs on the pool with the caller's context.
  boost::asio::thread_pool pool(1);
  f.registry.set_executor(pool.get_executor());
  boost::asio::io_context loop;
  acl::Caller bob;
  bob.name = "bob";
  auto future = boost::asio::co_spawn(loop, f.registry.async_call(CallContext::of(bob), "whoami_alias"), boost::asio::use_future);
  loop.run();
  EXPECT_EQ(future.get().value(), Value("bob"));
  pool.join();
}

TEST(MethodRegistryTest, OnlyMarkedBlockingHandlersWithoutCachesRunInFibers) {
  using Place = MethodRegistry::Place;
  Fixture f;
  f.registry.add({.name = "read", .fiber_safe = true, .handler = whoami});
  f.registry.add({.name = "plain", .handler = whoami});
  f.registry.add({.name = "cached_read", .use_cache = "c", .fiber_safe = true, .handler = whoami});
  f.registry.add({.name = "clearing_read", .clear_cache = "c", .fiber_safe = true, .handler = whoami});
  f.registry.add({.name = "read_alias", .alias_of = "read"});
  // The cache sits on the alias and not on "read". That alone moves it to the pool, while the
  // plain "read_alias" keeps `fiber`.
  f.registry.add({.name = "cached_alias", .use_cache = "c", .alias_of = "read"});
  // Marked `fiber_safe` as well, to show that the mark has no effect on an asynchronous handler:
  // the answer is still `loop`.
  f.registry.add({.name = "echo", .params = {{"value"}}, .fiber_safe = true, .async_handler = async_echo});
  for (const auto& [name, place] :
       {std::pair{"read", Place::fiber}, std::pair{"plain", Place::pool}, std::pair{"cached_read", Place::pool},
        std::pair{"clearing_read", Place::pool}, std::pair{"read_alias", Place::fiber},
        std::pair{"cached_alias", Place::pool}, std::pair{"echo", Place::loop}, std::pair{"unknown", Place::pool}}) {
    EXPECT_EQ(f.registry.place_of(name), place) << name;
  }
}

// Two calls in flight at once, for two callers: each gets the entries of its own caller, also in
// the inner call, and its timings land in its own context only.
TEST(MethodRegistryTest, ConcurrentCallsKeepTheirOwnContexts) {
  auto acl = std::make_shared<acl::AccessControlList>();
  const std::vector<std::string> methods = {"host_getObjects", "outer"};
  acl->install(std::make_shared<const acl::AclMap>(
      acl::parse_acl_text("host_getObjects : self\nouter : kelm_client\n", "acl.conf", {}), methods));
  MethodRegistry registry(std::make_shared<acl::ProtectedAccess>(acl));
  // Two threads are required: with one, the first "outer" would spin for the second, which could
  // never start.
  boost::asio::thread_pool pool(2);
  registry.set_executor(pool.get_executor());
  // Both calls wait for each other inside their handlers, so they overlap on the two threads.
  std::atomic<int> inside{0};
  registry.add({.name = "host_getObjects", .check_acl = false, .handler = [&registry](BoundArgs& args) -> ObjectValue {
                  // The handler asks for its entries itself, which is why its entry check is off.
                  // Under the `self` rule the first entry carries the id of the calling host.
                  const acl::AceList entries = registry.access().get_ace(args.context(), "host_getObjects");
                  return Value(entries.at(0).id.value_or(""));
                }});
  registry.add({.name = "outer", .handler = [&registry, &inside](BoundArgs& args) -> ObjectValue {
                  // The timing is named after the caller, so one that landed in the wrong context
                  // would show up under the other host's name.
                  const acl::TimingScope timing(acl::thread_call_timings(), "outer_" + args.context().caller()->name);
                  ++inside;
                  while (inside.load() < 2) std::this_thread::yield();
                  // Passes on its own context, so the inner method sees the same host as the outer
                  // one.
                  return registry.call(args.context(), "host_getObjects");
                }});

  const auto first = host_caller("c1.local");
  const auto second = host_caller("c2.local");
  boost::asio::io_context loop;
  // The coroutines reach `registry` through this lambda object, so it needs a name and a lifetime
  // beyond `loop.run()`.
  auto run = [&registry](CallContext context) -> boost::asio::awaitable<ObjectValue> {
    co_return co_await registry.async_call(std::move(context), "outer");
  };
  auto a = boost::asio::co_spawn(loop, run(first), boost::asio::use_future);
  // Both are spawned before the loop starts; waiting for the first here would leave its handler
  // without a partner.
  auto b = boost::asio::co_spawn(loop, run(second), boost::asio::use_future);
  loop.run();
  EXPECT_EQ(a.get().value(), Value("c1.local"));
  EXPECT_EQ(b.get().value(), Value("c2.local"));
  // The calls worked on copies of `first` and `second`, yet the timings appear here, because
  // copies of a context share them.
  EXPECT_EQ(first.timings()->count("outer_c1.local"), 1u);
  EXPECT_EQ(first.timings()->count("outer_c2.local"), 0u);
  EXPECT_EQ(second.timings()->count("outer_c2.local"), 1u);
  EXPECT_EQ(second.timings()->count("outer_c1.local"), 0u);
  // Outside a call no timings are bound to the thread.
  EXPECT_EQ(acl::thread_call_timings(), nullptr);
  // The same method for a caller without a session is refused before it runs.
  EXPECT_THROW(registry.call(CallContext::no_session(), "outer"), BackendPermissionDeniedError);
  pool.join();
}

}  // namespace
}  // namespace vozarerid::backend::rpc
