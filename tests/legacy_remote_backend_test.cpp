// The older library's remote JSON-RPC backend against a running daemon with a throwaway CA: the
// login with and without certificate verification, calls through the operations made from the
// daemon's interface, a dispatcher that sends the host methods and the extended operations to it,
// and the WIM helpers writing a captured image file's names into a netboot product there.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>

#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"
#include "common/types/json.hpp"
#include "legacy/backend/remote/dispatcher.hpp"
#include "legacy/backend/remote/jsonrpc_backend.hpp"
#include "legacy/system/posix/posix.hpp"
#include "legacy/tools/product_images.hpp"
#include "legacy/tools/wim.hpp"
#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using kelm::legacy::backend::BackendDispatcher;
using kelm::legacy::backend::JSONRPCBackend;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
namespace exceptions = kelm::exceptions;

// Fixture whose tests begin with a daemon that is already running. The remote backend or a
// dispatcher makes the changes, and rpc() reads them back through curl, a second way to the daemon
// that does not depend on the client code being tested. The two helpers for settings and options
// keep the login data the same on both ways.
class LegacyRemoteBackendTest : public DaemonLoginTest {
 protected:
  void SetUp() override {
    DaemonLoginTest::SetUp();
    // A skip in the base SetUp returns only from there, so the start of the daemon has to be left
    // out here as well.
    if (IsSkipped()) return;
    start_daemon({"--mysql-internal-url", mysql_url()});
    // A fatal failure in SetUp keeps googletest from running the test body, so the tests need no
    // check of their own that the daemon answers.
    ASSERT_TRUE(wait_for_workers());
  }
  // Without a path: the backend is given this address as it stands, while rpc() adds /rpc itself.
  std::string url() const { return fmt::format("https://localhost:{}", port_); }
  std::string ca_file() const { return (dir_.path() / "ssl" / "ca-cert.pem").string(); }
  Map admin(Map more = {}) const {
    Map options{{"username", "adminuser"}, {"password", "admin-secret"}, {"proxyUrl", ""}};
    // Entries of `more` win over the defaults with the same key. It is taken by value so that its
    // values can be moved out.
    for (auto& [key, value] : more) options.insert_or_assign(key, std::move(value));
    return options;
  }
  // The result of a call of the daemon over JSON-RPC by curl.
  Value rpc(const std::string& method, const List& params) {
    // The body is passed as an argument, not through a file. It starts with a brace, so curl does
    // not take it for a file name, which would need a leading @.
    const std::string body = kelm::types::json_encode(
        Value(Map{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}));
    const auto output = kelm::system::execute(
        {"curl", "-sS", "--cacert", ca_file(), "-u", "adminuser:admin-secret", "-H", "Content-Type: application/json",
         "--data-binary", body, url() + "/rpc"},
        kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(120));
    const Value answer = kelm::types::json_decode(output.standard_output);
    return answer.as_map().at("result");
  }
  // The ids of the daemon's clients.
  std::string client_ids() { return kelm::types::json_encode(rpc("host_getIdents", List{"str", Map{{"type", "KelmClient"}}})); }
  // The settings file of the daemon's JSON-RPC backend in `dir`.
  void write_jsonrpc_conf(const std::string& dir) {
    // The file's stem is the name the dispatch rules use: jsonrpc.conf is the backend "jsonrpc",
    // whatever its module is called. Doubled braces are fmt's way to write a single one, so the
    // file holds a plain config = { ... } block.
    kelm::testing::write_file(
        dir + "/jsonrpc.conf",
        fmt::format("# the configuration server\nmodule = 'JSONRPC'\nconfig = {{\n  'address': '{}',\n"
                    "  'username': 'adminuser',\n  'password': 'admin-secret',\n  'caCertFile': '{}',\n}}\n",
                    url(), ca_file()));
  }
};

