// Large reads over /rpc of a running daemon: the objects of a getObjects answer are written into
// the answer as their rows are read, with the bytes of the same objects encoded as values, and a
// worker does not grow by the size of the answer's objects. Config values are written from their
// shared value lists with the bytes of the plain answer. One client's large reads leave the
// worker's loop to its other callers.
#include <fmt/ranges.h>

#include <algorithm>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/objects/object_registry.hpp"
#include "common/system/text_file.hpp"
#include "common/utils/compression.hpp"
#include "common/utils/msgpack.hpp"
#include "common/utils/text.hpp"
#include "server/backend/mysql/queries.hpp"
#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

class LargeReadTest : public DaemonLoginTest {
 protected:
  // Hosts "pc<n>.example.org" (n from 0, five digits) with the description "host number <n>", in
  // one transaction. The first is written with the backend's inserts; the database copies its row
  // for the others, changing only those two columns (making tens of thousands of objects in this
  // process under the sanitizers would cost more than the rest of the test).
  void make_hosts(int count) {
    auto scope = backend_->mysql().session();
    backend::mysql::Session& session = scope.session();
    {
      backend::mysql::query::InsertBatch batch(session, backend_->mysql().tables(), "HOST", {}, true,
                                                backend::mysql::query::batch_limits(session));
      batch.add(kelm::objects::get_object_type("KelmClient")
                    .fromHash(Map{{"id", "pc00000.example.org"},
                                  {"description", "host number 0"},
                                  {"hardwareAddress", "00:11:22:33:44:55"},
                                  {"created", "2024-01-02 03:04:05"},
                                  {"lastSeen", "2024-05-06 07:08:09"}}));
      batch.flush();
    }
    std::vector<std::string> columns;
    std::vector<std::string> values;
    for (const Map& column : session.query("SHOW COLUMNS FROM `HOST`")) {
      const std::string name = column.at("Field").as_string();
      columns.push_back("`" + name + "`");
      values.push_back(name == "hostId"        ? "CONCAT('pc', LPAD(n, 5, '0'), '.example.org')"
                       : name == "description" ? "CONCAT('host number ', n)"
                                               : "h.`" + name + "`");
    }
    session.execute(fmt::format("INSERT INTO `HOST` ({}) SELECT {} FROM `HOST` AS h CROSS JOIN {} "
                                "WHERE h.`hostId` = 'pc00000.example.org' AND n BETWEEN 1 AND {}",
                                fmt::join(columns, ", "), fmt::join(values, ", "), numbers(), count - 1));
    scope.close();
  }

  // Software "software <n>" (n from 0) with long display names, written by the database itself.
  void make_software(int count) {
    auto scope = backend_->mysql().session();
    scope.session().execute(fmt::format(
        "INSERT INTO `SOFTWARE` (`name`, `version`, `subVersion`, `language`, `architecture`, `windowsSoftwareId`, "
        "`windowsDisplayName`, `windowsDisplayVersion`, `installSize`) SELECT CONCAT('software ', n), '1.2.3', '', "
        "'de', 'x64', CONCAT('{{', LPAD(n, 8, '0'), '-0000-4000-8000-000000000000}}'), "
        "CONCAT('Software number ', n, ' with a rather long display name ', REPEAT('x', 40)), '1.2.3.4567', n "
        "FROM {} WHERE n < {}",
        numbers(), count));
    scope.close();
  }

  // The numbers 0 to 99999 as column `n` of a derived table, from five digits.
  static std::string numbers() {
    const std::string digit = "(SELECT 0 AS d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL "
                              "SELECT 4 UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 "
                              "UNION ALL SELECT 9)";
    return fmt::format("(SELECT d0.d + 10 * d1.d + 100 * d2.d + 1000 * d3.d + 10000 * d4.d AS n "
                       "FROM {0} d0, {0} d1, {0} d2, {0} d3, {0} d4) AS numbers",
                       digit);
  }

