/*
 * Follows a dispatched call through its stages: rule lines are parsed, settings files are read as
 * data, results are merged, and then whole dispatchers are built over file backends in a temporary
 * directory. The fixture writes the settings files that a dispatcher looks up by backend name, so
 * a test only picks its rules and adds further files where it needs them. No depot tree exists at
 * the start, which is why tests that store hosts call backend_createBase through the dispatcher
 * first. Error texts are part of what is checked, so a change of wording in the loaders shows up
 * here.
 */
#include "legacy/backend/remote/dispatcher.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <set>

#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/force.hpp"
#include "legacy/backend/backend_config.hpp"
#include "legacy/backend/extended_config_data_backend.hpp"
#include "legacy/backend/file_backend.hpp"
#include "legacy/backend/modification_tracking.hpp"

namespace kelm::legacy::backend {
namespace dispatcher_tests {

namespace fs = std::filesystem;
using kelm::testing::error_of;
using objects::ObjectValue;
using types::List;
using types::Map;
using types::Value;

// One rule of a ready dispatch configuration.
Value rule(const char* pattern, List backends) { return Value(List{Value(pattern), Value(std::move(backends))}); }

TEST(BackendDispatchConfigFile, ReadsRulesAndCompletesTheBackendRules) {
  // In the first case the backend rule names only "file", yet "jsonrpc", used by the host rule, is
  // put in front of it: backend-wide methods have to reach the backends of the other rules too.
  // The second case drops the empty names around the commas. In the third, a rule without
  // backends, a line without a colon and a rule without a pattern are skipped instead of raising
  // an error.
  const struct {
    std::vector<std::string> lines;
    DispatchConfig rules;
  } cases[] = {
      {{"backend_.* : file", "host_.* : jsonrpc"}, {{"backend_.*", {"jsonrpc", "file"}}, {"host_.*", {"jsonrpc"}}}},
      {{".* : ,file,"}, {{".*", {"file"}}}},
      {{"host_.* :", "no colon here", ": file", ".* : file"}, {{".*", {"file"}}}},
      {{"  # a comment", "; another", "", "host_.*  :  a , b ,, c  # trailing"}, {{"host_.*", {"a", "b", "c"}}}},
  };
  for (const auto& c : cases) {
    // The path need not exist, because parse() works on the lines it is given.
    BackendDispatchConfigFile file("/nonexistent/dispatch.conf");
    EXPECT_EQ(file.parse(c.lines), c.rules) << c.lines.front();
  }
  BackendDispatchConfigFile file("/nonexistent/dispatch.conf");
  // The result is a set of names over all the lines, without the completion of backend rules that
  // parse() does.
  EXPECT_EQ(file.getUsedBackends({"backend_.* : file", "host_.* : jsonrpc, mysql"}),
            (std::set<std::string>{"file", "jsonrpc", "mysql"}));
}

TEST(BackendDispatchConfigFile, SettingsFilesAreDataWithAModule) {
  kelm::testing::TempDir dir;
  kelm::testing::write_file(dir.path() / "file.conf", "module = 'File'\nconfig = {\"baseDir\": \"/x\"}\n");
  kelm::testing::write_file(dir.path() / "bare.conf", "# nothing\n");
  kelm::testing::write_file(dir.path() / "call.conf", "module = 'File'\nconfig = dict(baseDir='/x')\n");
  kelm::testing::write_file(dir.path() / "name.conf", "module = FILE_MODULE\n");
  EXPECT_EQ(loadBackendConfig((dir.path() / "file.conf").string()),
            (Map{{"module", "File"}, {"config", Map{{"baseDir", "/x"}}}}));
  // A file that sets nothing still loads, with an empty module and an empty config. The missing
  // module is refused later, when a dispatcher is built from it.
  EXPECT_EQ(loadBackendConfig((dir.path() / "bare.conf").string()), (Map{{"module", ""}, {"config", Map{}}}));
  // Values have to be literals. A call such as dict(...) or a bare name would need evaluation, so
  // both end in a parse error.
  for (const char* name : {"call.conf", "name.conf"}) {
    const std::string path = (dir.path() / name).string();
    const std::string error = error_of<exceptions::BackendConfigurationError>([&] { loadBackendConfig(path); });
    // Only the start of the message is compared; the text after "line" depends on where the parser
    // stopped.
    EXPECT_NE(error.find("Failed to read settings file '" + path + "': unexpected text at line"), std::string::npos)
        << error;
  }
  EXPECT_EQ(error_of<exceptions::BackendConfigurationError>([&] { loadBackendConfig("/nonexistent/x.conf"); }),
            "Backend configuration error: Backend config file '/nonexistent/x.conf' not found");
}

TEST(DispatcherMerge, ListsAppendMapsOverlayAndAbsentResultsKeepTheMerge) {
  const auto merged = [](std::vector<Value> results) {
    // The fold starts from a default ObjectValue, which has to count as absent: the first result
    // then replaces it, and a call with no results at all yields null.
    ObjectValue out;
    for (Value& result : results) out = merge_results(std::move(out), std::move(result));
    return objects::to_value(out);
  };
  EXPECT_EQ(merged({List{1}, List{2}}), Value(List{1, 2}));
  EXPECT_EQ(merged({1, Value()}), Value(1));
  // When the kinds differ nothing is combined, and the later result wins as a whole.
  EXPECT_EQ(merged({List{1}, Map{{"a", 1}}}), Value(Map{{"a", 1}}));
  EXPECT_EQ(merged({Map{{"a", 1}, {"b", 1}}, Map{{"b", 2}}}), Value(Map{{"a", 1}, {"b", 2}}));
  // An empty list is a present result. After a list it appends nothing, so [1] stays [1], but
  // after the number 1 it replaces it, unlike the null above.
  EXPECT_EQ(merged({List{1}, List{}}), Value(List{1}));
  EXPECT_EQ(merged({1, List{}}), Value(List{}));
  EXPECT_EQ(merged({}), Value());
}

// Two file backends on trees of their own, each with its settings file.
class DispatcherTest : public ::testing::Test {
 protected:
  // Each backend gets its own tree and key file, so an object found in one tree cannot have come
  // from the other. The user and group are those of the running process, which spares the test
  // special accounts. The settings mix single and double quotes on purpose of coverage, and the
  // doubled braces are fmt escapes for single ones.
  DispatcherTest() {
    for (const char* name : {"files1", "files2"}) {
      fs::create_directories(dir_.path() / name / "etc");
      kelm::testing::write_file(
          dir_.path() / "conf" / (std::string(name) + ".conf"),
          fmt::format("module = 'File'\nconfig = {{\n  'baseDir': '{}',\n  \"hostKeyFile\": '{}',\n"
                      "  'fileUserName': '{}', 'fileGroupName': '{}', 'depotId': 'config.test.local'}}\n",
                      (dir_.path() / name / "tree").string(), (dir_.path() / name / "etc/pckeys").string(),
                      ::getpwuid(::geteuid())->pw_name, ::getgrgid(::getegid())->gr_name));
    }
  }
  // The rules are passed ready made, so no dispatch file is read and no rule is completed from
  // text.
  Map options(List rules) const {
    return Map{{"dispatchConfig", std::move(rules)}, {"backendConfigDir", (dir_.path() / "conf").string()}};
  }
  std::string conf(const std::string& name) const { return (dir_.path() / "conf" / name).string(); }

