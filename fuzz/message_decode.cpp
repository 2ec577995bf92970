// Message-bus frames from outside: decoding any bytes either gives a message or fails with the
// codec's or the message model's own error. A decoded message must encode and decode again to the
// same bytes.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/messagebus/message.hpp"
#include "common/utils/msgpack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelm::messagebus::Message;
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  try {
    const Message message = Message::from_msgpack(frame);
    const std::string once = message.to_msgpack();
    const Message again = Message::from_msgpack(once);
    if (again.to_msgpack() != once || &again.message_class() != &message.message_class()) std::abort();
    (void)message.to_msgpack(/*none_values=*/true);
  } catch (const kelm::messagebus::MessageValidationError&) {
  } catch (const kelm::utils::MsgpackDecodeError&) {
  }
  return 0;
}
