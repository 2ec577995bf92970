#include "rangepatch/http_patcher.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/testing/temp_dir.hpp"
#include "common/system/process.hpp"
#include "rangepatch/test_files_testing.hpp"
#include "rangepatch/zsync.hpp"

namespace kelm::rangepatch {
namespace {

namespace fs = std::filesystem;
using kelm::testing::TempDir;
using testing::random_bytes;
using testing::read_file;
using testing::write_file;

// A loopback HTTP server that answers each request with what `answer` makes of its Range header
// and closes the connection. Ports come from the range set aside for these tests.
class RangeServer {
 public:
  using Answer = std::function<std::string(const std::string& range)>;

  explicit RangeServer(Answer answer, int first_port = 24200, int last_port = 24229) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    for (port_ = first_port; port_ <= last_port; ++port_) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port_));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    }
    if (port_ > last_port || ::listen(fd_, 16) != 0) throw std::runtime_error("no free test port");
    thread_ = std::thread([this] { serve(); });
  }
  ~RangeServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string url(const std::string& path = "/file.bin") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  std::vector<std::string> ranges() const {
    std::lock_guard lock(mutex_);
    return ranges_;
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      std::string range;
      const auto at = request.find("\r\nRange: bytes=");
      if (at != std::string::npos) range = request.substr(at + 15, request.find("\r\n", at + 2) - at - 15);
      {
        std::lock_guard lock(mutex_);
        ranges_.push_back(range);
      }
      const std::string response = answer_(range);
      std::size_t sent = 0;
      while (sent < response.size()) {
        const ssize_t n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(client);
    }
  }

  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> ranges_;
};

std::vector<std::pair<std::uint64_t, std::uint64_t>> parse_ranges(const std::string& text) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto comma = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, comma - start);
    const auto dash = item.find('-');
    ranges.emplace_back(std::stoull(item.substr(0, dash)), std::stoull(item.substr(dash + 1)));
    start = comma + 1;
  }
  return ranges;
}

std::string single_range(const std::string& content, std::uint64_t first, std::uint64_t last,
                         std::string body = "\x01") {
  if (body == "\x01") body = content.substr(first, last - first + 1);
  return fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\nContent-Length: {}\r\n\r\n{}", first,
                     last, content.size(), body.size(), body);
}

// Serves the ranges as multipart/byteranges in the given order; the part that starts at
// `short_start` carries only 10 bytes.
std::string multipart(const std::string& content, std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges,
                      std::uint64_t short_start = UINT64_MAX) {
  std::string body;
  for (const auto& [first, last] : ranges) {
    body += fmt::format("\r\n--SEP\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes {}-{}/{}\r\n\r\n",
                        first, last, content.size());
    body += content.substr(first, first == short_start ? 10 : last - first + 1);
  }
  body += "\r\n--SEP--\r\n";
  return fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=SEP\r\n"
                     "Content-Length: {}\r\n\r\n{}",
                     body.size(), body);
}

std::vector<PatchInstruction> remote_blocks(std::size_t count, std::uint64_t size, std::uint64_t stride) {
  std::vector<PatchInstruction> instructions;
  for (std::size_t i = 0; i < count; ++i) instructions.push_back({SOURCE_REMOTE, i * stride, i * stride, size});
  return instructions;
}

