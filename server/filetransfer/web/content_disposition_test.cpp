/*
 * Checks the parser, the writer and the extension table with rows of input and expected result.
 * The parser is mostly judged through filename(), so a row covers both the splitting of the header
 * and the choice between plain and extended names. Written headers are also parsed again, which
 * ties the two directions together.
 */
#include "server/filetransfer/web/content_disposition.hpp"

#include <gtest/gtest.h>

namespace vozarerid::filetransfer {
namespace {

TEST(ContentDispositionTest, FileNames) {
  // No row may throw, however malformed. In the last one the names before ';' or '=' are empty and
  // the lone quote is a name without a value, so no parameter remains.
  const struct {
    std::string header;
    std::optional<std::string> filename;
  } cases[] = {
      {"attachment; filename=backup.bin", "backup.bin"},
      {"attachment; filename=\"backup.bin\"", "backup.bin"},
      {"ATTACHMENT; FileName = \"a b.txt\" ", "a b.txt"},
      {R"(attachment; filename="quoted \"name\".txt")", "quoted \"name\".txt"},
      {"attachment; filename=\"a;b.txt\"; size=3", "a;b.txt"},
      // The extended form comes first, in whichever order the two are sent.
      {"attachment; filename*=UTF-8''%C3%A4rger.txt; filename=\"aerger.txt\"", "\xC3\xA4rger.txt"},
      {"attachment; filename=\"aerger.txt\"; filename*=utf-8'de'%C3%A4rger.txt", "\xC3\xA4rger.txt"},
      {"attachment; filename*=ISO-8859-1''%E4rger.txt", "\xC3\xA4rger.txt"},
      // An extended value that cannot be read leaves the plain one.
      {"attachment; filename*=UTF-8''%FF.txt; filename=plain.txt", "plain.txt"},
      {"attachment; filename*=KOI8-R''%C1.txt; filename=plain.txt", "plain.txt"},
      {"attachment; filename*=UTF-8''%4", std::nullopt},
      {"attachment; filename*=no-quotes", std::nullopt},
      // Raw bytes that are no UTF-8 are read as ISO-8859-1.
      {"attachment; filename=\"\xE4.txt\"", "\xC3\xA4.txt"},
      {"attachment", std::nullopt},
      {"attachment; filename", std::nullopt},
      {"attachment; =x; filename=\"unterminated", "unterminated"},
      {"", std::nullopt},
      {";;;==;\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_disposition(c.header).filename(), c.filename) << c.header;
  const ContentDisposition form = parse_content_disposition("form-data; name=\"file\"; filename=\"x.bin\"");
  EXPECT_EQ(form.type, "form-data");
  // Stops the test on null, since the next line dereferences the pointer.
  ASSERT_NE(form.parameter("name"), nullptr);
  EXPECT_EQ(*form.parameter("name"), "file");
}

TEST(ContentDispositionTest, WrittenPlainOrExtended) {
  // Control characters, quotes and '%' must not appear raw in a name: CR and LF become "__" in the
  // fallback and %0D%0A in the extended form, so the header stays on one line.
  const struct {
    std::string filename;
    std::string header;
  } cases[] = {
      {"backup.bin", "attachment; filename=\"backup.bin\""},
      {"a b.txt", "attachment; filename=\"a b.txt\""},
      {"\xC3\xA4rger.txt", "attachment; filename=\"__rger.txt\"; filename*=UTF-8''%C3%A4rger.txt"},
      {"say \"hi\".txt", "attachment; filename=\"say _hi_.txt\"; filename*=UTF-8''say%20%22hi%22.txt"},
      {"100%.txt", "attachment; filename=\"100_.txt\"; filename*=UTF-8''100%25.txt"},
      {"line\r\nX-Injected: 1", "attachment; filename=\"line__X-Injected: 1\"; filename*=UTF-8''line%0D%0AX-Injected%3A%201"},
  };
  for (const auto& c : cases) {
    const std::string header = attachment_disposition(c.filename);
    EXPECT_EQ(header, c.header);
    // Holds although the fallback loses characters, because the extended form is preferred:
    // "100%.txt" is written as "100_.txt" and 100%25.txt, and comes back whole.
    EXPECT_EQ(parse_content_disposition(header).filename(), c.filename);
  }
}

TEST(ContentDispositionTest, MediaTypesByExtension) {
  EXPECT_EQ(media_type_for("report.txt"), "text/plain");
  // The extension is compared without regard to case.
  EXPECT_EQ(media_type_for("REPORT.JSON"), "application/json");
  EXPECT_EQ(media_type_for("archive.tar.gz"), "application/gzip");
  // No dot and an extension not in the table give the same answer, leaving the default type to the
  // caller.
  EXPECT_EQ(media_type_for("noextension"), std::nullopt);
  EXPECT_EQ(media_type_for("file.unknown"), std::nullopt);
}

}  // namespace
}  // namespace vozarerid::filetransfer