  // The answer's body (decompressed) to one request body; its head stays in `head_`.
  std::string post(const std::string& body, const std::string& content_type, const std::string& encoding = {}) {
    const fs::path file = dir_.path() / "request.body";
    std::ofstream(file, std::ios::binary) << body;
    const fs::path answer = dir_.path() / "answer.body";
    const fs::path head = dir_.path() / "answer.head";
    std::vector<std::string> args{"curl", "-sS", "--fail", "-D", head.string(), "-o", answer.string(), "--cacert",
                                  (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u", "adminuser:admin-secret",
                                  "-H", "Content-Type: " + content_type, "--data-binary", "@" + file.string()};
    if (!encoding.empty()) {
      args.push_back("-H");
      args.push_back("Accept-Encoding: " + encoding);
    }
    args.push_back(fmt::format("https://localhost:{}/rpc", port_));
    (void)kelm::system::execute(args, kelm::system::AllowedExitCodes(), kelm::system::Seconds(300));
    std::string data = kelm::system::read_text_file(answer.string());
    // Small answers go uncompressed.
    head_ = kelm::utils::to_lower(kelm::system::read_text_file(head.string()));
    const bool compressed = head_.find("content-encoding: " + encoding) != std::string::npos;
    return encoding.empty() || !compressed ? data : kelm::utils::decompress_data(data, encoding);
  }

  std::string encode(const Value& value, bool msgpack) {
    return msgpack ? kelm::utils::msgpack_encode(value) : kelm::types::json_encode(value);
  }

  bool chunked() const { return head_.find("transfer-encoding: chunked") != std::string::npos; }

  // The head of the last answer, in lower case.
  std::string head_;
};

Map call(int id, const std::string& method, List params) {
  return Map{{"id", id}, {"method", method}, {"params", std::move(params)}, {"jsonrpc", "2.0"}};
}

// A single call answers from the rows; the same call inside a batch answers from values. The
// single answer is the batch answer's first element byte for byte, in both encodings and with
// and without compression.
TEST_F(LargeReadTest, RowAnswersEqualValueAnswers) {
  make_hosts(300);
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  struct Case {
    std::string method;
    List params;
  } cases[] = {
      {"host_getObjects", List{}},
      {"host_getObjects", List{Value(List{"description"}), Map{{"id", "pc0001*"}}}},
      {"host_getObjects", List{Value(), Map{{"id", "nothing.example.org"}}}},
      {"host_getHashes", List{}},
  };
  for (const Case& c : cases) {
    for (const bool msgpack : {false, true}) {
      const std::string type = msgpack ? "application/msgpack" : "application/json";
      const Value single(call(7, c.method, c.params));
      const Value batch(List{single, Value(call(8, "backend_getInterface", {}))});
      for (const std::string encoding : {"", "gzip", "lz4"}) {
        const std::string streamed = post(encode(single, msgpack), type, encoding);
        const std::string batched = post(encode(batch, msgpack), type, encoding);
        ASSERT_FALSE(streamed.empty()) << log();
        // The batch's first element is the same record, encoded from values.
        const Value records = msgpack ? kelm::utils::msgpack_decode(batched) : kelm::types::json_decode(batched);
        ASSERT_TRUE(records.is_list()) << batched.substr(0, 200);
        EXPECT_EQ(streamed, encode(records.as_list().front(), msgpack)) << c.method << " " << type << " " << encoding;
        EXPECT_EQ(batched.find(streamed), 1u) << c.method << " " << type << " " << encoding;
      }
    }
  }
}

// A large answer leaves in chunks while its rows are written, whole and with the bytes the same
// objects give as values (the call inside a batch), plain and compressed with gzip and deflate; its
// MessagePack rows wait for their count in a temporary file. Small answers and lz4 answers (whose
// frame names its size first) leave whole.
TEST_F(LargeReadTest, ChunkedAnswersArriveWholeAndEqual) {
  make_hosts(6000);
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  const Value large(call(7, "host_getObjects", List{}));
  const Value small(call(7, "host_getObjects", List{Value(), Map{{"id", "pc0001*"}}}));
  for (const bool msgpack : {false, true}) {
    const std::string type = msgpack ? "application/msgpack" : "application/json";
    for (const std::string encoding : {"", "gzip", "deflate", "lz4"}) {
      SCOPED_TRACE(type + " " + encoding);
      const std::string streamed = post(encode(large, msgpack), type, encoding);
      EXPECT_EQ(chunked(), encoding != "lz4") << head_;
      const std::string batched = post(encode(Value(List{large, Value(call(8, "backend_getInterface", {}))}), msgpack),
                                       type, encoding);
      EXPECT_FALSE(chunked()) << head_;
      const Value records = msgpack ? kelm::utils::msgpack_decode(batched) : kelm::types::json_decode(batched);
      ASSERT_TRUE(records.is_list()) << batched.substr(0, 200);
      // The streamed answer is this record's encoding, byte for byte.
      const Value& answer = records.as_list().front();
      EXPECT_EQ(streamed, encode(answer, msgpack));
      // The hosts made here, the fixture's client and the configuration server that the setup run
      // made.
      EXPECT_EQ(answer.as_map().find("result")->as_list().size(), 6002u);

      const std::string few = post(encode(small, msgpack), type, encoding);
      EXPECT_FALSE(chunked()) << head_;
      EXPECT_NE(few.find("pc00019.example.org"), std::string::npos);
    }
  }
}

// configState_getValues answers a single call from one copy of each value list, written straight
// into the answer: the bytes equal those of the same call inside a batch, encoded from values.
TEST_F(LargeReadTest, ConfigValueAnswersEqualValueAnswers) {
  make_hosts(40);
  {
    auto scope = backend_->mysql().session();
    backend::mysql::Session& session = scope.session();
    session.execute("INSERT INTO `CONFIG` (`configId`, `type`) VALUES ('clientconfig.depot.id', 'UnicodeConfig'), "
                    "('kelm.check.enabled', 'BoolConfig'), ('list.config', 'UnicodeConfig')");
    session.execute("INSERT INTO `CONFIG_VALUE` (`configId`, `value`, `isDefault`) VALUES "
                    "('kelm.check.enabled', '0', 1), ('list.config', 'a', 1), ('list.config', 'b', 1)");
    session.execute("INSERT INTO `CONFIG_STATE` (`configId`, `objectId`, `values`) VALUES "
                    "('kelm.check.enabled', 'pc00003.example.org', '[true]'), "
                    "('list.config', 'pc00004.example.org', '[]'), ('other.config', 'pc00005.example.org', '[[]]')");
    scope.close();
  }
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  const List cases[] = {
      List{},
      List{"kelm.check.enabled"},
      List{Value(), List{"pc00003.example.org", "pc00004.example.org", "pc00005.example.org"}},
      List{Value(), Value(), false},
      List{Value(), "nothing.example.org"},
  };
  for (const List& params : cases) {
    const std::string label = kelm::types::json_encode(Value(params));
    for (const bool msgpack : {false, true}) {
      const std::string type = msgpack ? "application/msgpack" : "application/json";
      const Value single(call(7, "configState_getValues", params));
      const Value batch(List{single, Value(call(8, "backend_getInterface", {}))});
      for (const std::string encoding : {"", "gzip"}) {
        const std::string streamed = post(encode(single, msgpack), type, encoding);
        const std::string batched = post(encode(batch, msgpack), type, encoding);
        ASSERT_FALSE(streamed.empty()) << log();
        const Value records = msgpack ? kelm::utils::msgpack_decode(batched) : kelm::types::json_decode(batched);
        ASSERT_TRUE(records.is_list()) << batched.substr(0, 200);
        EXPECT_EQ(streamed, encode(records.as_list().front(), msgpack)) << label << " " << type << " " << encoding;
      }
    }
  }
  // The host's own state over the default, in the answer for every host.
  const Value answer = kelm::types::json_decode(
      post(kelm::types::json_encode(Value(call(1, "configState_getValues", List{}))), "application/json"));
  const Value& result = answer.as_map().at("result");
  EXPECT_EQ(result.as_map().at("pc00003.example.org").as_map().at("kelm.check.enabled"), Value(List{true}));
  EXPECT_EQ(result.as_map().at("pc00002.example.org").as_map().at("kelm.check.enabled"), Value(List{false}));
  EXPECT_EQ(result.as_map().at("pc00004.example.org").as_map().at("list.config"), Value(List{}));
  EXPECT_EQ(result.as_map().at("pc00002.example.org").as_map().at("list.config"), Value(List{"a", "b"}));
}

long vm_rss_kb(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The worker: the one child process of the daemon that serves requests.
pid_t worker_of(pid_t daemon) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == daemon) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

TEST_F(LargeReadTest, LargeAnswerKeepsWorkerMemoryBounded) {
  std::ofstream(dir_.path() / "vozarerid.conf") << "workers = 1\n";
  // Under the address sanitizer freed blocks wait in its quarantine (256 MB by default) before
  // they are reused: keep it small, so that the worker's own memory is measured.
  const std::string sanitizer = env_or_empty("ASAN_OPTIONS");
  ::setenv("ASAN_OPTIONS", (sanitizer.empty() ? "" : sanitizer + ":") .append("quarantine_size_mb=8").c_str(), 1);
  make_hosts(50000);
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers(1));
  const pid_t worker = worker_of(daemon_->pid());
  ASSERT_GT(worker, 0);
  // A first small call brings the worker's pools and caches up.
  (void)post(kelm::types::json_encode(Value(call(1, "host_getObjects", List{Value(), Map{{"id", "pc00001*"}}}))),
             "application/json");
  const long before = vm_rss_kb(worker);
  const std::string answer =
      post(kelm::types::json_encode(Value(call(2, "host_getObjects", List{}))), "application/json");
  const long after = vm_rss_kb(worker);
  EXPECT_NE(answer.find("pc49999.example.org"), std::string::npos);
  EXPECT_LT(after - before, 100 * 1024) << "VmRSS before " << before << " kB, after " << after << " kB";
}

