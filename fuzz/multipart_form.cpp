// The multipart/form-data reader of the file-transfer uploads on arbitrary bodies, fed in pieces
// whose size comes from the input: it either refuses the body with a validation error or hands
// over parts whose descriptions and content, joined, do not depend on how the body was cut.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/exceptions/request_validation_error.hpp"
#include "server/filetransfer/web/multipart_form.hpp"

namespace {

struct Joined : vozarerid::filetransfer::FormHandler {
  void part_begin(vozarerid::filetransfer::FormPart part) override {
    text += "[" + part.name + "|" + part.filename.value_or("-") + "|" + part.content_type.value_or("-") + "]";
  }
  void part_data(std::string_view data) override {
    if (data.empty()) __builtin_trap();
    text += data;
  }
  void part_end() override { text += "."; }
  std::string text;
};

// The joined parts, or "error" when the body was refused.
std::string read_body(std::string_view body, std::size_t piece) {
  Joined joined;
  try {
    vozarerid::filetransfer::MultipartFormReader reader("B0undary");
    for (std::size_t at = 0; at < body.size(); at += piece) reader.feed(body.substr(at, piece), joined);
    reader.finish();
  } catch (const kelm::exceptions::RequestValidationError&) {
    return "error";
  }
  return joined.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 17 + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)vozarerid::filetransfer::form_boundary(body);
  const std::string whole = read_body(body, body.size() + 1);
  const std::string cut = read_body(body, piece);
  if (whole != "error" && cut != "error" && whole != cut) __builtin_trap();
  return 0;
}
