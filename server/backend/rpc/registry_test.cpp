/*
 * Exercises the method registry through small handlers: access checks, aliases, the published
 * interface, event hooks, and blocking and asynchronous calls. Most tests build a Fixture, whose
 * access policy records the names it is asked about, so a test can compare the checks made with
 * the calls made. The access control list test uses real list rules and sessions instead.
 */
#include "server/backend/rpc/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "common/exceptions/errors.hpp"
#include "server/application/request_context.hpp"

namespace vozarerid::backend::rpc {
namespace {

using kelm::exceptions::BackendPermissionDeniedError;

// Grants every method except those named in `refused`, and records what it was asked.
class RecordingAccess : public acl::AccessPolicy {
 public:
  acl::AceList get_ace(std::string_view method) const override {
    // Recorded before the refusal, so a refused check leaves its name in the list too.
    asked.emplace_back(method);
    if (refused.contains(std::string(method))) {
      throw BackendPermissionDeniedError("No permission for method '" + std::string(method) + "'");
    }
    return {acl::rpcace_allow_all()};
  }
  void check_role(std::string_view) const override {}
  std::optional<std::string> get_client_id() const override { return std::nullopt; }

  // Mutable because get_ace is const but still has to record.
  mutable std::vector<std::string> asked;
  std::set<std::string> refused;
};

// The access member must stay declared before the registry, which is initialised from it. Sharing
// the pointer lets a test read the recorded names and change the refusals after the registry is
// built.
struct Fixture {
  std::shared_ptr<RecordingAccess> access = std::make_shared<RecordingAccess>();
  MethodRegistry registry{access};
};

TEST(MethodRegistryTest, ChecksAccessUnderTheChosenName) {
  Fixture f;
  int runs = 0;
  // Each run raises the shared counter, which shows whether a handler was reached at all.
  const auto counted = [&runs](BoundArgs&) -> ObjectValue { return Value(++runs); };
  f.registry.add({.name = "own", .handler = counted});
  f.registry.add({.name = "unchecked", .check_acl = false, .handler = counted});
  f.registry.add({.name = "borrowed", .check_acl = "host_getObjects", .handler = counted});
  f.registry.call("own");
  f.registry.call("unchecked");
  f.registry.call("borrowed");
  // Three calls leave two names: the unchecked method asks nothing, and the borrowed one asks
  // under the other name, not its own.
  EXPECT_EQ(f.access->asked, (std::vector<std::string>{"own", "host_getObjects"}));
  f.access->refused = {"host_getObjects"};
  EXPECT_THROW(f.registry.call("borrowed"), BackendPermissionDeniedError);
  // Still 3 after four calls, because the refusal came before the handler ran.
  EXPECT_EQ(runs, 3);
  try {
    f.registry.call("missing");
    // Reached only if the call did not throw, which would otherwise pass unnoticed.
    ADD_FAILURE();
  } catch (const kelm::exceptions::KelmBadRpcError& error) {
    EXPECT_EQ(error.message(), "Invalid method 'missing'");
  }
}

// A method that borrows the check of another must be granted or refused exactly as that other
// method is, for a client session and for a user session alike.
TEST(MethodRegistryTest, BorrowedChecksFollowTheAccessControlList) {
  auto acl = std::make_shared<acl::AccessControlList>();
  const std::vector<std::string> methods = {"host_getObjects", "host_renameKelmClient"};
  // The rule text names only host_getObjects; the renaming method has no line of its own.
  acl->install(std::make_shared<const acl::AclMap>(
      acl::parse_acl_text("host_getObjects : kelm_client\n", "acl.conf", {}), methods));
  MethodRegistry registry(std::make_shared<acl::ProtectedAccess>(acl));
  registry.add({.name = "host_getObjects", .handler = [](BoundArgs&) -> ObjectValue { return Value(1); }});
  registry.add({.name = "host_renameKelmClient",
                .check_acl = "host_getObjects",
                .handler = [](BoundArgs&) -> ObjectValue { return Value(2); }});
  auto client = std::make_shared<session::KELMSession>();
  client->set_authenticated(true);
  client->set_username("c1.local");
  client->set_host_id("c1.local");
  client->set_host_type(std::string(session::kClientType));
  // A copy of the client session without host id and type, so the two sessions differ only in
  // being tied to a host.
  auto user = std::make_shared<session::KELMSession>(*client);
  user->set_host_id(std::nullopt);
  user->set_host_type(std::nullopt);
  for (const auto& session : {client, user}) {
    // The session is current for this pass of the loop only; the scope ends before the next
    // session is set.
    auto scope = application::contextvar_client_session.scoped(session);
    // What host_getObjects does under this session sets the expectation for the borrowing method
    // below.
    const bool own_refused = [&] {
      try {
        registry.call("host_getObjects");
        return false;
      } catch (const BackendPermissionDeniedError&) {
        return true;
      }
    }();
    if (own_refused) {
      EXPECT_THROW(registry.call("host_renameKelmClient"), BackendPermissionDeniedError);
    } else {
      EXPECT_EQ(registry.call("host_renameKelmClient").value(), Value(2));
    }
  }
}

TEST(MethodRegistryTest, AliasesCallTheirTargetThroughTheRegistry) {
  Fixture f;
  f.registry.add({.name = "host_getObjects",
                  .params = {{"attributes", nullptr}},
                  .keywords = "filter",
                  .handler = [](BoundArgs& args) -> ObjectValue {
                    return Value(List{args[0], Value(args.keywords)});
                  }});
  // The alias has no handler: its arguments go on to the target, and the adapter reshapes what the
  // target returns.
  f.registry.add({.name = "host_getHashes",
                  .deprecated = true,
                  .alias_of = "host_getObjects",
                  .adapter = [](ObjectValue result) -> ObjectValue {
                    return Value(List{Value("adapted"), result.value()});
                  }});
  const auto result = f.registry.call("host_getHashes", {List{"id"}}, {{"id", "h1"}});
  // The target returns [['id'], {'id': 'h1'}] from the positional list and the keyword, then the
  // adapter puts 'adapted' in front.
  EXPECT_EQ(kelm::types::repr(result.value()), "['adapted', [['id'], {'id': 'h1'}]]");
  // Both names are checked, the alias first, so a caller needs access to the two of them.
  EXPECT_EQ(f.access->asked, (std::vector<std::string>{"host_getHashes", "host_getObjects"}));

  // A replacement of the target applies to the alias too.
  f.registry.add({.name = "host_getObjects", .keywords = "filter", .handler = [](BoundArgs&) -> ObjectValue {
                    return Value("replaced");
                  }});
  // Adding a name again replaces its method, and the alias finds the new one because the target is
  // looked up by name when called.
  EXPECT_EQ(kelm::types::repr(f.registry.call("host_getHashes").value()), "['adapted', 'replaced']");
  // Its target was never registered here.
  EXPECT_THROW(f.registry.add({.name = "x_getHashes", .alias_of = "x_getObjects"}), std::logic_error);
  // Nothing to run: neither a handler, an asynchronous handler nor an alias target.
  EXPECT_THROW(f.registry.add({.name = "no_handler"}), std::logic_error);
}

TEST(MethodRegistryTest, TheInterfaceListsExposedMethodsByName) {
  Fixture f;
  const auto none = [](BoundArgs&) -> ObjectValue { return {}; };
  f.registry.add({.name = "b_method", .handler = none});
  // Not flagged as deprecated, yet the drop version alone makes the interface list it as such.
  f.registry.add({.name = "a_old", .drop_version = "4.4", .handler = none});
  f.registry.add({.name = "c_old", .deprecated = true, .alternative_method = "b_method", .handler = none});
  f.registry.add({.name = "host_bulkInsertObjects", .internal = true, .handler = none});
  f.registry.add({.name = "_private", .handler = none});
  const auto names_of = [](const InterfaceMap& interface) {
    std::string out;
    // Each name ends in a space, hence the trailing space in the expected texts.
    for (const auto& [name, entry] : interface) out += name + (entry.deprecated ? "(deprecated) " : " ");
    return out;
  };
  // Added as b, a, c but listed by name; the internal method and the one with a leading underscore
  // are left out. Passing false also drops the deprecated ones.
  EXPECT_EQ(names_of(f.registry.describe_interface(true)), "a_old(deprecated) b_method c_old(deprecated) ");
  EXPECT_EQ(names_of(f.registry.describe_interface(false)), "b_method ");
  EXPECT_EQ(interface_names(f.registry.describe_interface(true)),
            (std::vector<std::string>{"a_old", "b_method", "c_old"}));
  const auto list = interface_list(f.registry.describe_interface(true));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].as_map().at("alternative_method"), Value("b_method"));
  // Internal methods stay callable by name.
  EXPECT_NO_THROW(f.registry.call("host_bulkInsertObjects"));
  // All five count here, including the two hidden from the interface.
  EXPECT_EQ(f.registry.names().size(), 5u);
}

