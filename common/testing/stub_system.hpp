#pragma once
// For tests of code that runs outside programs and reads fixed system paths: a temporary system
// root (common/utils/fixed_paths.hpp) and recording stub programs put first on PATH for the
// scope. Each stub appends "<program> [<arg>] ..." and, unless it is one of the programs that read
// no input, its standard input (lines prefixed "  < ") to "calls.log" of the stub directory, then
// prints "<program>.out" when present and exits with the code in "<program>.exit" (default 0).

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"

namespace kelm::testing {

class StubSystem {
 public:
  // `programs`: the stubs to write; `reading_no_input`: those of them that never read their
  // standard input (a stub run with the caller's terminal as input must not wait for it).
  explicit StubSystem(const std::vector<std::string>& programs, const std::vector<std::string>& reading_no_input = {})
      : root_scope_(root_.path().string()),
        path_scope_("PATH", root_.path() + "/stubs:" + std::string(::getenv("PATH") ? ::getenv("PATH") : "")) {
    std::string no_input = "''";
    for (const auto& program : reading_no_input) no_input += "|" + program;
    for (const auto& program : programs) {
      write_program(stub_path(program),
                    "d=\"$(dirname \"$(readlink -f \"$0\")\")\"\nn=\"$(basename \"$0\")\"\n"
                    "{ printf '%s' \"$n\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'; } >> \"$d/calls.log\"\n"
                    "case \"$n\" in " + no_input + ") ;; *)\n"
                    "  sed 's/^/  < /' >> \"$d/calls.log\";;\nesac\n"
                    "[ -f \"$d/$n.out\" ] && cat \"$d/$n.out\"\n"
                    "[ -f \"$d/$n.exit\" ] && exit \"$(cat \"$d/$n.exit\")\"\nexit 0");
    }
  }
  StubSystem(const StubSystem&) = delete;
  StubSystem& operator=(const StubSystem&) = delete;

  std::string root() const { return root_.path().string(); }
  // A file below the system root ("/etc/passwd").
  void system_file(const std::string& absolute_path, const std::string& content) {
    write_file(root_.path() + absolute_path, content);
  }
  void output(const std::string& program, const std::string& text) { write_file(stub_path(program) + ".out", text); }
  void exit_code(const std::string& program, int code) {
    write_file(stub_path(program) + ".exit", std::to_string(code));
  }
  // The stub of `program` also at a fixed path below the root ("/usr/sbin/grafana-cli"); it logs
  // under its own name.
  void program_at(const std::string& absolute_path, const std::string& program) {
    const std::filesystem::path link = root_.path() + absolute_path;
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(stub_path(program), link);
  }
  // Removes a stub, so the program is missing (unless the machine has one).
  void remove(const std::string& program) { std::filesystem::remove(stub_path(program)); }
  // The recorded calls, one entry per line of the log.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    const std::string text = read_file(root_.path() + "/stubs/calls.log");
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }
  void clear_calls() { std::filesystem::remove(root_.path() / "stubs/calls.log"); }
  std::string stub_path(const std::string& program) const { return root_.path() + "/stubs/" + program; }

 private:
  TempDir root_;
  ScopedSystemRoot root_scope_;
  ScopedEnv path_scope_;
};

}  // namespace kelm::testing