// A client that goes away in the middle of a chunked answer costs the worker nothing: the same
// worker answers the next requests whole.
TEST_F(LargeReadTest, ClientLeavingMidAnswerLeavesTheWorkerHealthy) {
  std::ofstream(dir_.path() / "vozarerid.conf") << "workers = 1\n";
  make_hosts(20000);
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers(1));
  const pid_t worker = worker_of(daemon_->pid());
  ASSERT_GT(worker, 0);
  const std::string body = kelm::types::json_encode(Value(call(2, "host_getObjects", List{})));
  const fs::path file = dir_.path() / "leaving.body";
  std::ofstream(file, std::ios::binary) << body;
  for (const std::string encoding : {"identity", "gzip"}) {
    // Reads slowly and gives up after a second, long before the answer's end.
    const auto output = kelm::system::execute(
        {"curl", "-sS", "-o", "/dev/null", "--limit-rate", "50k", "--max-time", "1", "--cacert",
         (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u", "adminuser:admin-secret", "-H",
         "Content-Type: application/json", "-H", "Accept-Encoding: " + encoding, "--data-binary", "@" + file.string(),
         fmt::format("https://localhost:{}/rpc", port_)},
        kelm::system::AllowedExitCodes{28}, kelm::system::Seconds(60));
    (void)output;
  }
  for (int n = 0; n < 2; ++n) {
    const std::string answer = post(body, "application/json", "gzip");
    EXPECT_TRUE(chunked()) << head_;
    EXPECT_EQ(kelm::types::json_decode(answer).as_map().find("result")->as_list().size(), 20002u);
  }
  EXPECT_EQ(worker_of(daemon_->pid()), worker);
}