  kelm::testing::TempDir dir_;
};

TEST_F(DispatcherTest, RoutesByPrefixAndByTheFirstMatchingRuleAndMergesLists) {
  // Rule order decides here: host_getObjects matches the second, third and fourth rule and takes
  // the second, while host_insertObject fails "host_get.*" and falls to the third. Moving
  // "host_.*" up would leave reads with files1 alone.
  BackendDispatcher dispatcher(options(List{rule("backend_.*", {"files1", "files2"}),
                                            rule("host_get.*", {"files1", "files2"}),
                                            rule("host_.*", {"files1"}), rule(".*", {"files2"})}));
  // A backend named by several rules is loaded and listed once.
  EXPECT_EQ(dispatcher.dispatcher_getBackendNames(), (std::vector<std::string>{"files1", "files2"}));
  EXPECT_EQ(dispatcher.routes_of("host_getObjects"), (std::vector<std::string>{"files1", "files2"}));
  EXPECT_EQ(dispatcher.routes_of("host_insertObject"), (std::vector<std::string>{"files1"}));
  EXPECT_EQ(dispatcher.routes_of("product_insertObject"), (std::vector<std::string>{"files2"}));
  EXPECT_EQ(dispatcher.routes_of("backend_createBase"), (std::vector<std::string>{"files1", "files2"}));
  // A method whose name begins with a backend's name goes to that backend alone; none does here.
  EXPECT_TRUE(dispatcher.routes_of("dispatcher_getConfig").empty());
  // The dispatcher answers its own methods itself, although ".*" would match their names; the
  // result holds one entry for each of the four rules.
  EXPECT_EQ(objects::to_value(dispatcher.call("dispatcher_getConfig")).as_list().size(), 4u);

  // The rule for backend methods sends this to both backends, so both trees exist before anything
  // is inserted, including the one written to directly below.
  dispatcher.call("backend_createBase");
  const auto insert = [&](const std::string& id) {
    dispatcher.call("host_insertObject", {Value(Map{{"type", "KelmClient"}, {"id", id}})});
  };
  insert("client1.test.local");
  // The second tree gets its client directly through its own backend of the dispatcher.
  FileBackend second(types::forceDict(loadBackendConfig(conf("files2.conf")).at("config")),
                     [] { return std::string("config.test.local"); });
  // Inserting this host through the dispatcher would store it in files1, as the host rule routes
  // inserts there. Writing to the files2 tree directly is what makes the merged read below
  // meaningful.
  second.call("host_insertObject", {Value(Map{{"type", "KelmClient"}, {"id", "client2.test.local"}})});
  // The read goes to both backends and their lists are appended in the order of the rule, so
  // client1 from files1 comes before client2 from files2.
  const auto hosts = dispatcher.call("host_getObjects", {}, Map{{"type", "KelmClient"}}).objects();
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0]->get("id"), Value("client1.test.local"));
  EXPECT_EQ(hosts[1]->get("id"), Value("client2.test.local"));
  // The routed operation keeps the signature of the backend method, so callers can bind arguments
  // by name.
  EXPECT_EQ(dispatcher.find_operation("host_getObjects")->signature.params.front().name, "attributes");
  dispatcher.backend_exit();
}