TEST_F(LegacyRemoteBackendTest, LogsInWithAndWithoutVerificationAndCallsTheDaemonsMethods) {
  // The second and third login name no CA file. The daemon's CA is unknown to the trust store, as
  // the next test shows, so these two succeed only because their options turn the check off.
  const struct {
    const char* what;
    Map options;
  } logins[] = {
      {"strict check against the CA file", admin(Map{{"caCertFile", ca_file()}})},
      {"verify flags", admin(Map{{"verify", "accept_all"}})},
      {"verifyServerCert false", admin(Map{{"verify_server_cert", false}})},
  };
  for (const auto& login : logins) {
    SCOPED_TRACE(login.what);
    // The constructor already logs in and fetches the interface, so a refused login shows up as an
    // exception from this line.
    JSONRPCBackend backend(Value(url()), login.options);
    EXPECT_EQ(backend.hostname(), "localhost");
    // The operation exists because the daemon's interface lists it. This is asserted, as the call
    // below would otherwise fail for a less obvious reason.
    ASSERT_NE(backend.find_operation("host_getObjects"), nullptr);
    // Positional parameters come first and named ones in the map; here the filter is given by name
    // and the attributes are left out.
    const auto hosts = backend.call("host_getObjects", {}, Map{{"id", "client1.example.org"}}).objects();
    // Has to be fatal, because hosts[0] on an empty list is undefined behaviour.
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0]->get("id"), Value("client1.example.org"));
    EXPECT_EQ(hosts[0]->getType(), "KelmClient");
    // The interface comes from the login, and a method the daemon lacks fails before sending.
    EXPECT_FALSE(kelm::objects::to_value(backend.call("backend_getInterface")).as_list().empty());
    EXPECT_THROW(backend.call("no_such_method"), exceptions::BackendMissingDataError);
    backend.backend_exit();
  }
}

TEST_F(LegacyRemoteBackendTest, RefusesAServerTheTrustStoreDoesNotKnowAndAWrongPassword) {
  // The login data are right and no CA file is named, so the certificate is what the constructor
  // refuses.
  EXPECT_THROW(JSONRPCBackend(Value(url()), admin()), exceptions::KelmServiceVerificationError);
  // Here the CA file is right and the password wrong, so the connection gets past the certificate
  // check and fails at the login. The two exception types keep these causes apart, and the text
  // has to carry the HTTP status and its reason.
  const std::string error = kelm::testing::error_of<exceptions::KelmServiceAuthenticationError>([&] {
    JSONRPCBackend(Value(url()), Map{{"username", "adminuser"}, {"password", "wrong"}, {"caCertFile", ca_file()}});
  });
  EXPECT_NE(error.find("401"), std::string::npos) << error;
  EXPECT_NE(error.find("Unauthorized"), std::string::npos) << error;
}

TEST_F(LegacyRemoteBackendTest, ADispatcherSendsTheHostMethodsToTheDaemon) {
  const std::string conf = (dir_.path() / "legacy-backends").string();
  write_jsonrpc_conf(conf);
  // A dispatch rule is a pair of a method pattern and a list of backend names. With host_.* as the
  // single rule, product_getObjects matches nothing and gets an empty route.
  BackendDispatcher dispatcher(
      Map{{"dispatchConfig", List{Value(List{Value("host_.*"), Value(List{"jsonrpc"})})}}, {"backendConfigDir", conf}});
  EXPECT_EQ(dispatcher.routes_of("host_getObjects"), std::vector<std::string>{"jsonrpc"});
  EXPECT_TRUE(dispatcher.routes_of("product_getObjects").empty());
  dispatcher.call("host_createKelmClient", {Value("client2.example.org")});
  // Asked through curl, so the new client must have reached the daemon and not just the
  // dispatcher. The exact list holds because each test has its own data: client2 is absent from
  // the list the next test expects.
  EXPECT_EQ(client_ids(), R"(["client1.example.org","client2.example.org"])");
  const auto hosts = dispatcher.call("host_getObjects", {List{"id"}}, Map{{"type", "KelmClient"}}).objects();
  EXPECT_EQ(hosts.size(), 2u);
  dispatcher.backend_exit();
}

