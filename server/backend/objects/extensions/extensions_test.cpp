/*
 * Runs load_extensions on temporary directories of manifests and compares three results: the
 * returned records, the methods then callable in the registry, and the captured log. The main test
 * mixes two loadable libraries with manifests that must fail, so it also shows that one bad file
 * does not stop the next. The second test covers a directory that does not exist.
 */
#include "server/backend/objects/extensions/extensions.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/logging/levels.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"

namespace vozarerid::backend::rpc {
namespace {

// The temporary stream is destroyed at the end of the statement, so the file is complete before
// the loader reads it.
void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// `methods` is inserted as raw list text, so callers pass the names with their quotes and commas.
std::string manifest(const std::string& library, const std::string& methods) {
  return "# test extension\nconfig = {\n    \"library\": \"" + library + "\",\n    \"methods\": [" + methods +
         "],\n}\n";
}

// Matches by prefix, for messages whose tail is the dynamic loader's own text.
bool logged(const kelm::testing::LogCapture& log, int level, const std::string& prefix) {
  for (const auto& record : log.records()) {
    if (record.levelno == level && record.message.starts_with(prefix)) return true;
  }
  return false;
}

TEST(ExtensionsTest, LibrariesAddAndOverrideMethodsInPathOrder) {
  kelm::testing::TempDir dir;
  write(dir / "10-a.conf", manifest(VOZARERID_TEST_EXTENSION_A,
                                    R"("site_tag", "host_getObjects", "site_old", "_site_helper", "site_inner")"));
  // The relative name resolves to a file in the temporary directory that does not exist, so dlopen
  // fails.
  write(dir / "15-broken.conf", manifest("missing.so", R"("site_x")"));
  write(dir / "17-escape.conf", manifest("../elsewhere.so", R"("site_x")"));
  // "not_there" comes last on purpose: the two names before it are already bound when the lookup
  // throws, and they must stay bound.
  write(dir / "20-b.conf", manifest(VOZARERID_TEST_EXTENSION_B, R"("host_getObjects", "site_tag", "not_there")"));
  write(dir / "readme.txt", "not a manifest");
  // Has the right extension but is no regular file, so it is announced and then skipped.
  std::filesystem::create_directory(dir / "30-dir.conf");

  MethodRegistry registry(std::make_shared<acl::UnprotectedAccess>());
  // The built-in method that 10-a.conf overrides first and 20-b.conf overrides again.
  registry.add({.name = "host_getObjects", .keywords = "filter", .handler = [](BoundArgs&) -> ObjectValue {
                  return Value("built in");
                }});
  ExtensionHost host{.registry = registry};
  kelm::testing::LogCapture log;
  const auto loaded = load_extensions(dir.path(), host);

  // One string per run checks names, order, source file and overwrite flag in a single comparison.
  std::string records;
  for (const auto& record : loaded) {
    records += record.name + "@" + record.file.filename().string() + (record.overwrite ? "(overwrite) " : " ");
  }
  EXPECT_EQ(records,
            "site_tag@10-a.conf host_getObjects@10-a.conf(overwrite) site_old@10-a.conf site_inner@10-a.conf "
            "host_getObjects@20-b.conf(overwrite) site_tag@20-b.conf(overwrite) ");
  // Stops the test here on a wrong count, since the next check indexes the vector.
  ASSERT_EQ(loaded.size(), 6u);
  // The record keeps the signature of the version from 10-a.conf, although 20-b.conf has replaced
  // that method since.
  EXPECT_EQ(loaded[1].signature,
            (std::vector<std::pair<std::string, std::string>>{{"attributes", "list[str] | None"}, {"**filter", ""}}));

  EXPECT_EQ(registry.call(acl::CallContext::internal(), "site_tag").value(), Value("b"));
  // Only 10-a.conf lists site_inner, yet it gives the same value as the site_tag that 20-b.conf
  // put in place.
  EXPECT_EQ(registry.call(acl::CallContext::internal(), "site_inner").value(), Value("b"));
  EXPECT_EQ(registry.call(acl::CallContext::internal(), "host_getObjects").value(), Value("host_getObjects of b"));
  // "_site_helper" is listed but private, while no manifest lists "site_unlisted"; neither may
  // reach the registry.
  EXPECT_FALSE(registry.contains("_site_helper"));
  EXPECT_FALSE(registry.contains("site_unlisted"));
  // A deprecated method is left out of the description unless the argument asks for it.
  EXPECT_FALSE(registry.describe_interface(false).contains("site_old"));
  const auto old = registry.describe_interface(true).at("site_old");
  EXPECT_TRUE(old.deprecated);
  EXPECT_EQ(old.alternative_method, "site_tag");

  const auto file = [&](const char* name) { return (dir / name).string(); };
  EXPECT_TRUE(log.contains(kelm::logging::INFO, "Reading rpc extension methods from '" + file("10-a.conf") + "'"));
  EXPECT_TRUE(log.contains(kelm::logging::INFO, "Reading rpc extension methods from '" + file("30-dir.conf") + "'"));
  EXPECT_TRUE(log.contains(kelm::logging::INFO, "Adding rpc extension method 'site_inner'"));
  EXPECT_TRUE(log.contains(kelm::logging::WARNING,
                           "Extender '" + file("20-b.conf") + "' is overriding method host_getObjects"));
  EXPECT_TRUE(logged(log, kelm::logging::ERROR, "Failed to load extension file '" + file("15-broken.conf") + "' "));
  EXPECT_TRUE(
      log.contains(kelm::logging::ERROR, "Failed to load extension file '" + file("17-escape.conf") +
                                             "' library '../elsewhere.so' lies outside the extension directory"));
  EXPECT_TRUE(log.contains(kelm::logging::ERROR, "Failed to load extension file '" + file("20-b.conf") + "' library '" +
                                                     VOZARERID_TEST_EXTENSION_B +
                                                     "' does not register method 'not_there'"));
  // A file without the ".conf" extension is not even announced.
  EXPECT_FALSE(logged(log, kelm::logging::INFO, "Reading rpc extension methods from '" + file("readme.txt")));
}

TEST(ExtensionsTest, AMissingDirectoryLoadsNothing) {
  MethodRegistry registry(std::make_shared<acl::UnprotectedAccess>());
  ExtensionHost host{.registry = registry};
  EXPECT_TRUE(load_extensions("/nonexistent/extend.d", host).empty());
}

}  // namespace
}  // namespace vozarerid::backend::rpc
