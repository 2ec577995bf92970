/*
 * Covers the announcement with and without avahi-daemon on the machine. The tests find out at run
 * time whether a daemon answers, and skip where their precondition is not met. The coroutine tests
 * drive register_kelm_services and unregister_kelm_services through `run`, while the browsing test
 * uses AvahiResponder directly.
 */
#include "server/zeroconf/zeroconf.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "common/logging/levels.hpp"
#include "common/system/process.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/log_capture.hpp"
#include "server/config/config.hpp"
#include "server/config/test_support.hpp"
#include "server/zeroconf/avahi_responder.hpp"
#include "server/zeroconf/service_record.hpp"

namespace vozarerid::zeroconf {
namespace {

// Gives the coroutine a loop of its own and returns when it has finished. The future rethrows what
// the coroutine threw, which is how error_of gets to see a failed registration.
void run(boost::asio::awaitable<void> operation) {
  boost::asio::io_context loop;
  auto done = boost::asio::co_spawn(loop, std::move(operation), boost::asio::use_future);
  loop.run();
  done.get();
}

class Announcement : public ::testing::Test {
 protected:
  // One thread, so blocking steps handed to the pool run one after another.
  boost::asio::thread_pool pool_{1};
};

// The role stops the registration before its first log line, and the withdrawal finds no announced
// record, so neither message may appear.
TEST_F(Announcement, ADepotServerAnnouncesNothing) {
  config::testing::ScopedServerRole role("depotserver");
  kelm::testing::LogCapture capture;
  run(register_kelm_services(AnnouncementSettings::from_config(config::config()), pool_.get_executor()));
  run(unregister_kelm_services(pool_.get_executor()));
  EXPECT_FALSE(capture.contains(kelm::logging::INFO, "Register zeroconf service"));
  EXPECT_FALSE(capture.contains(kelm::logging::NOTICE, "Unregister zeroconf service"));
}

TEST_F(Announcement, WithoutAvahiDaemonTheRegistrationFails) {
  config::testing::ScopedServerRole role("configserver");
  try {
    // Serves only to find out whether a daemon runs. If this throws, the registration has to fail
    // with the same connection error; if not, the test is skipped.
    AvahiResponder probe(ResponderScope{});
  } catch (const std::exception&) {
    const auto settings = AnnouncementSettings::from_config(config::config());
    EXPECT_THAT(kelm::testing::error_of([&] { run(register_kelm_services(settings, pool_.get_executor())); }),
                ::testing::HasSubstr("Failed to connect to avahi-daemon"));
    return;
  }
  GTEST_SKIP() << "avahi-daemon runs here";
}

std::string browse() {
  kelm::system::ProcessOptions options;
  // --terminate makes avahi-browse exit after listing what it knows instead of waiting for more,
  // --resolve adds host, address, port and TXT data, and --parsable separates the fields with
  // semicolons.
  options.args = {"avahi-browse", "--terminate", "--resolve", "--parsable", "_kelmcs._tcp"};
  options.stdout_mode = kelm::system::Stdio::pipe;
  options.stderr_mode = kelm::system::Stdio::pipe;
  return kelm::system::Popen(options).communicate({}, kelm::system::Seconds{10}).standard_output;
}

// Announces through the machine's avahi-daemon and finds the service with avahi-browse.
TEST(AvahiResponder, AnAnnouncedServiceIsFoundByBrowsing) {
  std::unique_ptr<AvahiResponder> responder;
  try {
    responder = std::make_unique<AvahiResponder>(ResponderScope{});
  } catch (const std::exception& error) {
    GTEST_SKIP() << "avahi-daemon does not run here: " << error.what();
  }
  // A host in ".local" belongs to avahi's own domain, so its address record is published too and
  // can be resolved below.
  responder->publish(build_service_record("kelm-test.local", 4449, "4.3.55.1",
                                          kelm::types::parse_ip_address("127.0.0.1"), std::nullopt));
  std::string output;
  try {
    output = browse();
  } catch (const std::exception& error) {
    GTEST_SKIP() << "avahi-browse cannot run: " << error.what();
  }
  // The parsable format escapes a space as a backslash and its decimal code, 032.
  EXPECT_THAT(output, ::testing::HasSubstr("KELM\\032config\\032service;_kelmcs._tcp;local"));
  // avahi publishes no address records outside its own domain; the service record still goes out.
  EXPECT_NO_THROW(responder->publish(build_service_record(
      "kelm-test.example.org", 4449, "4.3.55.1", kelm::types::parse_ip_address("127.0.0.1"), std::nullopt)));
  // `output` was read before the second publish, so this checks the address, port and TXT pair of
  // the first record.
  EXPECT_THAT(output, ::testing::HasSubstr(";kelm-test.local;127.0.0.1;4449;\"version=4.3.55.1\""));
  responder->withdraw();
}

}  // namespace
}  // namespace vozarerid::zeroconf