TEST(MethodRegistryTest, EventHooksAcceptOnlyShutdown) {
  Fixture f;
  int calls = 0;
  f.registry.add_event_hook(backend_event("shutdown"), [&calls] { ++calls; });
  // The registry only hands out the hooks; running them is up to its caller.
  for (const auto& hook : f.registry.event_hooks(BackendEvent::shutdown)) hook();
  EXPECT_EQ(calls, 1);
  try {
    backend_event("startup");
    ADD_FAILURE();
  } catch (const kelm::exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "Invalid event: startup");
  }
}

// Takes its arguments by value, so they live in the coroutine's own frame while it is suspended.
boost::asio::awaitable<ObjectValue> async_echo(BoundArgs args) { co_return Value(List{args[0], Value("async")}); }

// The registry is held by reference and must outlive the coroutine; the test ensures this by
// running the loop to its end first.
boost::asio::awaitable<List> call_as(const MethodRegistry& registry, std::shared_ptr<session::KELMSession> session) {
  auto scope = application::contextvar_client_session.scoped(std::move(session));
  // g++ 12 cannot keep an initializer list inside a co_await expression: arguments are made first.
  List echo_args{1};
  List out;
  out.push_back((co_await registry.async_call("whoami")).value());
  out.push_back((co_await registry.async_call("echo", std::move(echo_args))).value());
  co_return out;
}