TEST_F(DispatcherTest, AMethodOfARuleWhoseBackendLacksItGetsNoOperation) {
  // The module "Other" is not one the dispatcher can build. Listing it in dispatchIgnoreModules
  // makes the dispatcher leave that backend out instead of failing on it.
  kelm::testing::write_file(dir_.path() / "conf" / "skipped.conf", "module = 'Other'\nconfig = {}\n");
  BackendDispatcher dispatcher(Map{{"dispatchConfig", List{rule("host_.*", {"files1"}),
                                                           rule("zz_.*", {"skipped"})}},
                                   {"dispatchIgnoreModules", List{"Other"}},
                                   {"backendConfigDir", (dir_.path() / "conf").string()}});
  EXPECT_EQ(dispatcher.dispatcher_getBackendNames(), std::vector<std::string>{"files1"});
  // No rule matches product methods, so there is neither a route nor an operation, and a call
  // raises an error instead of returning an empty result.
  EXPECT_TRUE(dispatcher.routes_of("product_getObjects").empty());
  EXPECT_EQ(dispatcher.find_operation("product_getObjects"), nullptr);
  EXPECT_THROW(dispatcher.call("product_getObjects"), exceptions::BackendMissingDataError);
}

TEST_F(DispatcherTest, OnlyAJsonRpcBackendBringsTheExtendedOperations) {
  BackendDispatcher files(options(List{rule(".*", {"files1"})}));
  EXPECT_FALSE(files.offers_extended_operations());
  EXPECT_EQ(files.find_operation("host_createKelmClient"), nullptr);
  EXPECT_EQ(files.find_operation("host_getIdents"), nullptr);
  // Over file backends the extended operations come from an extended backend around the dispatcher.
  files.call("backend_createBase");
  // The wrapper refers to the dispatcher and does not replace it: the client created through the
  // wrapper is then read back from the dispatcher itself.
  ExtendedConfigDataBackend extended(files);
  extended.call("host_createKelmClient", {Value("client1.test.local")});
  EXPECT_EQ(objects::to_value(files.call("host_getObjects", {List{"id"}}, Map{{"type", "KelmClient"}})).as_list().size(),
            1u);

  // A remote backend that has not logged in yet has no interface, so nothing is routed to it, but
  // the dispatcher offers the extended operations from then on.
  kelm::testing::write_file(dir_.path() / "conf" / "remote.conf",
                            "module = 'JSONRPC'\nconfig = {'address': 'https://localhost:1', 'connectOnInit': False}\n");
  // With connectOnInit off the constructor makes no login attempt, so the test needs no service at
  // the address.
  BackendDispatcher mixed(options(List{rule("host_.*", {"remote", "files1"}), rule(".*", {"files1"})}));
  EXPECT_TRUE(mixed.offers_extended_operations());
  // The rule names the remote backend first, but a backend that lacks the method is left out of
  // the route.
  EXPECT_EQ(mixed.routes_of("host_getObjects"), std::vector<std::string>{"files1"});
  // The extended operations are offered only as far as the remote interface has them, and that
  // interface is still empty; files1 has no such method either.
  EXPECT_TRUE(mixed.routes_of("host_createKelmClient").empty());
  EXPECT_EQ(mixed.routes_of("product_getObjects"), std::vector<std::string>{"files1"});
}