TEST_F(LegacyRemoteBackendTest, ADispatcherWithTheDaemonOffersTheExtendedOperations) {
  const std::string conf = (dir_.path() / "legacy-backends").string();
  write_jsonrpc_conf(conf);
  // The tree's files belong to the effective user and group of the test process, so no other
  // account is needed. Both ids must have an entry in the user and group databases, since the
  // names are read from there.
  kelm::testing::write_file(
      conf + "/files.conf",
      fmt::format("module = 'File'\nconfig = {{'baseDir': '{}', 'hostKeyFile': '{}', 'fileUserName': '{}', "
                  "'fileGroupName': '{}', 'depotId': 'config.test.local'}}\n",
                  (dir_.path() / "file-tree").string(), (dir_.path() / "file-tree-keys").string(),
                  ::getpwuid(::geteuid())->pw_name, ::getgrgid(::getegid())->gr_name));
  const auto rule = [](const char* pattern, List backends) { return Value(List{Value(pattern), Value(std::move(backends))}); };
  // The order of the rules counts, for the first pattern that matches decides. host_getIdents also
  // matches the last rule, .*, but goes to jsonrpc alone; with .* in front, the host methods would
  // end up at the file backend.
  BackendDispatcher dispatcher(Map{{"dispatchConfig", List{rule("host_.*", {"jsonrpc"}),
                                                           rule("productOnDepot_.*", {"files", "jsonrpc"}),
                                                           rule(".*", {"files"})}},
                                   {"backendConfigDir", conf}});
  EXPECT_TRUE(dispatcher.offers_extended_operations());
  // An extended operation goes to the backends of its rule that have it: the daemon, never the
  // file backend; one whose rule names only the file backend gets no operation.
  const struct {
    const char* method;
    std::vector<std::string> routes;
  } routes[] = {
      {"host_getIdents", {"jsonrpc"}},
      {"host_createKelmClient", {"jsonrpc"}},
      {"productOnDepot_getIdents", {"jsonrpc"}},
      {"productOnDepot_getObjects", {"files", "jsonrpc"}},
      {"product_getIdents", {}},
      {"product_getObjects", {"files"}},
  };
  // The pair for productOnDepot shows the difference: under the same rule getObjects goes to both
  // backends, while getIdents keeps only jsonrpc.
  for (const auto& route : routes) EXPECT_EQ(dispatcher.routes_of(route.method), route.routes) << route.method;
  // Offered with the extended backend's own parameters.
  const kelm::legacy::backend::Operation* idents = dispatcher.find_operation("host_getIdents");
  ASSERT_NE(idents, nullptr);
  // Both asserts guard what follows, the pointer before it is used and the size before params[0]
  // is read.
  ASSERT_EQ(idents->signature.params.size(), 1u);
  EXPECT_EQ(idents->signature.params[0].name, "returnType");

  // Both values are passed by name with no positional ones, so the dispatcher has to hand on the
  // map for the description to arrive; the curl call below reads it back.
  dispatcher.call("host_createKelmClient", {}, Map{{"id", "client3.example.org"}, {"description", "made remotely"}});
  EXPECT_EQ(kelm::types::json_encode(kelm::objects::to_value(
                dispatcher.call("host_getIdents", {Value("str")}, Map{{"type", "KelmClient"}}))),
            R"(["client1.example.org","client3.example.org"])");
  EXPECT_EQ(rpc("host_getObjects", List{List{"description"}, Map{{"id", "client3.example.org"}}})
                .as_list()
                .at(0)
                .as_map()
                .at("description"),
            Value("made remotely"));
  // The file backend's tree takes the config-data operations of its rule.
  dispatcher.call("backend_createBase");
  // Product methods match the last rule alone, so this product goes into the file tree.
  // backend_createBase has to come first, as it prepares the tree the product is written to.
  dispatcher.call("product_insertObject",
                  {Value(Map{{"type", "LocalbootProduct"}, {"id", "tool"}, {"productVersion", "1.0"}, {"packageVersion", "1"}})});
  EXPECT_EQ(kelm::objects::to_value(dispatcher.call("product_getObjects", {List{"id"}})).as_list().size(),
            1u);
  // The counterpart of the count above: the daemon must know nothing of the product, which shows
  // that the write was not sent to both backends.
  EXPECT_TRUE(rpc("product_getIdents", List{"str"}).as_list().empty());
  dispatcher.backend_exit();
}

