#pragma once
// For tests of the account helpers, the trust store and the WIM methods: a temporary system root
// (fixed paths) and stub programs first on PATH for chpasswd, smbpasswd, smbldap-passwd, ucr,
// univention-admin, univention-ldapsearch, udm, net, id, getent, update-ca-certificates, systemctl,
// sudo, kelm-set-rights, wimlib-imagex, and hostnamectl, lsb_release and the package tools dpkg, yum,
// zypper and apt-cache. Each stub appends "<program> [<arg>] ..." and its
// standard input (lines prefixed "  < "; not for the programs that read none) to "calls.log" of
// the stub directory, prints "<program>.out" when present and exits with the code in
// "<program>.exit" (default 0).

#include <string>
#include <vector>

#include "common/config/kelm_config.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/utils/ucs.hpp"

namespace vozarerid::utils::testing {

inline constexpr const char* kStubPrograms[] = {"chpasswd", "smbpasswd", "smbldap-passwd", "ucr", "univention-admin",
                                                "univention-ldapsearch", "udm", "net", "id", "getent",
                                                "update-ca-certificates", "systemctl", "sudo", "kelm-set-rights",
                                                "wimlib-imagex", "hostnamectl", "lsb_release", "dpkg", "yum", "zypper", "apt-cache"};

class StubSystem {
 public:
  StubSystem()
      : root_scope_(root_.path().string()),
        path_scope_("PATH", root_.path() + "/stubs:" + std::string(::getenv("PATH") ? ::getenv("PATH") : "")) {
    for (const char* program : kStubPrograms) {
      kelm::testing::write_program(
          stub_path(program),
          "d=\"$(dirname \"$0\")\"\nn=\"$(basename \"$0\")\"\n"
          "{ printf '%s' \"$n\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'; } >> \"$d/calls.log\"\n"
          "case \"$n\" in id|getent|ucr|univention-ldapsearch|update-ca-certificates|wimlib-imagex|hostnamectl|lsb_release|dpkg|yum|zypper|apt-cache) ;; *)\n"
          "  sed 's/^/  < /' >> \"$d/calls.log\";;\nesac\n"
          "[ -f \"$d/$n.out\" ] && cat \"$d/$n.out\"\n"
          "[ -f \"$d/$n.exit\" ] && exit \"$(cat \"$d/$n.exit\")\"\nexit 0");
    }
    // The global configuration file is the one below this root, written there on first use.
    std::filesystem::create_directories(root_.path() / "etc/kelm");
    kelm::config::kelm_config().set_config_file(std::nullopt);
    clear_ucs_cache();
  }
  ~StubSystem() {
    kelm::config::kelm_config().set_config_file(std::nullopt);
    clear_ucs_cache();
  }
  StubSystem(const StubSystem&) = delete;
  StubSystem& operator=(const StubSystem&) = delete;

  std::string root() const { return root_.path().string(); }
  // A file below the system root ("/etc/passwd").
  void system_file(const std::string& absolute_path, const std::string& content) {
    kelm::testing::write_file(root_.path() + absolute_path, content);
  }
  void output(const std::string& program, const std::string& text) {
    kelm::testing::write_file(stub_path(program) + ".out", text);
  }
  void exit_code(const std::string& program, int code) {
    kelm::testing::write_file(stub_path(program) + ".exit", std::to_string(code));
  }
  // Removes a stub, so the program is missing (unless the machine has one).
  void remove(const std::string& program) { std::filesystem::remove(stub_path(program)); }
  // The recorded calls, one entry per line of the log.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    const std::string text = kelm::testing::read_file(root_.path() + "/stubs/calls.log");
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }
  void clear_calls() { std::filesystem::remove(root_.path() / "stubs/calls.log"); }

 private:
  std::string stub_path(const std::string& program) const { return root_.path() + "/stubs/" + program; }

  kelm::testing::TempDir root_;
  kelm::testing::ScopedSystemRoot root_scope_;
  kelm::testing::ScopedEnv path_scope_;
};

}  // namespace vozarerid::utils::testing