std::string run_error(HTTPPatcher& patcher) {
  try {
    patcher.run();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

class HTTPPatcherTest : public ::testing::Test {
 protected:
  // The bytes that the instructions of `remote_blocks` put into the target.
  std::string expected(const std::vector<PatchInstruction>& instructions) {
    std::string result(content_.size(), '\0');
    for (const auto& i : instructions) result.replace(i.target_offset, i.size, content_.substr(i.source_offset, i.size));
    return result.substr(0, instructions.back().target_offset + instructions.back().size);
  }
  TempDir dir_;
  const std::string content_ = random_bytes(300000, 11);
};

TEST_F(HTTPPatcherTest, MultipartPartsInAnyOrderAndLeftOutPartsAskedAgain) {
  // The first answer leaves out its last range and lists the others backwards.
  int answers = 0;
  RangeServer server([&](const std::string& range) {
    auto ranges = parse_ranges(range);
    if (answers++ == 0) ranges.pop_back();
    std::reverse(ranges.begin(), ranges.end());
    return ranges.size() == 1 ? single_range(content_, ranges[0].first, ranges[0].second) : multipart(content_, ranges);
  });
  const auto instructions = remote_blocks(40, 1000, 7000);
  TargetFile target(dir_ / "target");
  HTTPPatcher patcher(instructions, target, server.url() + "?query=1", {{"X-Test", "yes"}});
  patcher.run();
  target.close();
  EXPECT_TRUE(read_file(dir_ / "target") == expected(instructions));
  const auto ranges = server.ranges();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(parse_ranges(ranges[0]).size(), 30u);
  EXPECT_EQ(ranges[1], "203000-203999,210000-210999,217000-217999,224000-224999,231000-231999,238000-238999,"
                       "245000-245999,252000-252999,259000-259999,266000-266999,273000-273999");
  EXPECT_EQ(patcher.total_position(), patcher.total_size());
}

TEST_F(HTTPPatcherTest, SingleRangeAnswersAreReadToTheirLastByte) {
  // One more than a multiple of the chunk size.
  const std::vector<PatchInstruction> instructions{{SOURCE_REMOTE, 5, 0, 2 * 65536 + 1}, {SOURCE_REMOTE, 200000, 131073, 10}};
  RangeServer server([&](const std::string& range) {
    const auto first = parse_ranges(range).front();
    return single_range(content_, first.first, first.second);
  });
  TargetFile target(dir_ / "target");
  HTTPPatcher patcher(instructions, target, server.url());
  patcher.run();
  target.close();
  EXPECT_TRUE(read_file(dir_ / "target") == content_.substr(5, 2 * 65536 + 1) + content_.substr(200000, 10));
  EXPECT_EQ(server.ranges(), (std::vector<std::string>{"5-131077,200000-200009", "200000-200009"}));
}

TEST_F(HTTPPatcherTest, BadAnswers) {
  const std::string whole_file =
      fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", content_.size(), content_);
  const struct {
    std::string answer;
    std::string error;
  } cases[] = {
      // A server that ignores Range.
      {whole_file, "Content-Range header missing"},
      {single_range(content_, 1, 2), "Failed to parse Content-Range: Content-Range bytes 1-2/300000 does not match "
                                     "any requested ranges [PatchInstruction(source=-1, source_offset=0, "
                                     "target_offset=0, size=1000)]"},
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: lines 0-999/300000\r\nContent-Length: 0\r\n\r\n",
       "Invalid Content-Range unit lines"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\nnot \xff here", ""},
      {single_range(content_, 0, 999, content_.substr(0, 500)), "Failed to read data"},
      {"HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges\r\n\r\n", "No boundary found in Content-Type"},
      {"HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=SEP\r\n\r\n"
       "\r\n--SEP\r\nContent-Type: text/plain\r\n\r\nabc\r\n--SEP--\r\n",
       "Content-Range header missing in part #0"},
  };
  for (const auto& c : cases) {
    RangeServer server([&](const std::string&) { return c.answer; });
    TargetFile target(dir_ / "target");
    HTTPPatcher patcher(remote_blocks(1, 1000, 0), target, server.url());
    const std::string error = run_error(patcher);
    if (c.error.empty()) {
      EXPECT_EQ(error, fmt::format("Failed to fetch ranges from {}: 404 - not \xef\xbf\xbd here", server.url()));
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST_F(HTTPPatcherTest, AnAnswerThatCompletesNothingEndsTheRun) {
  RangeServer server([&](const std::string&) { return single_range(content_, 0, 999, content_.substr(0, 10)); });
  TargetFile target(dir_ / "target");
  HTTPPatcher patcher(remote_blocks(1, 1000, 0), target, server.url());
  // A body that ends before its range does fails at once.
  EXPECT_EQ(run_error(patcher), "Failed to read data");
  // A part that stops short of its range leaves its instruction pending; asking for the same
  // ranges a second time without progress is refused.
  RangeServer partial([&](const std::string& range) { return multipart(content_, parse_ranges(range), 5000); });
  HTTPPatcher again(remote_blocks(2, 1000, 5000), target, partial.url());
  EXPECT_EQ(run_error(again),
            "Did not process any instructions with the last request ([PatchInstruction(source=-1, source_offset=5000, "
            "target_offset=5000, size=1000)])");
  EXPECT_EQ(again.requests(), 3);
}

TEST_F(HTTPPatcherTest, AbortAndUnreachableServer) {
  TargetFile target(dir_ / "target");
  HTTPPatcher aborted(remote_blocks(1, 10, 0), target, "http://127.0.0.1:24259/x");
  aborted.abort();
  EXPECT_EQ(run_error(aborted), "Aborted");
  HTTPPatcher unreachable(remote_blocks(1, 10, 0), target, "http://user:secret@127.0.0.1:24259/x");
  const std::string error = run_error(unreachable);
  EXPECT_THAT(error, ::testing::StartsWith("Failed to fetch ranges from http://user:***@127.0.0.1:24259/x: "));
  EXPECT_EQ(unreachable.url(), "http://user:secret@127.0.0.1:24259/x");
}

bool have_nginx() {
  const char* path = std::getenv("PATH");
  const std::string search = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin";
  return system::find_program("nginx", search).has_value();
}

// nginx answers several ranges with multipart/byteranges: the patched file must equal the
// served one.
TEST(HTTPPatcherNginx, RebuildsAChangedFileFromMultipartAnswers) {
  if (!have_nginx()) GTEST_SKIP() << "nginx is not installed";
  TempDir dir;
  fs::create_directories(dir / "www");
  const std::string old_data = random_bytes(400000, 12);
  std::string new_data = old_data;
  for (std::size_t at : {1000u, 50000u, 52000u, 90000u, 300000u}) new_data.replace(at, 100, random_bytes(100, at));
  write_file(dir / "old.bin", old_data);
  write_file(dir / "www" / "new.bin", new_data);
  constexpr int kPort = 24241;
  write_file(dir / "nginx.conf",
             fmt::format("daemon off; master_process off; worker_processes 1; pid {0}/nginx.pid;\n"
                         "error_log {0}/error.log;\nevents {{ worker_connections 16; }}\n"
                         "http {{ access_log off; client_body_temp_path {0}/tmp; proxy_temp_path {0}/tmp;\n"
                         "  fastcgi_temp_path {0}/tmp; uwsgi_temp_path {0}/tmp; scgi_temp_path {0}/tmp;\n"
                         "  server {{ listen 127.0.0.1:{1}; root {0}/www; }} }}\n",
                         dir.path().string(), kPort));
  system::ProcessOptions options;
  options.args = {"nginx", "-p", dir.path().string(), "-c", (dir / "nginx.conf").string(), "-e",
                  (dir / "error.log").string()};
  options.env = system::Environment{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  options.stdin_mode = system::Stdio::null;
  system::Popen nginx(options);
  for (int i = 0; i < 100; ++i) {
    if (read_file(dir / "error.log").find("emerg") != std::string::npos || nginx.poll()) break;
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    if (up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(nginx.poll()) << read_file(dir / "error.log");

  const ZsyncFileInfo info = create_zsync_info(dir / "www" / "new.bin");
  const auto instructions = get_patch_instructions(info, {dir / "old.bin"}, {}, true);
  const std::string url = fmt::format("http://127.0.0.1:{}/new.bin", kPort);
  int requests = 0;
  std::size_t remote_ranges = 0;
  PatchFileOptions patch_options;
  patch_options.expected_sha1 = info.sha1;
  patch_file({dir / "old.bin"}, instructions,
             [&](std::vector<PatchInstruction> remote, TargetFile& target) {
               remote_ranges = remote.size();
               auto patcher = std::make_unique<HTTPPatcher>(std::move(remote), target, url, CaseInsensitiveDict{}, 2);
               ++requests;
               return patcher;
             },
             patch_options);
  nginx.stop();
  EXPECT_EQ(requests, 1);
  EXPECT_GE(remote_ranges, 3u);  // two ranges a request: multipart answers
  EXPECT_TRUE(read_file(dir / "old.bin") == new_data);
}

}  // namespace
}  // namespace kelm::rangepatch
