/*
 * Tests the host names with stub programs and made-up lookups in place of DNS. Several tests
 * measure time or count threads, because the limits on slow answers and the joining of finished
 * threads are part of what callers rely on. The time bounds lie well apart from the delays, so a
 * loaded machine doesn't fail them easily.
 */
#include "common/system/hostnames.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/testing/log_capture.hpp"

namespace kelm::system {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_program;

TEST(Hostnames, HostnameIsTheKernels) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(get_hostname(), name);
}

TEST(Hostnames, DomainOf) {
  // "localhost" has no dot and "a." has nothing after it; both give an empty domain.
  const std::pair<std::string, std::string> cases[] = {
      {"server.branch.lan", "branch.lan"},
      {"host.example.org", "example.org"},
      {"localhost", ""},
      {"a.", ""},
  };
  for (const auto& [fqdn, domain] : cases) EXPECT_EQ(domain_of(fqdn), domain);
}

TEST(Hostnames, FqdnFromHostnameCommand) {
  struct Case {
    std::string body;
    std::optional<std::string> fqdn;
  };
  // What the answer gives is checked with a limit that a loaded machine keeps; the default limit
  // (0.1 s) with a program that answers too late.
  const Case cases[] = {
      {"[ \"$1\" = -f ] && echo ' Server.Branch.LAN '", "server.branch.lan"},
      {"echo vm", std::nullopt},                          // not fully qualified
      {"echo host.example.org; exit 1", std::nullopt},    // must succeed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TempDir bin;
    write_program(bin / "hostname", c.body);
    // The stub directory comes first so that its `hostname` wins; the system directories stay on
    // PATH for programs a stub calls, such as sleep.
    ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
    EXPECT_EQ(fqdn_from_hostname_command(Seconds(30)), c.fqdn);
  }
  {
    TempDir bin;
    // Sleeps far beyond the default limit. The call must return before the 2 s checked below,
    // which shows that it doesn't wait for the program to end.
    write_program(bin / "hostname", "sleep 5; echo late.example.org");
    ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fqdn_from_hostname_command(), std::nullopt);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
  }
  // With no `hostname` program on PATH the result is also no value, not an exception.
  TempDir empty;
  ScopedEnv path("PATH", empty.path());
  EXPECT_EQ(fqdn_from_hostname_command(), std::nullopt);
}

TEST(Hostnames, CollectFromReverseLookups) {
  auto lookup = [](const std::string& address) -> std::vector<std::string> {
    if (address == "10.0.0.1") return {"srv.example.org", "alias.example.org"};
    if (address == "10.0.0.2") return {"10.0.0.2"};  // answered with the address itself
    if (address == "10.0.0.4") {
      // Longer than both the 0.1 s limit and the 1 s bound checked below, so waiting for this
      // lookup would fail the test.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      return {"late.example.org"};
    }
    // Reached for 10.0.0.3.
    throw std::runtime_error("Unknown host");
  };
  kelm::testing::LogCapture log;
  auto start = std::chrono::steady_clock::now();
  auto names = collect_hostnames("me.example.org", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}, lookup);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
  EXPECT_EQ(names, (std::set<std::string>{"localhost", "ip6-loopback", "ip6-localhost", "me.example.org",
                                          "srv.example.org", "alias.example.org"}));
  EXPECT_TRUE(log.contains(logging::INFO, "No hostname for 10.0.0.3: Unknown host"));
  EXPECT_TRUE(log.contains(logging::INFO, "No hostname for 10.0.0.4: DNS lookup for 10.0.0.4 timed out after 0.1 seconds"));
  // Without an FQDN and addresses just the fixed names remain.
  EXPECT_EQ(collect_hostnames(std::nullopt, {}, lookup),
            (std::set<std::string>{"localhost", "ip6-loopback", "ip6-localhost"}));
}

// The kernel lists each thread of the process as one entry of this directory.
std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

// Each lookup thread takes a while to end after it has answered.
struct SlowThreadExit {
  // Runs when the thread ends, after the answer is already there. A caller that didn't join would
  // return within these 100 ms and the thread would still be counted.
  ~SlowThreadExit() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }
};

TEST(Hostnames, AnsweredLookupsLeaveNoThreadBehind) {
  const auto before = thread_count();
  collect_hostnames(std::nullopt, {"10.0.0.1", "10.0.0.2"}, [](const std::string&) {
    // Built on the lookup's own thread, so its destructor delays the end of that thread and not of
    // the test.
    thread_local SlowThreadExit slow;
    return std::vector<std::string>{"a.b.c"};
  });
  // Not an exact match: `before` may include the late lookup of the test above, which can end in
  // the meantime.
  EXPECT_LE(thread_count(), before);
}

}  // namespace
}  // namespace kelm::system
