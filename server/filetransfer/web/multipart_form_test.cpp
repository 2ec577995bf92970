#include "server/filetransfer/web/multipart_form.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/exceptions/request_validation_error.hpp"

namespace vozarerid::filetransfer {
namespace {

// Every event as text: "[name|filename|type]" at a part's begin, its content, "." at its end.
struct Recorder : FormHandler {
  void part_begin(FormPart part) override {
    text += "[" + part.name + "|" + part.filename.value_or("-") + "|" + part.content_type.value_or("-") + "]";
  }
  void part_data(std::string_view data) override {
    EXPECT_FALSE(data.empty());
    text += data;
  }
  void part_end() override { text += "."; }
  std::string text;
};

std::string read_in_pieces(const std::string& boundary, const std::string& body, std::vector<std::size_t> cuts) {
  MultipartFormReader reader(boundary);
  Recorder recorder;
  std::size_t at = 0;
  cuts.push_back(body.size());
  for (const std::size_t cut : cuts) {
    reader.feed(std::string_view(body).substr(at, cut - at), recorder);
    at = cut;
  }
  reader.finish();
  return recorder.text;
}

const std::string kBody =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"comment\"\r\n"
    "\r\n"
    "hello\r\n"
    "--XyZ  \r\n"
    "Content-Disposition: form-data; name=\"file\";\r\n"
    "  filename=\"data.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "\r\n--XyNot a boundary\r\n--X\r\r\n"
    "--XyZ\r\n"
    "\r\n"
    "no headers\r\n"
    "--XyZ--\r\n"
    "epilogue --XyZ";
const std::string kEvents =
    "[comment|-|-]hello.[file|data.bin|application/octet-stream]\r\n--XyNot a boundary\r\n--X\r.[|-|-]no headers.";

// The delimiter is found wherever the pieces are cut, also one byte at a time.
TEST(MultipartFormTest, PartsWhereverThePiecesAreCut) {
  EXPECT_EQ(read_in_pieces("XyZ", kBody, {}), kEvents);
  for (std::size_t cut = 0; cut <= kBody.size(); ++cut) {
    EXPECT_EQ(read_in_pieces("XyZ", kBody, {cut}), kEvents) << cut;
  }
  std::vector<std::size_t> every;
  for (std::size_t cut = 1; cut < kBody.size(); ++cut) every.push_back(cut);
  EXPECT_EQ(read_in_pieces("XyZ", kBody, every), kEvents);
  // Without a preamble the body may begin with the delimiter itself.
  EXPECT_EQ(read_in_pieces("b", "--b\r\n\r\nx\r\n--b--", {}), "[|-|-]x.");
}

TEST(MultipartFormTest, BoundaryOfTheContentType) {
  EXPECT_EQ(form_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(form_boundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b:c\""), "a b:c");
  EXPECT_EQ(form_boundary("multipart/mixed; boundary=abc"), std::nullopt);
  EXPECT_EQ(form_boundary("multipart/form-data"), std::nullopt);
  EXPECT_EQ(form_boundary("multipart/form-data; boundary="), std::nullopt);
}

TEST(MultipartFormTest, MalformedBodiesAreRefused) {
  const std::string endless_headers = "--b\r\nX: " + std::string(kMaxPartHeaderBytes + 10, 'h');
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"no delimiter at all", "just text"},
      {"no closing delimiter", "--b\r\n\r\ncontent"},
      {"ends inside headers", "--b\r\nContent-Type: x"},
      {"text after a delimiter", "--b junk\r\n\r\nx\r\n--b--"},
      {"header without colon", "--b\r\nno colon here\r\n\r\nx\r\n--b--"},
      {"continuation first", "--b\r\n folded\r\n\r\nx\r\n--b--"},
      {"endless part headers", endless_headers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(read_in_pieces("b", c.body, {}), kelm::exceptions::RequestValidationError);
  }
  EXPECT_THROW(MultipartFormReader(""), kelm::exceptions::RequestValidationError);
  EXPECT_THROW(MultipartFormReader(std::string(201, 'b')), kelm::exceptions::RequestValidationError);
}

// A long preamble is skipped and long content handed on whole.
TEST(MultipartFormTest, LongPreambleAndContent) {
  MultipartFormReader reader("b");
  Recorder recorder;
  const std::string noise(1 << 20, 'n');
  for (int i = 0; i < 8; ++i) reader.feed(noise, recorder);
  reader.feed("\r\n--b\r\n\r\n", recorder);
  std::size_t content = 0;
  struct Counter : FormHandler {
    std::size_t* bytes;
    void part_begin(FormPart) override {}
    void part_data(std::string_view data) override { *bytes += data.size(); }
    void part_end() override {}
  } counter;
  counter.bytes = &content;
  for (int i = 0; i < 8; ++i) reader.feed(noise, counter);
  reader.feed("\r\n--b--", counter);
  reader.finish();
  EXPECT_EQ(content, 8u << 20);
  EXPECT_TRUE(recorder.text.empty() || recorder.text == "[|-|-]");
}

}  // namespace
}  // namespace vozarerid::filetransfer