TEST_F(DispatcherTest, TheDispatcherIsFoundThroughTheChainOfWrappedBackends) {
  BackendDispatcher dispatcher(options(List{rule(".*", {"files1"})}));
  ExtendedBackend inner(dispatcher);
  ModificationTrackingBackend outer(inner);
  // The search passes two wrappers here, from the tracking backend to the extended one and on to
  // the dispatcher. Given the dispatcher itself, it returns it without a step.
  EXPECT_EQ(_get_backend_dispatcher(outer), &dispatcher);
  EXPECT_EQ(_get_backend_dispatcher(dispatcher), &dispatcher);
  FileBackend files(types::forceDict(loadBackendConfig(conf("files1.conf")).at("config")),
                    [] { return std::string("config.test.local"); });
  ExtendedBackend over_files(files);
  // This chain ends at a file backend, which wraps nothing, so the search gives nullptr instead of
  // an error.
  EXPECT_EQ(_get_backend_dispatcher(over_files), nullptr);
  EXPECT_EQ(_get_backend_dispatcher(files), nullptr);
}

TEST_F(DispatcherTest, ConfigurationErrors) {
  kelm::testing::write_file(dir_.path() / "conf" / "nomodule.conf", "config = {}\n");
  kelm::testing::write_file(dir_.path() / "conf" / "textconfig.conf", "module = 'File'\nconfig = 'text'\n");
  kelm::testing::write_file(dir_.path() / "conf" / "unknown.conf", "module = 'Elsewhere'\n");
  kelm::testing::write_file(dir_.path() / "dispatch.conf", "# only comments\n");
  const std::string dir = (dir_.path() / "conf").string();
  // The cases follow the construction from the rules to the backend directory to the single
  // settings files. The case with the missing dispatch file also lacks a backend directory, yet
  // the message names the file: rules are loaded first. In the case of the empty backend name, the
  // joined list "files1, " shows it only as a trailing separator.
  const struct {
    Map options;
    std::string message;
  } cases[] = {
      {Map{{"backendConfigDir", dir}}, "Dispatcher not configured"},
      {Map{{"dispatchConfigFile", (dir_.path() / "dispatch.conf").string()}, {"backendConfigDir", dir}},
       "Dispatcher not configured"},
      {Map{{"dispatchConfigFile", "/nonexistent/dispatch.conf"}},
       "Dispatch config file '/nonexistent/dispatch.conf' not found"},
      {Map{{"dispatchConfig", List{rule(".*", {"files1"})}}}, "Backend config dir not given"},
      {Map{{"dispatchConfig", List{rule(".*", {"files1"})}}, {"backendConfigDir", "/nonexistent"}},
       "Backend config dir '/nonexistent' not found"},
      {Map{{"dispatchConfig", List{rule(".*", {"files1", ""})}}, {"backendConfigDir", dir}},
       "Bad dispatcher config: .* has empty target backend: files1, "},
      {Map{{"dispatchConfig", List{rule(".*", {"nomodule"})}}, {"backendConfigDir", dir}},
       "No module defined in backend config file '" + conf("nomodule.conf") + "'"},
      {Map{{"dispatchConfig", List{rule(".*", {"textconfig"})}}, {"backendConfigDir", dir}},
       "Bad type for config var in backend config file '" + conf("textconfig.conf") + "', has to be dict"},
      {Map{{"dispatchConfig", List{rule(".*", {"unknown"})}}, {"backendConfigDir", dir}},
       "Unknown module 'Elsewhere' in backend config file '" + conf("unknown.conf") + "' (known: File, JSONRPC)"},
      {Map{{"dispatchConfig", List{rule(".*", {"missing"})}}, {"backendConfigDir", dir}},
       "Backend config file '" + conf("missing.conf") + "' not found"},
  };
  for (const auto& c : cases) {
    // The dispatcher is built inside the lambda because the constructor itself has to raise the
    // error.
    EXPECT_EQ(error_of<exceptions::BackendConfigurationError>([&] { BackendDispatcher dispatcher(c.options); }),
              "Backend configuration error: " + c.message);
  }
}

}  // namespace dispatcher_tests
}  // namespace kelm::legacy::backend