TEST(MethodRegistryTest, BlockingMethodsRunOnThePoolWithTheCallersSession) {
  Fixture f;
  boost::asio::thread_pool pool(2);
  // Blocking handlers called through async_call run on this executor instead of the loop's thread.
  f.registry.set_executor(pool.get_executor());
  f.registry.add({.name = "whoami", .handler = [](BoundArgs&) -> ObjectValue {
                    // Reads the session on the thread that runs the handler, so 'alice' appears
                    // only if the caller's session was carried over to the pool.
                    const auto& session = application::contextvar_client_session.get();
                    return Value(session ? session->username() : "nobody");
                  }});
  f.registry.add({.name = "echo", .params = {{"value"}}, .async_handler = async_echo});

  boost::asio::io_context loop;
  auto session = std::make_shared<session::KELMSession>();
  session->set_username("alice");
  auto future = boost::asio::co_spawn(loop, call_as(f.registry, session), boost::asio::use_future);
  // Spawning only queues the coroutine; run() drives it and returns once no work is left, so the
  // future is ready below. An exception from the coroutine would surface at get().
  loop.run();
  EXPECT_EQ(kelm::types::repr(Value(future.get())), "['alice', [1, 'async']]");
  // An asynchronous method called from a blocking thread runs on a loop of that thread.
  EXPECT_EQ(kelm::types::repr(f.registry.call("echo", {}, {{"value", 2}}).value()), "[2, 'async']");
  // Outside call_as no session is set on this thread.
  EXPECT_EQ(f.registry.call("whoami").value(), Value("nobody"));
  pool.join();
}

}  // namespace
}  // namespace vozarerid::backend::rpc