TEST_F(LegacyRemoteBackendTest, WritesTheImagesOfACapturedWimFileIntoANetbootProduct) {
  JSONRPCBackend backend(Value(url()), admin(Map{{"caCertFile", ca_file()}}));
  // The product comes before its properties, which refer to it by id and by both versions.
  backend.call("product_insertObject", {Value(Map{{"type", "NetbootProduct"},
                                                  {"id", "win10"},
                                                  {"productVersion", "1.0"},
                                                  {"packageVersion", "1"}})});
  // These four properties are the ones the image helper is expected to fill. They start with the
  // value "old", so the exact comparisons at the end also prove that the former values are
  // replaced and not added to.
  for (const char* property : {"imagename", "system_language", "winpe_uilanguage", "winpe_uilanguage_fallback"}) {
    backend.call("productProperty_insertObject", {Value(Map{{"type", "UnicodeProductProperty"},
                                                            {"productId", "win10"},
                                                            {"productVersion", "1.0"},
                                                            {"packageVersion", "1"},
                                                            {"propertyId", property},
                                                            {"possibleValues", List{"old"}},
                                                            {"defaultValues", List{"old"}},
                                                            {"editable", false}})});
  }
  // A WIM file of two images, made by the imaging program from a small tree.
  const std::string tree = (dir_.path() / "wim-tree").string();
  const std::string wim = (dir_.path() / "install.wim").string();
  kelm::testing::write_file(tree + "/setup.txt", "content");
  // The order is fixed: capture creates the WIM file with its first image, and append needs an
  // existing file to add the second one to.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"wimlib-imagex", "capture", tree, wim, "Windows 10 Pro"},
        std::vector<std::string>{"wimlib-imagex", "append", tree, wim, "Windows 10 Home"}}) {
    // Only exit code 0 is accepted, so a failure of the imaging program is reported here and not
    // later as a wrong list of names.
    kelm::system::execute(args, kelm::system::AllowedExitCodes{0}, kelm::system::Seconds(120));
  }
  const kelm::legacy::system::System posix("posix", kelm::legacy::system::posix_operations(),
                                           kelm::legacy::system::posix_hooks());
  std::vector<std::string> names;
  for (const auto& image : kelm::legacy::tools::parseWIM(posix, wim)) names.push_back(image.name);
  // The names come in the order of the images in the file. This is fatal because they are the
  // input of the next step, where the first name becomes the default.
  ASSERT_EQ(names, (std::vector<std::string>{"Windows 10 Pro", "Windows 10 Home"}));

  // The languages go to the three language properties, with en-US as their default. The image
  // names go to imagename, for which no default is passed.
  kelm::legacy::tools::writeImageInformation(backend, "win10", names, std::vector<std::string>{"de-DE", "en-US"},
                                             "en-US");
  const Value stored = rpc("productProperty_getObjects",
                           List{List{"propertyId", "possibleValues", "defaultValues"}, Map{{"productId", "win10"}}});
  std::map<std::string, std::pair<Value, Value>> values;
  for (const Value& property : stored.as_list()) {
    const Map& hash = property.as_map();
    values[kelm::types::to_text(hash.at("propertyId"))] = {hash.at("possibleValues"), hash.at("defaultValues")};
  }
  // Checked before the lookups below, because operator[] on a missing key would add an empty pair
  // and hide which property was absent.
  ASSERT_EQ(values.size(), 4u);
  // The possible values come back sorted, Home before Pro, although Pro was passed first. The
  // default is still Pro, so it follows the order of the images and not the sorted list.
  EXPECT_EQ(kelm::types::json_encode(values["imagename"].first), R"(["Windows 10 Home","Windows 10 Pro"])");
  EXPECT_EQ(values["imagename"].second, Value(List{"Windows 10 Pro"}));
  for (const char* language : {"system_language", "winpe_uilanguage", "winpe_uilanguage_fallback"}) {
    EXPECT_EQ(values[language].first, Value(List{"de-DE", "en-US"})) << language;
    EXPECT_EQ(values[language].second, Value(List{"en-US"})) << language;
  }
  backend.backend_exit();
}

}  // namespace
}  // namespace vozarerid::e2e
