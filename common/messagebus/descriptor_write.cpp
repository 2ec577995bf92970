/*
 * Writes a whole buffer to a non-blocking descriptor from a coroutine: short writes advance a
 * view, EINTR retries, and EAGAIN suspends until the descriptor is writable, which leaves the loop
 * free.
 */
#include "common/messagebus/descriptor_write.hpp"

#include <cerrno>
#include <string_view>

#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/system/process.hpp"

namespace kelm::messagebus {

// `data` is taken by value because `rest` points into it across suspensions.
boost::asio::awaitable<void> write_all(boost::asio::posix::stream_descriptor& descriptor, std::string data) {
  descriptor.native_non_blocking(true);
  std::string_view rest(data);
  while (!rest.empty()) {
    const ssize_t n = system::write_without_sigpipe(descriptor.native_handle(), rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      co_await descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_write, boost::asio::use_awaitable);
    } else {
      // A write that returns 0 is reported as EIO.
      throw boost::system::system_error(n < 0 ? errno : EIO, boost::system::system_category());
    }
  }
}

}  // namespace kelm::messagebus