// One client's four large reads at once (clients may read the software inventory) leave the
// worker's loop and pool to the other callers: an administrator's small calls meanwhile are
// answered without waiting for the reads, and the large answers arrive whole. The reads ask for
// lz4, whose answers leave whole once written (a frame names its size first): the largest work
// of one answer.
TEST_F(LargeReadTest, LargeReadsOfOneClientStarveNoOtherCaller) {
  constexpr int kSoftware = 60000;
  std::ofstream(dir_.path() / "vozarerid.conf") << "workers = 1\n";
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers(1));
  // Written once the daemon runs: its start removes software that no client has.
  make_software(kSoftware);
  const std::string ca = (dir_.path() / "ssl" / "ca-cert.pem").string();
  const std::string url = fmt::format("https://localhost:{}/rpc", port_);
  const std::string client_jar = (dir_.path() / "reader.cookies").string();
  const std::string admin_jar = (dir_.path() / "caller.cookies").string();
  // Seconds one small call took, connection included; both callers log in with their first.
  const auto call_as = [&](const std::string& jar, const std::string& credentials, const std::string& method) {
    std::vector<std::string> args{"curl", "-sS", "--fail", "-o", "/dev/null", "-w", "%{time_total}", "--cacert", ca,
                                  "-c", jar, "-b", jar, "-H", "Content-Type: application/json", "-d",
                                  fmt::format(R"({{"id":1,"method":"{}","params":[]}})", method)};
    if (!credentials.empty()) args.insert(args.end(), {"-u", credentials});
    args.push_back(url);
    return std::stod(kelm::system::execute(args, {}, kelm::system::Seconds(60)).standard_output);
  };
  (void)call_as(client_jar, "client1.example.org:" + std::string(kClientKey), "backend_getInterface");
  (void)call_as(admin_jar, "adminuser:admin-secret", "host_getIdents");

  kelm::system::ProcessOptions options;
  options.args = {"curl", "-sS", "--fail", "-Z", "--parallel-max", "4", "--cacert", ca, "-b", client_jar, "-H",
                  "Content-Type: application/json", "-H", "Accept-Encoding: lz4", "-d",
                  R"({"id":1,"method":"auditSoftware_getObjects","params":[]})", "-o",
                  (dir_.path() / "software-#1.lz4").string(), url + "?n=[1-4]"};
  options.stdin_mode = kelm::system::Stdio::null;
  options.stdout_mode = kelm::system::Stdio::null;
  options.stderr_mode = kelm::system::Stdio::null;
  kelm::system::Popen reads(std::move(options));
  // The administrator's calls one after another for as long as the reads last.
  std::vector<double> seconds;
  do {
    seconds.push_back(call_as(admin_jar, "", "host_getIdents"));
  } while (!reads.poll());
  ASSERT_EQ(reads.wait_for(kelm::system::Seconds(1)), 0);
  EXPECT_LT(*std::max_element(seconds.begin(), seconds.end()), 1.0)
      << seconds.size() << " calls: " << fmt::format("{}", fmt::join(seconds, " "));

  const std::string first = kelm::system::read_text_file((dir_.path() / "software-1.lz4").string());
  for (int n = 2; n <= 4; ++n) {
    EXPECT_TRUE(first == kelm::system::read_text_file((dir_.path() / fmt::format("software-{}.lz4", n)).string()))
        << "answer " << n << " differs";
  }
  const Value answer = kelm::types::json_decode(kelm::utils::decompress_data(first, "lz4"));
  const List& software = answer.as_map().at("result").as_list();
  ASSERT_EQ(software.size(), static_cast<std::size_t>(kSoftware));
  EXPECT_EQ(software.back().as_map().at("windowsSoftwareId"),
            Value(fmt::format("{{{:08}-0000-4000-8000-000000000000}}", kSoftware - 1)));
}

}  // namespace
}  // namespace vozarerid::e2e
