// Shell commands of terminal open requests: any text is split into words or refused with a value
// error, and words quoted for a message line split back into the same words.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/exceptions/errors.hpp"
#include "common/messagebus/terminal.hpp"
#include "common/system/process.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const auto words = kelm::messagebus::terminal::split_shell_words(text);
    if (words.empty()) return 0;
    if (kelm::messagebus::terminal::split_shell_words(kelm::system::command_text(words)) != words) std::abort();
  } catch (const kelm::exceptions::ValueError&) {
  }
  return 0;
}
