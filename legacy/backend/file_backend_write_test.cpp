/*
 * Exercises the writing side of the file backend: operations go in as maps through `call`, and the
 * tests compare the files that come out, often byte for byte. Most tests share a fixture that
 * builds a temporary tree with a client template and a configuration server before the test body
 * runs. Where reading back matters, a second backend over the same options, or Python's
 * configparser, reads the files, so nothing rests on state held by the writer. Later tests cover
 * cascading deletes, two concurrent writers, and the numbering and content of the software and
 * hardware inventory files.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/objects/audit_hardware.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/force.hpp"
#include "legacy/backend/file_backend.hpp"
#include "legacy/util/test_support.hpp"

namespace kelm::legacy::backend {
namespace file_write_tests {

namespace fs = std::filesystem;
using kelm::testing::error_of;
using kelm::testing::read_file;
using kelm::testing::write_file;
using objects::ObjectList;
using objects::ObjectPtr;
using types::List;
using types::Map;
using types::Value;

// This id does double duty: it is inserted as the configuration server and also returned by the
// callback handed to every backend. An insert of a configuration server under another id is
// refused, so the two uses have to stay equal.
constexpr std::string_view kServer = "config.test.local";
// The three keys start with different digits, so their order is known: the depot key (00...) sorts
// before the server key (01...), and the client key (fe...) comes last. The expected key file
// texts below depend on that order.
constexpr std::string_view kServerKey = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kClientKey = "fedcba9876543210fedcba9876543210";
constexpr std::string_view kDepotKey = "00112233445566778899aabbccddeeff";

// A tree made by the backend itself, with a client template and the configuration server.
class FileBackendWriteTest : public ::testing::Test {
 protected:
  // Order matters here. The "etc" directory is made first because the key file is configured
  // inside it, the base tree has to exist before the template is written into it, and the template
  // has to be there before a test inserts its first client.
  FileBackendWriteTest() {
    fs::create_directories(dir_.path() / "etc");
    backend_.backend_createBase();
    // Two marks make the template's effect visible: an [info] description that an inserted client
    // replaces, and a [generalconfig] entry, template.only, that is carried over into the new
    // client's file.
    write_file(tree() / "templates/pcproto.ini",
               "[info]\ndescription = from the template\n\n[generalconfig]\ntemplate.only = [\"x\"]\n");
    call("host_insertObject", Map{{"type", "KelmConfigserver"},
                                  {"id", std::string(kServer)},
                                  {"kelmHostKey", std::string(kServerKey)},
                                  {"depotLocalUrl", "file:///var/lib/kelm/depot"},
                                  {"depotRemoteUrl", "smb://config/kelm_depot"},
                                  {"repositoryLocalUrl", "file:///var/lib/kelm/repository"},
                                  {"isMasterDepot", true}});
  }

  fs::path tree() const { return dir_.path() / "tree"; }
  // The key file lies outside tree(), so walking the tree for INI files does not meet it and tests
  // have to read it separately.
  fs::path keys() const { return dir_.path() / "etc/pckeys"; }
  std::string text(const std::string& name) const { return read_file(tree() / name); }

  // Called while `backend_` is being initialised, before the constructor body runs, so it may use
  // only `dir_`. The user and group are the process's own effective ones, which keeps the tests
  // independent of any particular account name.
  Map options() const {
    return Map{{"baseDir", tree().string()},
               {"hostKeyFile", keys().string()},
               {"fileUserName", std::string(::getpwuid(::geteuid())->pw_name)},
               {"fileGroupName", std::string(::getgrgid(::getegid())->gr_name)},
               {"depotId", std::string(kServer)}};
  }
  // Each call gives an independent backend over the same files. Reading through one shows what was
  // really written, because it cannot answer from anything the writing backend remembers.
  FileBackend fresh() const {
    return FileBackend(options(), [] { return std::string(kServer); });
  }

  // Wraps one argument into the positional argument list. Tests that need a filter, a list of
  // objects spelled out as a Value, or another backend use the backend's own `call` instead.
  objects::ObjectValue call(const std::string& operation, Value argument) {
    return backend_.call(operation, {std::move(argument)});
  }
  // Builds the operation name from the prefix, so "host" becomes "host_getObjects", and passes the
  // filter as the named arguments with no positional ones. An empty filter asks for all objects of
  // that kind.
  ObjectList get(const std::string& prefix, Map filter = {}) {
    return backend_.call(prefix + "_getObjects", {}, std::move(filter)).objects();
  }
  // Every client added here gets the same host key. Tests with two such clients therefore have two
  // key file lines that differ only in the host id.
  void add_client(std::string_view id) {
    call("host_insertObject",
         Map{{"type", "KelmClient"}, {"id", std::string(id)}, {"kelmHostKey", std::string(kClientKey)}});
  }

  // Must be declared before `backend_`: members are initialised in declaration order, and fresh()
  // reads the directory's path. Destruction runs the other way round, so the backend is gone
  // before its directory is.
  kelm::testing::TempDir dir_;
  FileBackend backend_ = fresh();
};

// Every INI file below the tree, read by configparser (no interpolation, "=" the only
// delimiter), as "<file> [<section>] <key>=<value>" lines.
std::string configparser_view(const fs::path& tree) {
  // Interpolation is off because a "%" in a value would otherwise be expanded, and "=" is the only
  // delimiter because configparser also splits at ":" by default. Values therefore appear in their
  // stored, still escaped form: a "%%" in the file is printed as "%%". Files with other endings,
  // such as the .sw and .hw inventories, are not included.
  return util::testing::run_python(R"(
import configparser, pathlib, sys
root = pathlib.Path(sys.argv[1])
for path in sorted(p for p in root.rglob('*.ini')):
    parser = configparser.ConfigParser(interpolation=None, delimiters=('=',))
    parser.read(path)
    for section in parser.sections():
        for key, value in parser.items(section):
            print(f"{path.relative_to(root)} [{section}] {key}={value}")
)",
                                   {tree.string()});
}

TEST_F(FileBackendWriteTest, ClientsStartFromTheirTemplateAndKeepTheirStatesWhenInsertedAgain) {
  // A template named after the client takes the place of pcproto.ini. Its [info] notes are
  // replaced by the insert, while its [extra] section shows that the rest is copied.
  write_file(tree() / "templates/client2.test.local.ini", "[info]\nnotes = own template\n\n[extra]\nkept = 1\n");
  // The description packs in the characters that need escaping (";", "%" and "#"), and the notes
  // hold a real line break, which could not stand in a one-line value as it is.
  call("host_insertObject", Map{{"type", "KelmClient"},
                                {"id", "client1.test.local"},
                                {"kelmHostKey", std::string(kClientKey)},
                                {"description", "First; 100% #1"},
                                {"notes", "two\nlines"},
                                {"hardwareAddress", "00:11:22:33:44:55"},
                                {"created", "2026-01-02 03:04:05"},
                                {"lastSeen", "2026-01-02 03:04:05"}});
  // Uses the lowest of the three keys, so this client, inserted last, has to appear first in the
  // key file.
  call("host_insertObject", Map{{"type", "KelmClient"},
                                {"id", "client2.test.local"},
                                {"kelmHostKey", std::string(kDepotKey)},
                                {"created", "2026-01-02 03:04:05"},
                                {"lastSeen", "2026-01-02 03:04:05"}});
  // Keys are lower-cased and sorted. In the file ";" becomes "\;", "#" becomes "\#", "%" is
  // doubled and the line break turns into a backslash and an "n". A description, inventory number
  // or notes value that was not given is written empty, but the host key does not appear here,
  // since it belongs to the key file.
  EXPECT_EQ(text("clients/client1.test.local.ini"),
            "[info]\n"
            "created = 2026-01-02 03:04:05\n"
            "description = First\\; 100%% \\#1\n"
            "hardwareaddress = 00:11:22:33:44:55\n"
            "inventorynumber = \n"
            "lastseen = 2026-01-02 03:04:05\n"
            "notes = two\\nlines\n"
            "\n"
            "[generalconfig]\n"
            "template.only = [\"x\"]\n"
            "\n");
  // The client's own template; its sections other than "info" stay.
  EXPECT_EQ(text("clients/client2.test.local.ini"),
            "[info]\n"
            "created = 2026-01-02 03:04:05\n"
            "description = \n"
            "inventorynumber = \n"
            "lastseen = 2026-01-02 03:04:05\n"
            "notes = \n"
            "\n"
            "[extra]\n"
            "kept = 1\n"
            "\n");
  // Ordered by key.
  EXPECT_EQ(read_file(keys()), fmt::format("client2.test.local:{}\n{}:{}\nclient1.test.local:{}\n", kDepotKey,
                                           kServer, kServerKey, kClientKey));

  call("config_insertObject", Map{{"type", "UnicodeConfig"}, {"id", "some.config"}, {"possibleValues", List{"a", "b"}},
                                  {"defaultValues", List{"a"}}, {"editable", false}, {"multiValue", false}});
  // Stored in the client's own file under [generalconfig], next to the template's entry, with the
  // values as a JSON list: some.config = ["b"].
  call("configState_insertObject", Map{{"type", "ConfigState"},
                                       {"configId", "some.config"},
                                       {"objectId", "client1.test.local"},
                                       {"values", List{"b"}}});
  // Inserted again: "info" replaced, the config states stay.
  call("host_insertObject", Map{{"type", "KelmClient"},
                                {"id", "client1.test.local"},
                                {"kelmHostKey", std::string(kClientKey)},
                                {"description", "Again"},
                                {"created", "2026-01-02 03:04:05"},
                                {"lastSeen", "2026-02-02 03:04:05"}});
  // Replacing [info] means more than overwriting: the hardware address from the first insert is
  // gone and the notes are empty again, because the second object carried neither. [generalconfig]
  // keeps both the new state and the template's entry.
  EXPECT_EQ(text("clients/client1.test.local.ini"),
            "[info]\n"
            "created = 2026-01-02 03:04:05\n"
            "description = Again\n"
            "inventorynumber = \n"
            "lastseen = 2026-02-02 03:04:05\n"
            "notes = \n"
            "\n"
            "[generalconfig]\n"
            "some.config = [\"b\"]\n"
            "template.only = [\"x\"]\n"
            "\n");
  // An update changes only what the object carries; without a key the key file stays.
  const std::string keys_before = read_file(keys());
  // Carries no host key and no description. An update that treated absent values like an insert
  // does would blank the description and touch the key file.
  call("host_updateObject", Map{{"type", "KelmClient"}, {"id", "client1.test.local"}, {"notes", "noted"}});
  // One contiguous run of four lines is searched for, so this covers the untouched neighbours of
  // the changed "notes" line as well as the line itself.
  EXPECT_NE(text("clients/client1.test.local.ini").find("description = Again\ninventorynumber = \n"
                                                        "lastseen = 2026-02-02 03:04:05\nnotes = noted\n"),
            std::string::npos);
  EXPECT_EQ(read_file(keys()), keys_before);

  // Read back by a fresh backend to the same objects.
  FileBackend reader = fresh();
  // Reads through the new backend, so the description, the notes and the key are put together from
  // two files: the client's INI file and the key file.
  const ObjectList hosts = reader.call("host_getObjects", {}, Map{{"id", "client1.test.local"}}).objects();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(types::to_text(hosts[0]->get("description")), "Again");
  EXPECT_EQ(types::to_text(hosts[0]->get("notes")), "noted");
  EXPECT_EQ(types::to_text(hosts[0]->get("kelmHostKey")), kClientKey);
  const ObjectList first = get("host", Map{{"id", "client2.test.local"}});
  const ObjectList again = reader.call("host_getObjects", {}, Map{{"id", "client2.test.local"}}).objects();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(again.size(), 1u);
  // Compares the objects themselves, not the pointers: the backend that wrote client2 and one that
  // only read its files have to agree on the whole object.
  EXPECT_EQ(*first[0], *again[0]);

  if (util::testing::have_python()) {
    // An independent parser reads the same files, which guards against a writer and reader that
    // agree with each other on something that is not valid INI. Skipped where Python is not
    // available.
    const std::string view = configparser_view(tree());
    EXPECT_NE(view.find("clients/client1.test.local.ini [info] notes=noted\n"), std::string::npos) << view;
    EXPECT_NE(view.find("clients/client1.test.local.ini [generalconfig] some.config=[\"b\"]\n"), std::string::npos);
    EXPECT_NE(view.find("clients/client2.test.local.ini [extra] kept=1\n"), std::string::npos);
  }
}

TEST_F(FileBackendWriteTest, DepotsAndTheConfigurationServer) {
  // Written by the fixture's insert. Each group of URLs has its own section, and no [workbench]
  // section appears because no workbench URL was given.
  EXPECT_EQ(text("depots/config.test.local.ini"),
            "[depotserver]\n"
            "description = \n"
            "inventorynumber = \n"
            "ismasterdepot = true\n"
            "notes = \n"
            "\n"
            "[depotshare]\n"
            "localurl = file:///var/lib/kelm/depot\n"
            "remoteurl = smb://config/kelm_depot\n"
            "\n"
            "[repository]\n"
            "localurl = file:///var/lib/kelm/repository\n"
            "\n");
  // The id is checked against the one the callback returns. The whole message is compared, so a
  // change to its wording has to be made here too.
  EXPECT_EQ(error_of([&] {
              call("host_insertObject", Map{{"type", "KelmConfigserver"},
                                            {"id", "other.test.local"},
                                            {"kelmHostKey", std::string(kDepotKey)}});
            }),
            "Backend unaccomplishable error: Filebackend can only handle this config server 'config.test.local', "
            "not 'other.test.local'");
  // The refusal has to come before any file is created; otherwise a later read would find a depot
  // that was never accepted.
  EXPECT_FALSE(fs::exists(tree() / "depots/other.test.local.ini"));

  // A depot with a workbench: inserted again, the workbench keys it lacks stay.
  call("host_insertObject", Map{{"type", "KelmDepotserver"},
                                {"id", "depot2.test.local"},
                                {"kelmHostKey", std::string(kDepotKey)},
                                {"maxBandwidth", 100},
                                {"workbenchLocalUrl", "file:///bench"},
                                {"workbenchRemoteUrl", "smb://depot2/bench"},
                                {"masterDepotId", std::string(kServer)}});
  // Gives only the local workbench URL. The remote one is absent, not empty, which is what lets
  // the stored value survive.
  call("host_insertObject", Map{{"type", "KelmDepotserver"},
                                {"id", "depot2.test.local"},
                                {"kelmHostKey", std::string(kDepotKey)},
                                {"workbenchLocalUrl", "file:///bench2"}});
  // Outside the workbench section the second insert replaces what was there: the bandwidth of 100
  // from the first insert is gone. The local URL has become bench2, while the remote URL is still
  // the first one. The empty fields and ismasterdepot = true appear although neither insert gave
  // them.
  EXPECT_EQ(text("depots/depot2.test.local.ini"),
            "[depotserver]\n"
            "description = \n"
            "inventorynumber = \n"
            "ismasterdepot = true\n"
            "notes = \n"
            "\n"
            "[workbench]\n"
            "localurl = file:///bench2\n"
            "remoteurl = smb://depot2/bench\n"
            "\n");

  // Deleting the configuration server is refused with a warning; deleting a depot removes its
  // file and key.
  backend_.call("host_deleteObjects",
                {Value(List{Value(Map{{"type", "KelmConfigserver"}, {"id", std::string(kServer)}}),
                            Value(Map{{"type", "KelmDepotserver"}, {"id", "depot2.test.local"}})})});
  // The server stands first in the list and the depot is still deleted after it, so the refusal
  // skips that one host and does not end the call.
  EXPECT_TRUE(fs::exists(tree() / "depots/config.test.local.ini"));
  EXPECT_FALSE(fs::exists(tree() / "depots/depot2.test.local.ini"));
  // Only the line of the deleted depot has gone from the key file; the refused server keeps its
  // key as well as its file.
  EXPECT_EQ(read_file(keys()), fmt::format("{}:{}\n", kServer, kServerKey));
}

// A config id is used in two places with different limits: as a section name in config.ini, and as
// a key in the files of hosts that have a state for it. Which ids are refused therefore depends on
// the operation.
TEST_F(FileBackendWriteTest, ConfigsAndNamesThatWouldNotReadBack) {
  call("config_insertObject", Map{{"type", "UnicodeConfig"},
                                  {"id", "b.config"},
                                  {"description", "with ; and %"},
                                  {"possibleValues", List{"x", "y"}},
                                  {"defaultValues", List{"x"}},
                                  {"editable", true},
                                  {"multiValue", false}});
  // Gives nothing but a default value; the possible values and both flags have to be filled in for
  // the expected text below to match.
  call("config_insertObject", Map{{"type", "BoolConfig"}, {"id", "a.flag"}, {"defaultValues", List{true}}});
  // Sections are sorted by id, so a.flag comes first although it was inserted second. The Boolean
  // config gets possible values [false,true] and false for both flags, and no description line
  // because it has none. This text is reused below to show that refused inserts leave the file as
  // it was.
  const std::string config_ini =
      "[a.flag]\n"
      "defaultvalues = [true]\n"
      "editable = false\n"
      "multivalue = false\n"
      "possiblevalues = [false,true]\n"
      "type = BoolConfig\n"
      "\n"
      "[b.config]\n"
      "defaultvalues = [\"x\"]\n"
      "description = with \\; and %%\n"
      "editable = true\n"
      "multivalue = false\n"
      "possiblevalues = [\"x\",\"y\"]\n"
      "type = UnicodeConfig\n"
      "\n";
  EXPECT_EQ(text("config.ini"), config_ini);
  add_client("client1.test.local");
  call("configState_insertObject", Map{{"type", "ConfigState"},
                                       {"configId", "a.flag"},
                                       {"objectId", "client1.test.local"},
                                       {"values", List{false}}});
  // A snapshot taken after a valid state has been stored, so that each refused update below can be
  // compared with the complete file.
  const std::string client = text("clients/client1.test.local.ini");

  // A config id that would end up as another key, a comment, a section or a shorter section
  // name is refused before any file changes.
  for (const char* id : {"x=y", "x:y", "x;y", "x#y", "[x", "[x]"}) {
    // Here the id would become a key. Written as it stands, "x=y" would give a line such as x=y =
    // ["v"], which splits at the first "=" and reads back as a key "x". A leading "[" would make
    // the line look like a section header.
    const std::string state_error = error_of([&] {
      call("configState_updateObject", Map{{"type", "ConfigState"},
                                           {"configId", id},
                                           {"objectId", "client1.test.local"},
                                           {"values", List{"v"}}});
    });
    EXPECT_NE(state_error.find("Backend bad value error"), std::string::npos) << id << ": " << state_error;
    // The message has to name the offending id, so that a caller who sent several objects can tell
    // which one was refused.
    EXPECT_NE(state_error.find(id), std::string::npos) << state_error;
    EXPECT_EQ(text("clients/client1.test.local.ini"), client) << id;
  }
  for (const char* id : {"x;y", "x#y", "x]y"}) {
    // Here the id would become a section name. "x]y" would be written as [x]y], which a reader may
    // close at the first "]" and take for a section "x". The object has no other unusual field, so
    // the refusal is due to the id.
    const std::string config_error =
        error_of([&] { call("config_insertObject", Map{{"type", "UnicodeConfig"}, {"id", id}}); });
    EXPECT_NE(config_error.find("Backend bad value error"), std::string::npos) << id << ": " << config_error;
    EXPECT_EQ(text("config.ini"), config_ini) << id;
  }
  // As a section name "=" and ":" read back.
  call("config_insertObject", Map{{"type", "UnicodeConfig"}, {"id", "x=y:z"}, {"defaultValues", List{"v"}}});
  EXPECT_EQ(get("config", Map{{"id", "x=y:z"}}).size(), 1u);

  // Both configs go in one call. Only a.flag has a state on the client, so it is the one whose
  // removal has to reach beyond config.ini.
  backend_.call("config_deleteObjects", {Value(List{Value(Map{{"type", "UnicodeConfig"}, {"id", "x=y:z"}}),
                                                    Value(Map{{"type", "BoolConfig"}, {"id", "a.flag"}})})});
  // Since a.flag sorts first, the text that should remain is the earlier one from [b.config]
  // onwards, with x=y:z gone again as well.
  EXPECT_EQ(text("config.ini"), config_ini.substr(config_ini.find("[b.config]")));
  // The config's states went with it.
  EXPECT_EQ(text("clients/client1.test.local.ini").find("a.flag"), std::string::npos);

  if (util::testing::have_python()) {
    // With interpolation off the parser shows the stored form, so the escapes "\;" and "%%" are
    // expected here, not the plain description that was passed in.
    const std::string view = configparser_view(tree());
    EXPECT_NE(view.find("config.ini [b.config] description=with \\; and %%\n"), std::string::npos) << view;
  }
}

TEST_F(FileBackendWriteTest, ProductStatesOnClientsAndDepots) {
  add_client("client1.test.local");
  add_client("client2.test.local");
  call("product_insertObject", Map{{"type", "LocalbootProduct"},
                                   {"id", "tool"},
                                   {"productVersion", "1.0"},
                                   {"packageVersion", "1"},
                                   {"name", "Tool"}});
  call("productOnDepot_insertObject", Map{{"type", "ProductOnDepot"},
                                          {"productId", "tool"},
                                          {"productType", "LocalbootProduct"},
                                          {"productVersion", "1.0"},
                                          {"packageVersion", "1"},
                                          {"depotId", std::string(kServer)}});
  // The section is named after the product id with "-state" added. No lock was given, yet the
  // value is written out, and as "False" with a capital letter, unlike the lower-case flags in
  // config.ini.
  EXPECT_NE(text("depots/config.test.local.ini")
                .find("[tool-state]\nlocked = False\npackageversion = 1\nproducttype = LocalbootProduct\n"
                      "productversion = 1.0\n"),
            std::string::npos)
      << text("depots/config.test.local.ini");

  for (const char* client : {"client1.test.local", "client2.test.local"}) {
    // Gives an installation status but no action request. Both clients start alike; only the first
    // is updated below, while the second serves the delete at the end.
    call("productOnClient_insertObject", Map{{"type", "ProductOnClient"},
                                             {"productId", "tool"},
                                             {"productType", "LocalbootProduct"},
                                             {"clientId", client},
                                             {"installationStatus", "installed"},
                                             {"productVersion", "1.0"},
                                             {"packageVersion", "1"},
                                             {"modificationTime", "2026-01-02 03:04:05"}});
  }
  // A null status keeps the stored one.
  call("productOnClient_updateObject", Map{{"type", "ProductOnClient"},
                                           {"productId", "tool"},
                                           {"productType", "LocalbootProduct"},
                                           {"clientId", "client1.test.local"},
                                           {"actionRequest", "setup"}});
  // A product's state on a client is split over two sections. Status and request share one entry,
  // "installed:setup", in a section chosen by the product type; version and time go to
  // [tool-state]. The update carried only the request, so the status, the versions and the
  // modification time all come from the earlier insert.
  const std::string states =
      "[localboot_product_states]\n"
      "tool = installed:setup\n"
      "\n"
      "[tool-state]\n"
      "modificationtime = 2026-01-02 03:04:05\n"
      "packageversion = 1\n"
      "producttype = LocalbootProduct\n"
      "productversion = 1.0\n"
      "\n";
  const std::string client1 = text("clients/client1.test.local.ini");
  // Only the end of the file is compared, as the [info] section and the template's entries stand
  // before the product sections.
  EXPECT_TRUE(client1.ends_with(states)) << client1;
  // The combined entry has to be taken apart again: "installed:setup" gives back an installation
  // status and an action request as two separate values.
  const ObjectList read_back = fresh().call("productOnClient_getObjects", {}, Map{{"clientId", "client1.test.local"}}).objects();
  ASSERT_EQ(read_back.size(), 1u);
  EXPECT_EQ(types::to_text(read_back[0]->get("installationStatus")), "installed");
  EXPECT_EQ(types::to_text(read_back[0]->get("actionRequest")), "setup");

  // A product state needs its host's file.
  EXPECT_NE(error_of([&] {
              // No client of this name was inserted, so there is no INI file to hold the state.
              // The backend reports that instead of creating a file for a host it does not know.
              call("productOnClient_insertObject", Map{{"type", "ProductOnClient"},
                                                       {"productId", "tool"},
                                                       {"productType", "LocalbootProduct"},
                                                       {"clientId", "nobody.test.local"}});
            }).find("needs existing file"),
            std::string::npos);

  // Deleting the states of both clients removes each client's own section; the status key stays.
  backend_.call("productOnClient_deleteObjects", {Value(List{Value(read_back[0]->to_hash()),
                                                             Value(Map{{"type", "ProductOnClient"},
                                                                       {"productId", "tool"},
                                                                       {"productType", "LocalbootProduct"},
                                                                       {"clientId", "client2.test.local"}})})});
  for (const char* client : {"client1.test.local", "client2.test.local"}) {
    // The first client's state was passed as the full object read back, the second's only by its
    // identifying keys; both forms have to find the section.
    const std::string file = text(std::string("clients/") + client + ".ini");
    EXPECT_EQ(file.find("[tool-state]"), std::string::npos) << file;
    // The entry is checked only up to the colon, so the installation status has to stay but the
    // action request after it is left open.
    EXPECT_NE(file.find("[localboot_product_states]\ntool = installed:"), std::string::npos) << file;
  }
}

TEST_F(FileBackendWriteTest, PropertyStatesGroupsAndMemberships) {
  add_client("client1.test.local");
  call("product_insertObject", Map{{"type", "LocalbootProduct"}, {"id", "tool"}, {"productVersion", "1.0"},
                                   {"packageVersion", "1"}});
  call("productProperty_insertObject", Map{{"type", "UnicodeProductProperty"},
                                           {"productId", "tool"},
                                           {"productVersion", "1.0"},
                                           {"packageVersion", "1"},
                                           {"propertyId", "lang"},
                                           {"possibleValues", List{"de", "en"}},
                                           {"defaultValues", List{"de"}}});
  call("productPropertyState_insertObject", Map{{"type", "ProductPropertyState"},
                                                {"productId", "tool"},
                                                {"propertyId", "lang"},
                                                {"objectId", "client1.test.local"},
                                                {"values", List{"en"}}});
  // Property states have a section of their own, the product id with "-install" added, which keeps
  // property names apart from the fixed keys of [tool-state].
  EXPECT_NE(text("clients/client1.test.local.ini").find("[tool-install]\nlang = [\"en\"]\n"), std::string::npos);
  backend_.call("productPropertyState_deleteObjects", {Value(Map{{"type", "ProductPropertyState"},
                                                                 {"productId", "tool"},
                                                                 {"propertyId", "lang"},
                                                                 {"objectId", "client1.test.local"}})});
  // The deleted state was the only key in its section, and the section header has to go with it
  // instead of staying behind empty.
  EXPECT_EQ(text("clients/client1.test.local.ini").find("tool-install"), std::string::npos);

  call("group_insertObject", Map{{"type", "HostGroup"}, {"id", "room1"}, {"description", "Room; one"}});
  call("objectToGroup_insertObject",
       Map{{"type", "ObjectToGroup"}, {"groupType", "HostGroup"}, {"groupId", "room1"}, {"objectId", "client1.test.local"}});
  call("group_insertObject", Map{{"type", "ProductGroup"}, {"id", "tools"}});
  call("objectToGroup_insertObject",
       Map{{"type", "ObjectToGroup"}, {"groupType", "ProductGroup"}, {"groupId", "tools"}, {"objectId", "tool"}});
  // Inserted again the group keeps its members.
  call("group_insertObject", Map{{"type", "HostGroup"}, {"id", "room1"}, {"notes", "second"}});
  // Members are stored as keys with the value 1 in the group's own section, sorted in among the
  // group's description and notes. Replacing the group's fields must therefore tell those two keys
  // from members.
  EXPECT_EQ(text("clientgroups.ini"),
            "[room1]\n"
            "client1.test.local = 1\n"
            "description = \n"
            "notes = second\n"
            "\n");
  // The group type selects the file: host groups go to clientgroups.ini and product groups here,
  // with the same layout in both.
  EXPECT_EQ(text("productgroups.ini"),
            "[tools]\n"
            "description = \n"
            "notes = \n"
            "tool = 1\n"
            "\n");
  backend_.call("objectToGroup_deleteObjects", {Value(Map{{"type", "ObjectToGroup"},
                                                          {"groupType", "ProductGroup"},
                                                          {"groupId", "tools"},
                                                          {"objectId", "tool"}})});
  // Losing its last member does not remove a group. Its section stays with its own two fields,
  // unlike a [tool-install] section that has run empty.
  EXPECT_EQ(text("productgroups.ini"), "[tools]\ndescription = \nnotes = \n\n");
  // The client is still a member at this point. The membership has no place outside the group's
  // section, so it disappears together with the group and no text is left.
  backend_.call("group_deleteObjects", {Value(Map{{"type", "HostGroup"}, {"id", "room1"}})});
  EXPECT_EQ(text("clientgroups.ini"), "");
}

// A property of the plain class holds text values, as a text property does: the control file
// keeps it as one, values and flags included.
TEST_F(FileBackendWriteTest, APlainPropertyReadsBackAsATextProperty) {
  call("product_insertObject", Map{{"type", "LocalbootProduct"}, {"id", "tool"}, {"productVersion", "1.0"},
                                   {"packageVersion", "1"}, {"name", "Tool"}});
  call("productProperty_insertObject", Map{{"type", "ProductProperty"},
                                           {"productId", "tool"},
                                           {"productVersion", "1.0"},
                                           {"packageVersion", "1"},
                                           {"propertyId", "lang"},
                                           {"possibleValues", List{"de", "en"}},
                                           {"editable", true},
                                           {"multiValue", true},
                                           {"defaultValues", List{"de", "en"}}});
  // Read by a new backend, because the change of class shows only once the property has been
  // through the control file.
  const ObjectList read = fresh().call("productProperty_getObjects").objects();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0]->getType(), "UnicodeProductProperty");
  EXPECT_EQ(read[0]->get("possibleValues"), Value(List{"de", "en"}));
  EXPECT_EQ(read[0]->get("defaultValues"), Value(List{"de", "en"}));
  EXPECT_EQ(read[0]->get("editable"), Value(true));
  EXPECT_EQ(read[0]->get("multiValue"), Value(true));
}

TEST_F(FileBackendWriteTest, ProductsTheirPropertiesAndTheCascadesOfTheLastVersion) {
  add_client("client1.test.local");
  for (const char* version : {"1.0", "2.0"}) {
    // Each version of a product has its own control file, so the loop leaves two files, and either
    // can be deleted without the other.
    call("product_insertObject", Map{{"type", "LocalbootProduct"}, {"id", "tool"}, {"productVersion", version},
                                     {"packageVersion", "1"}, {"name", "Tool"}});
  }
  call("productDependency_insertObject", Map{{"type", "ProductDependency"},
                                             {"productId", "tool"},
                                             {"productVersion", "1.0"},
                                             {"packageVersion", "1"},
                                             {"productAction", "setup"},
                                             {"requiredProductId", "other"},
                                             {"requiredInstallationStatus", "installed"}});
  // Both the dependency and this property belong to version 1.0; version 2.0 has neither, which is
  // why the later queries can expect exact counts.
  call("productProperty_insertObject", Map{{"type", "BoolProductProperty"},
                                           {"productId", "tool"},
                                           {"productVersion", "1.0"},
                                           {"packageVersion", "1"},
                                           {"propertyId", "reboot"},
                                           {"defaultValues", List{false}}});
  // Updating a property the file lacks appends it.
  call("productProperty_updateObject", Map{{"type", "UnicodeProductProperty"},
                                           {"productId", "tool"},
                                           {"productVersion", "1.0"},
                                           {"packageVersion", "1"},
                                           {"propertyId", "lang"},
                                           {"possibleValues", List{"de"}},
                                           {"defaultValues", List{"de"}}});
  // An update of the product keeps them; an insert drops them.
  call("product_updateObject", Map{{"type", "LocalbootProduct"}, {"id", "tool"}, {"productVersion", "1.0"},
                                   {"packageVersion", "1"}, {"description", "updated"}});
  FileBackend reader = fresh();
  // The two are "reboot" and "lang". They live in the same file as the product itself, so an
  // update that rewrote the file from the product object alone would lose them.
  EXPECT_EQ(reader.call("productProperty_getObjects", {}, Map{{"productVersion", "1.0"}}).objects().size(), 2u);
  EXPECT_EQ(reader.call("productDependency_getObjects").objects().size(), 1u);
  // The update left out the name, so "Tool" has to come from the stored product while the
  // description comes from the update.
  const ObjectList updated = reader.call("product_getObjects", {}, Map{{"productVersion", "1.0"}}).objects();
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(types::to_text(updated[0]->get("description")), "updated");
  EXPECT_EQ(types::to_text(updated[0]->get("name")), "Tool");
  // The file name is made of id, product version, package version and type: tool_1.0-1.localboot.
  // Control files use "key: value" lines and capitalised section names, not the INI layout of the
  // other files.
  const std::string control = text("products/tool_1.0-1.localboot");
  EXPECT_NE(control.find("[ProductDependency]\n"), std::string::npos) << control;
  EXPECT_NE(control.find("name: reboot\n"), std::string::npos) << control;

  // The client's state names version 1.0 and the depot's names 2.0. The deletes below show that
  // the cascade depends on whether any version of the product is left, not on the version a state
  // records.
  call("productOnClient_insertObject", Map{{"type", "ProductOnClient"}, {"productId", "tool"},
                                           {"productType", "LocalbootProduct"}, {"clientId", "client1.test.local"},
                                           {"installationStatus", "installed"}, {"productVersion", "1.0"},
                                           {"packageVersion", "1"}});
  call("productOnDepot_insertObject", Map{{"type", "ProductOnDepot"}, {"productId", "tool"},
                                          {"productType", "LocalbootProduct"}, {"productVersion", "2.0"},
                                          {"packageVersion", "1"}, {"depotId", std::string(kServer)}});
  // Deleting one version while another remains keeps the client states.
  backend_.call("product_deleteObjects", {Value(Map{{"type", "LocalbootProduct"}, {"id", "tool"},
                                                    {"productVersion", "1.0"}, {"packageVersion", "1"}})});
  EXPECT_FALSE(fs::exists(tree() / "products/tool_1.0-1.localboot"));
  // The client's state refers to the very version just deleted, and it still stays because version
  // 2.0 of the product exists.
  EXPECT_NE(text("clients/client1.test.local.ini").find("[tool-state]"), std::string::npos);
  EXPECT_NE(text("depots/config.test.local.ini").find("[tool-state]"), std::string::npos);
  // Deleting the last version takes its client states with it.
  backend_.call("product_deleteObjects", {Value(Map{{"type", "LocalbootProduct"}, {"id", "tool"},
                                                    {"productVersion", "2.0"}, {"packageVersion", "1"}})});
  EXPECT_FALSE(fs::exists(tree() / "products/tool_2.0-1.localboot"));
  EXPECT_EQ(text("clients/client1.test.local.ini").find("[tool-state]"), std::string::npos);
  // The depot's state goes as well, so after the last version neither kind of host keeps a section
  // for the product.
  EXPECT_EQ(text("depots/config.test.local.ini").find("[tool-state]"), std::string::npos);
}

TEST_F(FileBackendWriteTest, DeletingAClientRemovesItsFileKeyAndStates) {
  add_client("client1.test.local");
  add_client("client2.test.local");
  call("group_insertObject", Map{{"type", "HostGroup"}, {"id", "room1"}});
  call("objectToGroup_insertObject",
       Map{{"type", "ObjectToGroup"}, {"groupType", "HostGroup"}, {"groupId", "room1"}, {"objectId", "client1.test.local"}});
  backend_.call("host_deleteObjects", {Value(Map{{"type", "KelmClient"}, {"id", "client1.test.local"}})});
  EXPECT_FALSE(fs::exists(tree() / "clients/client1.test.local.ini"));
  EXPECT_TRUE(fs::exists(tree() / "clients/client2.test.local.ini"));
  // Both clients had the same key, yet only client1's line is gone: lines are removed by host id,
  // not by key. The server stays first because its key sorts lower.
  EXPECT_EQ(read_file(keys()), fmt::format("{}:{}\nclient2.test.local:{}\n", kServer, kServerKey, kClientKey));
  // The membership is removed with the client, but the group itself stays, now without members.
  EXPECT_EQ(text("clientgroups.ini"), "[room1]\ndescription = \nnotes = \n\n");
}

// A host delete first finds everything it takes with it, so a cascade either runs whole or leaves
// everything as it was; software whose name holds ";" goes with its client.
TEST_F(FileBackendWriteTest, AHostDeleteTakesAllItsDependantsOrNone) {
  call("product_insertObject", Map{{"type", "LocalbootProduct"}, {"id", "tool"}, {"productVersion", "1.0"},
                                   {"packageVersion", "1"}});
  // Gives the configuration server a dependant of its own, which is needed for the last check of
  // this test.
  call("productOnDepot_insertObject", Map{{"type", "ProductOnDepot"}, {"productId", "tool"},
                                          {"productType", "LocalbootProduct"}, {"productVersion", "1.0"},
                                          {"packageVersion", "1"}, {"depotId", std::string(kServer)}});
  call("config_insertObject", Map{{"type", "UnicodeConfig"}, {"id", "some.config"}, {"defaultValues", List{"a"}}});
  // Gives a client one dependant of each kind in different places: a config state and a product
  // state in its INI file, and software in its own .sw file under audit. A cascade has to reach
  // both files.
  const auto add_dependants = [&](const std::string& client) {
    add_client(client);
    call("configState_insertObject",
         Map{{"type", "ConfigState"}, {"configId", "some.config"}, {"objectId", client}, {"values", List{"b"}}});
    call("productOnClient_insertObject", Map{{"type", "ProductOnClient"}, {"productId", "tool"},
                                             {"productType", "LocalbootProduct"}, {"clientId", client},
                                             {"actionRequest", "setup"}});
    // The ";" in the name has to be escaped in the file and restored on reading; if it were not,
    // the cascade would look for software under a name that no longer matches.
    call("auditSoftwareOnClient_insertObject",
         Map{{"type", "AuditSoftwareOnClient"}, {"name", "7-Zip; x64"}, {"version", "19.00"}, {"subVersion", ""},
             {"language", ""}, {"architecture", "x64"}, {"clientId", client}});
  };
  // Counts config and product states only. Software is left out so that the count can still be
  // taken when the client's .sw file cannot be read.
  const auto states_of = [&](const std::string& client) {
    return get("configState", Map{{"objectId", client}}).size() + get("productOnClient", Map{{"clientId", client}}).size();
  };
  const auto delete_host = [&](std::string_view type, const std::string& id) {
    backend_.call("host_deleteObjects", {Value(Map{{"type", std::string(type)}, {"id", id}})});
  };

  add_dependants("client1.test.local");
  // Makes sure there is something to delete, since a count of zero afterwards would prove nothing
  // otherwise. It is a lower bound, as the template's [generalconfig] entry may add to the config
  // state and product state inserted here.
  ASSERT_GE(states_of("client1.test.local"), 2u);
  delete_host("KelmClient", "client1.test.local");
  EXPECT_EQ(states_of("client1.test.local"), 0u);
  EXPECT_TRUE(get("auditSoftwareOnClient", Map{{"clientId", "client1.test.local"}}).empty());
  EXPECT_FALSE(fs::exists(tree() / "clients/client1.test.local.ini"));

  // A software file that cannot be read stops the delete before anything is gone.
  add_dependants("client2.test.local");
  const std::size_t states = states_of("client2.test.local");
  // The file is replaced by a directory of the same name. Reading that as a file fails for every
  // user, whereas taking away permissions would not stop a test run as root.
  fs::remove(tree() / "audit/client2.test.local.sw");
  fs::create_directory(tree() / "audit/client2.test.local.sw");
  EXPECT_ANY_THROW(delete_host("KelmClient", "client2.test.local"));
  // The states have to be complete after the failure. That holds only if the unreadable software
  // is found before the first state is removed, so collecting the dependants must come before
  // deleting them.
  EXPECT_EQ(states_of("client2.test.local"), states);
  EXPECT_TRUE(fs::exists(tree() / "clients/client2.test.local.ini"));

  // The configuration server is not deleted, nor are its products on depot.
  delete_host("KelmConfigserver", std::string(kServer));
  // The refused delete must stop its cascade too. Without that the server would stay but lose the
  // product that was put on it above.
  EXPECT_EQ(get("productOnDepot", Map{{"depotId", std::string(kServer)}}).size(), 1u);
}

// Two writers that each read a file, change it and write it back take turns: neither write drops
// the other's change.
TEST_F(FileBackendWriteTest, TwoWritersOfOneFileLoseNoChange) {
  constexpr int kEach = 25;
  // One slot per thread: each writer touches only its own element and the vector is not resized,
  // so no lock is needed. The slots are read after both threads have been joined.
  std::vector<std::string> failures(2);
  // An exception that left a thread's function would end the whole process through std::terminate,
  // so it is caught and its text kept for the main thread to report.
  const auto writer = [&](int who) {
    try {
      // Each thread has its own backend, so taking turns has to work between separate instances
      // that share nothing but the files. A lock held inside one backend object would not be
      // enough.
      FileBackend backend = fresh();
      for (int i = 0; i < kEach; ++i) {
        // The room1 group is never inserted as such; its first membership creates the section. The
        // ids contain the writer's number, w0-0 to w0-24 and w1-0 to w1-24, so no two inserts are
        // the same.
        backend.call("objectToGroup_insertObject", {Value(Map{{"type", "ObjectToGroup"},
                                                              {"groupType", "HostGroup"},
                                                              {"groupId", "room1"},
                                                              {"objectId", fmt::format("w{}-{}.test.local", who, i)}})});
      }
    } catch (const std::exception& error) {
      failures[static_cast<std::size_t>(who)] = error.what();
    }
  };
  std::thread first(writer, 0);
  std::thread second(writer, 1);
  first.join();
  second.join();
  // Checked before the count, so that a writer that stopped with an error shows up by its message
  // and not just as missing members.
  EXPECT_EQ(failures, (std::vector<std::string>{"", ""}));
  // Two writers with 25 members each must give 50. If both read the file before either wrote it,
  // the later write would drop the other's entry and the count would fall short.
  EXPECT_EQ(get("objectToGroup", Map{{"groupId", "room1"}}).size(), 2u * kEach) << text("clientgroups.ini");
}

TEST(FileBackendAuditNumbers, SoftwareGoesAboveTheHighestAndHardwareTakesTheLowestFree) {
  // One set of section names with the number each rule should pick from it. Both rules look only
  // at the number after the last underscore, whatever the text before it.
  struct Case {
    std::vector<std::string> sections;
    long software;
    long hardware;
  };
  // Software takes the highest number plus one and leaves gaps alone: 0 and 5 give 6. Hardware
  // fills the first gap: 0 and 2 give 1, and a lone 1 gives 0. In the last case a_b_3 counts as 3,
  // so the numbers 3, 0 and 1 give 4 for software and 2 for hardware. With no sections both start
  // at 0.
  const std::vector<Case> cases = {
      {{}, 0, 0},
      {{"software_0", "software_5"}, 6, 1},
      {{"hardware_0", "hardware_2"}, 3, 1},
      {{"hardware_1"}, 2, 0},
      {{"a_b_3", "x_0", "y_1"}, 4, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_software_number(c.sections), c.software);
    EXPECT_EQ(lowest_free_hardware_number(c.sections), c.hardware);
  }
  // A name has a number only if there is an underscore with nothing but digits after it; a
  // trailing letter as in "1x" makes the name count as unnumbered, not as 1.
  EXPECT_FALSE(audit_section_number("software").has_value());
  EXPECT_FALSE(audit_section_number("software_1x").has_value());
  // An unnumbered section is an error when picking a software number; it is not skipped.
  EXPECT_THROW(next_software_number({"software_x"}), exceptions::ValueError);
}

TEST_F(FileBackendWriteTest, SoftwareInventoryFiles) {
  // The numbers 0 and 5 leave a gap, so the next insert shows whether new software goes after the
  // highest number or into the gap.
  write_file(tree() / "audit/global.sw", "[software_0]\nname = old\n\n[software_5]\nname = older\n");
  const Map office{{"type", "AuditSoftware"},       {"name", "Office; 365"}, {"version", "16.0"},
                   {"subVersion", ""},              {"language", "de"},      {"architecture", "x64"},
                   {"windowsSoftwareId", "office"}, {"installSize", 100}};
  call("auditSoftware_insertObject", office);
  // The same software with another install size. The size is not part of what identifies it, so
  // the second insert has to rewrite the existing section and not add a software_7.
  Map again = office;
  again.insert_or_assign("installSize", 200);
  call("auditSoftware_insertObject", again);
  // The two older sections keep their numbers and content, and the new one is software_6, one
  // above the highest. It holds the size from the second insert, and isoperatingsystem is written
  // although it was not given.
  EXPECT_EQ(text("audit/global.sw"),
            "[software_0]\nname = old\n\n[software_5]\nname = older\n\n"
            "[software_6]\n"
            "architecture = x64\n"
            "installsize = 200\n"
            "isoperatingsystem = False\n"
            "language = de\n"
            "name = Office\\; 365\n"
            "subversion = \n"
            "version = 16.0\n"
            "windowssoftwareid = office\n"
            "\n");
  // The filter uses the plain name, so the stored "Office\; 365" has to be unescaped before it is
  // compared.
  ObjectList found = get("auditSoftware", Map{{"name", "Office; 365"}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(types::to_text(found[0]->get("installSize")), "200");
  EXPECT_EQ(get("auditSoftware", Map{{"name", "Off*"}}).size(), 1u);
  // The two sections written by hand count as software too, although they hold nothing but a name.
  EXPECT_EQ(get("auditSoftware").size(), 3u);

  // Software on a client.
  add_client("client1.test.local");
  // The "%" in the name is the other character that needs special treatment in the file; the ident
  // check further down expects it back as a single one.
  const Map on_client{{"type", "AuditSoftwareOnClient"}, {"name", "Office 100%"},  {"version", "16.0"},
                      {"subVersion", ""},                {"language", "de"},       {"architecture", "x64"},
                      {"clientId", "client1.test.local"}, {"binaryName", "office.exe"},
                      {"firstseen", "2026-01-01 00:00:00"}, {"lastseen", "2026-01-01 00:00:00"}};
  call("auditSoftwareOnClient_insertObject", on_client);
  Map used = on_client;
  used.insert_or_assign("usageFrequency", 3);
  // A null value in an update means "leave as it is", so office.exe has to survive while the usage
  // frequency is added.
  used.insert_or_assign("binaryName", Value());
  call("auditSoftwareOnClient_updateObject", used);
  const std::string client_file = text("audit/client1.test.local.sw");
  // The client's file is separate from the global one and starts its own numbering at 0. Each
  // section also stores the client id.
  EXPECT_NE(client_file.find("[software_0]\narchitecture = x64\nbinaryname = office.exe\nclientid = client1.test.local\n"),
            std::string::npos)
      << client_file;
  EXPECT_NE(client_file.find("usagefrequency = 3\n"), std::string::npos) << client_file;
  // Another ending in the directory is no client's file, and "global.sw" is none either.
  write_file(tree() / "audit/client2.test.local.txt", "[software_0]\nname = x\n");
  // Still one object: the .txt file added above is ignored even though its content would parse,
  // and the entries of global.sw are not taken for those of a client named "global".
  found = fresh().call("auditSoftwareOnClient_getObjects").objects();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(types::to_text(found[0]->get("clientId")), "client1.test.local");
  EXPECT_EQ(types::to_text(found[0]->get("usageFrequency")), "3");

  // The idents of the inventory, filtered on their own keys.
  const std::vector<Map> idents = backend_.getIdents("AuditSoftwareOnClient", Map{{"clientId", "client1.test.local"}});
  ASSERT_EQ(idents.size(), 1u);
  // The ident holds the five keys that identify the software, then the client. Fields such as the
  // binary name and the usage frequency are not part of it. Comparing the printed form also fixes
  // the order of the keys.
  EXPECT_EQ(types::repr(Value(idents[0])),
            "{'name': 'Office 100%', 'version': '16.0', 'subVersion': '', 'language': 'de', 'architecture': 'x64', "
            "'clientId': 'client1.test.local'}");
  // The wildcard matches "old" and "older", the two names written by hand at the start.
  EXPECT_EQ(backend_.getIdents("AuditSoftware", Map{{"name", "old*"}}).size(), 2u);
  EXPECT_TRUE(backend_.getIdents("AuditSoftwareOnClient", Map{{"clientId", "other.test.local"}}).empty());

  // Changing the version makes it a different piece of software. Updating software that is not
  // stored is an error, whereas the hardware update in the next test adds the unknown device.
  Map missing = office;
  missing.insert_or_assign("version", "17.0");
  EXPECT_NE(error_of([&] { call("auditSoftware_updateObject", missing); }).find("not found"), std::string::npos);

  // Deleting the client takes its software with it.
  backend_.call("host_deleteObjects", {Value(Map{{"type", "KelmClient"}, {"id", "client1.test.local"}})});
  // The client's only software entry has gone with it, so no text is left under its name in the
  // audit directory.
  EXPECT_EQ(text("audit/client1.test.local.sw"), "");
  // The map still says 100 for the install size while the file says 200. The delete has to match
  // on the identifying keys alone.
  backend_.call("auditSoftware_deleteObjects", {Value(office)});
  EXPECT_EQ(text("audit/global.sw"), "[software_0]\nname = old\n\n[software_5]\nname = older\n\n");

  if (util::testing::have_python()) {
    // The .sw files are not covered by configparser_view, which looks for .ini files only, so a
    // short script lists the sections of this one.
    const std::string view = util::testing::run_python(
        "import configparser, sys\n"
        "p = configparser.ConfigParser(interpolation=None, delimiters=('=',))\n"
        "p.read(sys.argv[1])\n"
        "print(p.sections())\n",
        {(tree() / "audit/global.sw").string()});
    EXPECT_EQ(view, "['software_0', 'software_5']\n");
  }
}

TEST_F(FileBackendWriteTest, HardwareInventoryFiles) {
  fs::create_directories(dir_.path() / "hwaudit/locales");
  // Defines a single hardware class with two values of different scope. As the expected files
  // below show, the "g" value goes to both the catalogue and the host's file, while the "i" value,
  // the serial number, appears only with the host.
  write_file(dir_.path() / "hwaudit/hw.conf", R"conf(KELM_HARDWARE_CLASSES = [
  {'Class': {'Type': 'STRUCTURAL', 'Kelm': 'COMPUTER_SYSTEM'},
   'Values': [{'Kelm': 'name', 'Type': 'varchar(100)', 'Scope': 'g'},
              {'Kelm': 'serialNumber', 'Type': 'varchar(50)', 'Scope': 'i'}]},
]
)conf");
  Map with_config = options();
  with_config.insert_or_assign("auditHardwareConfigFile", (dir_.path() / "hwaudit/hw.conf").string());
  with_config.insert_or_assign("auditHardwareConfigLocalesDir", (dir_.path() / "hwaudit/locales").string());
  // A second backend is needed because the fixture's own has no hardware configuration. It works
  // on the same tree, so the fixture's text() still reads what it writes.
  FileBackend hw(with_config, [] { return std::string(kServer); });
  // The object model knows the configured classes (as the extended backend tells it).
  objects::set_hardware_config(hw.call("auditHardware_getConfig").value().as_list());
  hw.call("host_insertObject",
          {Value(Map{{"type", "KelmClient"}, {"id", "client1.test.local"}, {"kelmHostKey", std::string(kClientKey)}})});
  // Takes the numbers 0 and 2 and leaves 1 free. The class OTHER is not in the configuration, so
  // these sections also show that entries of an unknown class are left alone.
  write_file(tree() / "audit/client1.test.local.hw", "[hardware_0]\nhardwareclass = OTHER\n\n[hardware_2]\nhardwareclass = OTHER\n");
  // Devices differ only in serial number and first-seen time. A null pointer for the latter
  // becomes a null value in the map, so the key is present but empty.
  const auto device = [](const char* serial, const char* first_seen) {
    return Value(Map{{"type", "AuditHardwareOnHost"},
                     {"hostId", "client1.test.local"},
                     {"hardwareClass", "COMPUTER_SYSTEM"},
                     {"name", "pc; one"},
                     {"serialNumber", serial},
                     {"firstseen", first_seen != nullptr ? Value(first_seen) : Value()},
                     {"lastseen", "2026-01-02 00:00:00"},
                     {"state", 1}});
  };
  hw.call("auditHardwareOnHost_insertObject", {device("S1", "2026-01-01 00:00:00")});
  const std::string host_file = text("audit/client1.test.local.hw");
  // The device takes the free number 1. The section has no host id, unlike the software sections
  // with their client id; sorted, it would stand between hardwareclass and lastseen.
  EXPECT_NE(host_file.find("[hardware_1]\nfirstseen = 2026-01-01 00:00:00\nhardwareclass = COMPUTER_SYSTEM\n"
                           "lastseen = 2026-01-02 00:00:00\nname = pc\\; one\nserialnumber = S1\nstate = 1\n"),
            std::string::npos)
      << host_file;
  // The catalogue got the device too, without the host's keys.
  EXPECT_EQ(text("audit/global.hw"), "[hardware_0]\nhardwareclass = COMPUTER_SYSTEM\nname = pc\\; one\n\n");
  // An update without a first-seen time keeps the stored one; an unknown device is added.
  hw.call("auditHardwareOnHost_updateObject", {device("S1", nullptr)});
  EXPECT_NE(text("audit/client1.test.local.hw").find("firstseen = 2026-01-01 00:00:00\n"), std::string::npos)
      << text("audit/client1.test.local.hw");
  hw.call("auditHardwareOnHost_updateObject", {device("S2", "2026-03-01 00:00:00")});
  // S2 differs from the stored device by its serial number, so it is a new entry. With 0, 1 and 2
  // taken, the lowest free number is 3.
  EXPECT_NE(text("audit/client1.test.local.hw").find("[hardware_3]\n"), std::string::npos);

  const ObjectList found =
      hw.call("auditHardwareOnHost_getObjects", {}, Map{{"hardwareClass", "COMPUTER_SYSTEM"}}).objects();
  ASSERT_EQ(found.size(), 2u);
  // The section itself holds no host id, so the value has to come from which host's file was read.
  EXPECT_EQ(types::to_text(found[0]->get("hostId")), "client1.test.local");
  EXPECT_EQ(types::to_text(found[0]->get("name")), "pc; one");

  // Both devices go in one rewrite of the host's file.
  hw.call("auditHardwareOnHost_deleteObjects", {Value(List{device("S2", nullptr), device("S1", nullptr)})});
  // The remaining sections keep the numbers 0 and 2; nothing is renumbered after a delete.
  EXPECT_EQ(text("audit/client1.test.local.hw"),
            "[hardware_0]\nhardwareclass = OTHER\n\n[hardware_2]\nhardwareclass = OTHER\n\n");
  // A delete for a host without a file leaves it empty.
  hw.call("host_insertObject",
          {Value(Map{{"type", "KelmClient"}, {"id", "client2.test.local"}, {"kelmHostKey", std::string(kClientKey)}})});
  // The object names only the host and the class, and no hardware was ever stored for this client.
  // The call has to finish without an error.
  hw.call("auditHardwareOnHost_deleteObjects",
          {Value(Map{{"type", "AuditHardwareOnHost"}, {"hostId", "client2.test.local"}, {"hardwareClass", "COMPUTER_SYSTEM"}})});
  EXPECT_EQ(text("audit/client2.test.local.hw"), "");
}

}  // namespace file_write_tests
}  // namespace kelm::legacy::backend
