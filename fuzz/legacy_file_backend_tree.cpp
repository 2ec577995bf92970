// The file backend's reads on arbitrary INI files of its tree: the first byte picks the file (a
// client file, the configuration server's depot file, config.ini or a group file), the rest is
// its content. Every get operation either refuses the tree with an error or returns objects.
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "legacy/backend/file_backend.hpp"

namespace fs = std::filesystem;
using kelm::types::Map;

namespace {

constexpr const char* kServerId = "config.fuzz.local";

// A tree below TMPDIR for the whole run, removed at exit.
struct Tree {
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "fuzz-file-tree-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) __builtin_trap();
    base = pattern;
    for (const char* dir : {"clients", "depots", "products", "audit", "templates"}) fs::create_directories(base / dir);
    std::ofstream(base / "pckeys") << kServerId << ":0123456789abcdef0123456789abcdef\n";
    std::ofstream(base / "products" / "tool_1.0-1.localboot")
        << "[Package]\nversion: 1\n[Product]\ntype: localboot\nid: tool\nversion: 1.0\n"
           "[ProductProperty]\nname: lang\nvalues: [\"de\"]\n";
    backend = std::make_unique<kelm::legacy::backend::FileBackend>(
        Map{{"basedir", base.string()},
            {"hostkeyfile", (base / "pckeys").string()},
            {"fileusername", std::string(::getpwuid(::geteuid())->pw_name)},
            {"filegroupname", std::string(::getgrgid(::getegid())->gr_name)},
            {"depotid", kServerId}},
        [] { return std::string(kServerId); });
  }
  ~Tree() {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  fs::path base;
  std::unique_ptr<kelm::legacy::backend::FileBackend> backend;
};

Tree& tree() {
  static Tree made;
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Tree& t = tree();
  const char* files[] = {"clients/client.fuzz.local.ini", "depots/config.fuzz.local.ini", "config.ini",
                         "clientgroups.ini", "productgroups.ini"};
  for (const char* file : files) std::ofstream(t.base / file, std::ios::trunc) << "";
  std::ofstream(t.base / files[data[0] % 5], std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  for (const char* operation : {"host_getObjects", "config_getObjects", "configState_getObjects", "product_getObjects",
                                "productProperty_getObjects", "productOnDepot_getObjects", "productOnClient_getObjects",
                                "productPropertyState_getObjects", "group_getObjects", "objectToGroup_getObjects"}) {
    try {
      for (const auto& object : t.backend->call(operation).objects()) {
        if (!object) __builtin_trap();
      }
    } catch (const std::exception&) {
    }
  }
  return 0;
}
