/*
 * Runs the file outputs against real files in a temporary directory and compares whole file
 * contents. Records go in through handle, as from a logger, so formatting, the added line feed,
 * reopening and rotation are exercised together. The rotation cases pin the exact size at which a
 * file moves aside and the order of the backups.
 */
#include "common/logging/file_handler.hpp"

#include <gtest/gtest.h>

#include <source_location>

#include "common/testing/temp_dir.hpp"

namespace kelm::logging {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Goes through the public handle, since emit is protected.
void log_to(Handler& handler, const std::string& message) {
  LogRecord record = make_record("files", WARNING, std::source_location::current(), message);
  handler.handle(record);
}

TEST(FileHandlerTest, AppendsEachRecordAndALineFeed) {
  TempDir dir;
  write_file(dir / "app.log", "earlier\n");
  FileHandler handler(dir / "app.log");
  log_to(handler, "first");
  log_to(handler, "zweite Zeile äö");
  EXPECT_EQ(read_file(dir / "app.log"), "earlier\nfirst\nzweite Zeile äö\n");
  // After close the next record opens the file again.
  handler.close();
  // The earlier lines must survive, which shows that reopening appends and does not truncate.
  log_to(handler, "third");
  EXPECT_EQ(read_file(dir / "app.log"), "earlier\nfirst\nzweite Zeile äö\nthird\n");
}

TEST(FileHandlerTest, ALinkInPlaceOfTheFileIsRefused) {
  TempDir dir;
  write_file(dir / "target", "keep\n");
  fs::create_symlink(dir / "target", dir / "app.log");
  EXPECT_THROW(FileHandler(dir / "app.log"), fs::filesystem_error);
  EXPECT_THROW(RotatingFileHandler(dir / "app.log", 100, 1), fs::filesystem_error);
  // Neither constructor may have written through the link or emptied its target.
  EXPECT_EQ(read_file(dir / "target"), "keep\n");
}

TEST(RotatingFileHandlerTest, RotatesBeforeARecordWouldReachTheMaximum) {
  struct Case {
    std::size_t existing;  // bytes in the file before
    std::size_t message;   // characters of the message (the line feed comes on top)
    std::uint64_t max_bytes;
    int backup_count;
    bool rotates;
  };
  const Case cases[] = {
      {10, 8, 20, 1, false},  // 10 + 9 = 19 stays below 20
      {10, 9, 20, 1, true},   // 10 + 10 reaches 20
      {10, 30, 20, 1, true},  // beyond
      {0, 30, 20, 1, false},  // an empty file is never rotated, however long the record
      {50, 5, 20, 0, false},  // backup count 0: never
      {50, 5, 0, 3, false},   // no maximum: never
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.existing << "+" << c.message << " max " << c.max_bytes << " keep "
                                      << c.backup_count);
    TempDir dir;
    const std::string before(c.existing, 'o');
    // Written before the handler exists: rotation goes by the size of the file on disk, so bytes
    // from before count as well.
    write_file(dir / "app.log", before);
    RotatingFileHandler handler(dir / "app.log", c.max_bytes, c.backup_count);
    const std::string message(c.message, 'n');
    log_to(handler, message);
    if (c.rotates) {
      EXPECT_EQ(read_file(dir / "app.log.1"), before);
      EXPECT_EQ(read_file(dir / "app.log"), message + "\n");
    } else {
      // Without a rotation the record is simply appended to the old content.
      EXPECT_FALSE(fs::exists(dir / "app.log.1"));
      EXPECT_EQ(read_file(dir / "app.log"), before + message + "\n");
    }
  }
}

TEST(RotatingFileHandlerTest, KeepsTheNewestBackupsFirst) {
  TempDir dir;
  // Each line is 5 characters and a line feed, exactly the maximum of 6. The first record goes
  // into an empty file without a rotation, and every later one rotates: the fourth pushes "rec-1"
  // out, as only two backups are kept.
  RotatingFileHandler handler(dir / "app.log", 6, 2);
  for (const char* message : {"rec-1", "rec-2", "rec-3", "rec-4"}) log_to(handler, message);
  EXPECT_EQ(read_file(dir / "app.log"), "rec-4\n");
  EXPECT_EQ(read_file(dir / "app.log.1"), "rec-3\n");
  EXPECT_EQ(read_file(dir / "app.log.2"), "rec-2\n");
  EXPECT_FALSE(fs::exists(dir / "app.log.3"));
}

}  // namespace
}  // namespace kelm::logging
