// Names of uploads sent by bus peers: whatever the name, the upload either refuses it or creates
// its file inside the destination directory, never elsewhere.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/messagebus/file_transfer.hpp"
#include "common/messagebus/message.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kelm::messagebus::Message;
using kelm::messagebus::MessageType;

// <tmp>/upload-name-<pid>/{dest,dest/inner,sibling}, with a link from dest to sibling.
const fs::path& base() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("upload-name-" + std::to_string(::getpid()));
    fs::create_directories(d / "dest" / "inner");
    fs::create_directories(d / "sibling");
    std::error_code ignored;
    fs::create_symlink(d / "sibling", d / "dest" / "out", ignored);
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("upload-name-" + std::to_string(::getpid()))); });
    return d;
  }();
  return dir;
}

asio::awaitable<void> ignore(Message) { co_return; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& dir = base();
  kelm::messagebus::set_file_transfer_timing({.chunk_timeout = 0, .manager_interval = 0.001, .follow_interval = 0.001});
  std::optional<Message> request;
  try {
    request = Message::create(MessageType::FILE_UPLOAD_REQUEST,
                              kelm::types::Map{{"sender", "user:admin"},
                                               {"channel", "host:client.example.org"},
                                               {"content_type", "text/plain"},
                                               {"name", std::string(reinterpret_cast<const char*>(data), size)},
                                               {"destination_dir", (dir / "dest").string()}});
  } catch (const kelm::messagebus::MessageValidationError&) {
    return 0;  // not a text: no request
  }
  asio::io_context loop;
  asio::co_spawn(loop, kelm::messagebus::process_messagebus_message(*request, &ignore), asio::detached);
  loop.run_for(std::chrono::milliseconds(20));
  asio::co_spawn(loop, kelm::messagebus::stop_running_file_transfers(), asio::detached);
  // The loop lives on this stack: it may only go once every transfer has ended, or a transfer
  // resumed from the file thread pool afterwards would use it. A transfer that does not end once
  // stopped is a fault of its own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!loop.stopped()) {
    if (std::chrono::steady_clock::now() > deadline) std::abort();
    loop.run_for(std::chrono::milliseconds(20));
  }
  // Anything created lies below "dest", and "sibling" stays empty.
  if (!fs::is_empty(dir / "sibling")) std::abort();
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name != "dest" && name != "sibling") std::abort();
  }
  for (const auto& entry : fs::directory_iterator(dir / "dest")) {
    const std::string name = entry.path().filename().string();
    if (name != "inner" && name != "out") fs::remove_all(entry.path());
  }
  for (const auto& entry : fs::directory_iterator(dir / "dest" / "inner")) fs::remove_all(entry.path());
  return 0;
}
