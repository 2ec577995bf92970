// One caller of /rpc who is no administrator cannot hold the worker's pool: his calls take at most
// half of its threads at once (the rest wait without a thread), and a read of his names at most
// 10 000 filter values. An administrator's call is served while such a caller floods the worker.
#include <fstream>
#include <string>

#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

class PoolShareDaemonTest : public DaemonLoginTest {
 protected:
  // A host_getObjects body whose filter names `count` host ids.
  std::string filter_body(std::size_t count) {
    std::string ids;
    for (std::size_t i = 0; i < count; ++i) ids += fmt::format("{}\"host{}.example.org\"", i == 0 ? "" : ",", i);
    const std::string file = (dir_.path() / fmt::format("filter-{}.json", count)).string();
    std::ofstream(file) << R"({"id":1,"method":"host_getObjects","params":[[],{"id":[)" << ids << "]}]}";
    return file;
  }

  std::string rpc(const std::string& jar, const std::vector<std::string>& credentials, const std::string& body) {
    std::vector<std::string> args = credentials;
    args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    const std::string jar_file = (dir_.path() / (jar + ".cookies")).string();
    std::vector<std::string> command = {"curl", "-sS", "-m", "120", "--cacert",
                                        (dir_.path() / "ssl" / "ca-cert.pem").string(), "-c", jar_file, "-b", jar_file};
    command.insert(command.end(), args.begin(), args.end());
    command.push_back(fmt::format("https://localhost:{}/rpc", port_));
    return kelm::system::execute(command, kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(150))
        .standard_output;
  }
};

TEST_F(PoolShareDaemonTest, AdministratorIsServedWhileAClientFloodsThePool) {
  std::ofstream(dir_.path() / "vozarerid.conf") << "workers = 1\n";
  start_daemon({"--mysql-internal-url", mysql_url(), "--executor-workers", "2"});
  ASSERT_TRUE(wait_for_workers(1));
  const std::vector<std::string> client = {"-u", "client1.example.org:" + std::string(kClientKey)};
  const std::vector<std::string> admin = {"-u", "adminuser:admin-secret"};
  const std::string all_hosts = R"({"id":1,"method":"host_getObjects","params":[[],{}]})";

  // Both sessions exist before the flood: what is measured is one call each.
  ASSERT_THAT(rpc("admin", admin, all_hosts), HasSubstr("client1.example.org"));
  ASSERT_THAT(rpc("client", client, all_hosts), HasSubstr("client1.example.org"));

  // More values than a caller who is no administrator may name; an administrator may.
  const std::string too_many = filter_body(10001);
  EXPECT_THAT(rpc("client", {}, "@" + too_many), HasSubstr("Filter with 10001 values, at most 10000 are allowed"));
  const std::string admin_read = rpc("admin", {}, "@" + too_many);
  EXPECT_THAT(admin_read, HasSubstr(R"("result":[])"));
  EXPECT_THAT(admin_read, ::testing::Not(HasSubstr("Filter with")));

  // The client sends 40 reads of 10 000 ids at once, the administrator one call once the flood
  // has reached the pool: it is not queued behind the flood's calls.
  const std::string jar = (dir_.path() / "client.cookies").string();
  kelm::system::ProcessOptions options;
  options.args = {"curl", "-sS", "-Z", "--parallel-max", "40", "--cacert",
                  (dir_.path() / "ssl" / "ca-cert.pem").string(), "-b", jar, "-H", "Content-Type: application/json",
                  "--data-binary", "@" + filter_body(10000), "-o", "/dev/null",
                  fmt::format("https://localhost:{}/rpc?n=[1-40]", port_)};
  options.stdin_mode = kelm::system::Stdio::null;
  options.stdout_mode = kelm::system::Stdio::null;
  options.stderr_mode = kelm::system::Stdio::null;
  const std::string processing = "JSONRPC request processing: method=host_getObjects";
  const std::size_t before_flood = count_in_log(processing);
  kelm::system::Popen flood(std::move(options));
  ASSERT_TRUE(wait_for_log(processing, before_flood + 2, 120s));
  const std::size_t before = count_in_log(processing);
  const std::string answer = rpc("admin", {}, all_hosts);
  // The calls the pool began meanwhile, the administrator's own among them.
  const std::size_t begun = count_in_log(processing) - before;
  EXPECT_THAT(answer, HasSubstr("client1.example.org"));
  EXPECT_LT(begun, 20u) << "the administrator's call waited for the client's flood";
  EXPECT_EQ(flood.wait_for(kelm::system::Seconds(300)), 0);
}

}  // namespace
}  // namespace vozarerid::e2e
