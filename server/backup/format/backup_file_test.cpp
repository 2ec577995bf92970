/*
 * Checks that a backup record survives encoding as msgpack or JSON, optional lz4 or gz compression
 * and optional password encryption, and that faulty files and calls end in the expected errors.
 * sample_record supplies the data; write_streamed feeds it piece by piece to BackupFileWriter, and
 * walk and read_through pull it back out of BackupFileReader. encode_backup_data gives the bytes
 * that streamed output is compared with. JSON has no byte type, so comparisons after a JSON round
 * trip go through as_read_from_json. The tests share no state: those that write files each make a
 * TempDir of their own.
 */
#include "server/backup/format/backup_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "common/utils/base64.hpp"
#include "common/utils/compression.hpp"

namespace vozarerid::backup {
namespace {

using kelm::testing::error_of;
using kelm::testing::TempDir;
using kelm::types::Bytes;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Mixes the values that an encoding can get wrong: a fractional number, a non-ASCII string, nulls,
// an empty list and raw bytes. The bytes are built with an explicit length of 8 because they start
// with a NUL, at which a plain C string would end.
Value sample_record() {
  return Map{{"meta", Map{{"type", "vozarerid_backup"}, {"version", "1"}, {"timestamp", 1718000000.25},
                          {"server_id", "server.example.org"}}},
             {"objects", Map{{"Host", List{Map{{"id", "client-ä.example.org"}, {"type", "KelmClient"}}}},
                             {"Config", List{}}}},
             {"config_files", Map{{"kelm_conf", Map{{"path", "/etc/kelm/kelm.conf"}, {"content", Value()}}}}},
             {"redis", Map{{"dumped_keys", List{Map{{"name", "vozarerid:key"},
                                                   {"value", Bytes(std::string("\x00\x01\xFF dump", 8))},
                                                   {"expires", Value()}}}}}}};
}

// The record as a JSON file gives it back: bytes as base64 text.
Value as_read_from_json(Value record) {
  // The record came in by value, so the caller's copy keeps its bytes. The path is fixed to the
  // first dumped key, the one place where sample_record holds bytes; a second bytes value there
  // would need the same treatment here.
  Value& value = record.as_map().at("redis").as_map().at("dumped_keys").as_list()[0].as_map().at("value");
  value = kelm::utils::base64_encode(value.as_bytes().data);
  return record;
}

std::string file_text(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
  // string, not an error.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The result is the status of std::system, not the plain exit code of the program, so callers
// compare it with 0 for success and with nothing else.
int run(const std::string& command) { return std::system(command.c_str()); }

// Runs 2 encodings, 3 compressions and 2 passwords, 12 rounds in all. Decoding is told just the
// password, so it has to find the compression and the encoding from the data itself.
TEST(BackupFile, EveryLayerCombinationReadsBack) {
  TempDir dir;
  const Value record = sample_record();
  for (const std::string encoding : {"msgpack", "json"}) {
    for (const std::optional<std::string>& compression :
         {std::optional<std::string>("lz4"), std::optional<std::string>("gz"), std::optional<std::string>()}) {
      // The empty password means no encryption. The other one stays within ISO 8859-1 and ends in
      // U+00FF, the highest character the format accepts.
      for (const std::string password : {"", "Pässwörd ÿ"}) {
        SCOPED_TRACE(encoding + " " + compression.value_or("none") + " '" + password + "'");
        const std::string data = encode_backup_data(record, encoding, compression, password);
        const Value expected = encoding == "json" ? as_read_from_json(record) : record;
        EXPECT_EQ(decode_backup_data(data, password), expected);
        const auto path = dir / "backup.bin";
        write_backup_file(path, data);
        EXPECT_EQ(read_backup_file_data(path, nullptr, password), expected);
        // Encryption is the outermost layer, so the leading bytes of the compression or the JSON
        // are hidden below it; the marker, 20 characters with its braces, is what can be checked
        // here.
        if (!password.empty()) {
          EXPECT_EQ(data.substr(0, 20), "{aes-256-gcm-sha256}");
          continue;
        }
        // The start of an lz4 frame and, below, of a gzip stream: the signs by which other
        // programs know these formats.
        if (compression == "lz4") {
          EXPECT_EQ(data.substr(0, 4), std::string("\x04\x22\x4D\x18", 4));
        }
        if (compression == "gz") {
          EXPECT_EQ(data.substr(0, 2), "\x1F\x8B");
        }
        // Also holds the key order: "meta" is first in sample_record and has to come first in the
        // text, with no white space around it.
        if (!compression && encoding == "json") {
          EXPECT_TRUE(data.starts_with("{\"meta\":"));
        }
      }
    }
  }
}

// The record written piece by piece as a backup writes it: objects class by class, item by item.
void write_streamed(const std::filesystem::path& path, const Value& record, const std::string& encoding,
                    const std::optional<std::string>& compression, const std::string& password) {
  // Nothing is final until commit() at the end; an exception on the way leaves the function
  // through the writer's destructor, without a file at the path.
  BackupFileWriter writer(path, encoding, compression, password);
  const Map& map = record.as_map();
  // The number of entries goes in before the entries, as msgpack puts the count of a map or list
  // ahead of its content. The writer holds the caller to it.
  writer.begin_map(map.size());
  for (const auto& [key, value] : map) {
    writer.key(key);
    // Other sections go out as one value. For "objects" the map and its lists are opened by hand,
    // so that a single item is the largest piece handed over.
    if (key != "objects") {
      writer.value(value);
      continue;
    }
    writer.begin_map(value.as_map().size());
    for (const auto& [object_class, items] : value.as_map()) {
      writer.key(object_class);
      writer.begin_list(items.as_list().size());
      for (const Value& item : items.as_list()) writer.value(item);
      writer.end();
    }
    // Closes the "objects" map; the end() in the loop closed the list of one class, and the one
    // after the loop closes the record. Each begin needs its own end before commit().
    writer.end();
  }
  writer.end();
  writer.commit();
}

// Counts what lies in the directory, so a test also notices a temporary file left beside the
// backup.
std::size_t entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

// A streamed file reads back in every layer combination; before compression its bytes are those
// of the whole encoding, and without an lz4 frame (which names no content size when streamed) the
// file bytes are the same. The many small items fill several 64 KiB lz4 blocks and output pieces
// of the compressors in either encoding.
TEST(BackupFile, StreamedFileEqualsWholeEncoding) {
  TempDir dir;
  Value record = sample_record();
  List many;
  // Sized for the check on 128 KiB below: in the shortest msgpack form an item from number 1000 on
  // takes 19 bytes, so those 7000 items alone make 133,000 bytes, above 131,072. Fewer or shorter
  // items could bring the file under that limit.
  for (int i = 0; i < 8000; ++i) many.emplace_back(Map{{"id", "host-" + std::to_string(i)}, {"n", i}});
  record.as_map().at("objects").as_map().at("Config") = Value(std::move(many));
  for (const std::string encoding : {"msgpack", "json"}) {
    for (const std::optional<std::string>& compression :
         {std::optional<std::string>("lz4"), std::optional<std::string>("gz"), std::optional<std::string>()}) {
      for (const std::string password : {"", "Pässwörd ÿ"}) {
        SCOPED_TRACE(encoding + " " + compression.value_or("none") + " '" + password + "'");
        // The path is the same in all rounds, so from the second round on commit() has to replace
        // an existing file.
        const auto path = dir / "streamed.bin";
        write_streamed(path, record, encoding, compression, password);
        EXPECT_EQ(read_backup_file_data(path, nullptr, password), encoding == "json" ? as_read_from_json(record) : record);
        // One entry means that the finished file is there and no working file stayed next to it.
        EXPECT_EQ(entries(dir.path()), 1u);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask 07777 takes in the set-user-ID, set-group-ID and sticky bits too, so the mode
        // must be exactly read and write for the owner.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        if (!password.empty()) continue;
        const std::string data = file_text(path);
        if (!compression) {
          EXPECT_GT(data.size(), std::size_t{2} * (64 << 10));
        }
        if (compression == "lz4") {
          // The lz4 frames may differ in their headers, so the decompressed content is compared.
          // EXPECT_TRUE on == keeps a failure from printing two buffers of over 100 KiB, as
          // EXPECT_EQ would.
          EXPECT_TRUE(kelm::utils::decompress_data(data, "lz4") == encode_backup_data(record, encoding, {}, ""));
        } else {
          EXPECT_TRUE(data == encode_backup_data(record, encoding, compression, ""));
        }
      }
    }
  }
}

// A writer left before commit leaves nothing behind; pieces that do not match their counts are a
// fault of the caller.
TEST(BackupFile, StreamedFileUnfinishedOrMiscounted) {
  TempDir dir;
  const auto path = dir / "b.msgpack.lz4.aes";
  {
    // The inner block destroys the writer before the directory is counted. Compression and
    // encryption are both on, so data still held in those layers is dropped as well.
    BackupFileWriter writer(path, "msgpack", "lz4", "secret");
    writer.begin_map(1);
    writer.key("meta");
    writer.value(Map{{"type", "vozarerid_backup"}});
  }
  EXPECT_EQ(entries(dir.path()), 0u);
  for (const std::string encoding : {"msgpack", "json"}) {
    BackupFileWriter writer(path, encoding, {}, "");
    // Walks one writer through its count of 2: a key inside a list, an end after one item and a
    // third item are refused. A refused call changes nothing, which is why value(2) is still
    // accepted after two errors.
    writer.begin_list(2);
    writer.value(Value(1));
    EXPECT_THROW(writer.key("x"), std::logic_error);
    EXPECT_THROW(writer.end(), std::logic_error);
    writer.value(Value(2));
    EXPECT_THROW(writer.value(Value(3)), std::logic_error);
    writer.end();
    // The outermost list is closed, so the record is complete and a second value at the top has no
    // place.
    EXPECT_THROW(writer.value(Value(4)), std::logic_error);
  }
  {
    BackupFileWriter writer(path, "json", {}, "");
    // A key without its value blocks both ways out: the map cannot be closed, and an open map
    // cannot be committed.
    writer.begin_map(2);
    writer.key("a");
    EXPECT_THROW(writer.end(), std::logic_error);
    EXPECT_THROW(writer.commit(), std::logic_error);
  }
  EXPECT_EQ(entries(dir.path()), 0u);
  // The euro sign is U+20AC, beyond U+00FF. This and the two faults below show up in the
  // constructor, before a piece is written, and the count at the end shows that a failed
  // constructor leaves no file either.
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([&] { BackupFileWriter(path, "json", {}, "pass€"); }),
            "Password contains a character that is not in ISO 8859-1 (only characters up to U+00FF can be used)");
  EXPECT_THROW(BackupFileWriter(path, "json", "zip", ""), kelm::utils::CompressionError);
  EXPECT_THROW(BackupFileWriter(dir / "missing" / "b.json", "json", {}, ""), std::system_error);
  EXPECT_EQ(entries(dir.path()), 0u);
}

// Proves that the files are ordinary lz4, gzip, JSON and msgpack to programs that share no code
// with the backup classes. It needs lz4, gzip and /usr/bin/python3 with msgpack on the machine.
TEST(BackupFile, OutsideReadersReadTheLayers) {
  TempDir dir;
  const Value record = sample_record();
  const auto lz4_file = dir / "b.json.lz4";
  write_backup_file(lz4_file, encode_backup_data(record, "json", "lz4", ""));
  // ASSERT stops the test here, since the next line would otherwise compare an empty or missing
  // file and hide the real cause.
  ASSERT_EQ(run("lz4 -dcq " + lz4_file + " > " + (dir / "b.json")), 0);
  EXPECT_EQ(kelm::types::json_decode(file_text(dir / "b.json")), as_read_from_json(record));
  // The streamed frame, without a content size.
  write_streamed(lz4_file, record, "json", "lz4", "");
  // The shell's ">" empties b.json first, so the text read next comes from the streamed frame and
  // not from the earlier run.
  ASSERT_EQ(run("lz4 -dcq " + lz4_file + " > " + (dir / "b.json")), 0);
  EXPECT_EQ(kelm::types::json_decode(file_text(dir / "b.json")), as_read_from_json(record));

  const auto gz_file = dir / "b.msgpack.gz";
  write_streamed(gz_file, record, "msgpack", "gz", "");
  // "gzip -t" checks the checksum and length at the end of the stream, so it notices a writer that
  // did not finish the compressor.
  EXPECT_EQ(run("gzip -t " + gz_file), 0);
  ASSERT_EQ(run("gzip -dc " + gz_file + " > " + (dir / "b.msgpack")), 0);
  // Debian's Python with its msgpack module: str as str, bin as bytes, the timestamp a float.
  const std::string script =
      "import msgpack,sys\n"
      "r = msgpack.unpackb(open(sys.argv[1],'rb').read(), raw=False)\n"
      "k = r['redis']['dumped_keys'][0]\n"
      "assert list(r) == ['meta','objects','config_files','redis'], list(r)\n"
      "assert r['meta']['timestamp'] == 1718000000.25\n"
      "assert k['value'] == b'\\x00\\x01\\xff dump', k\n"
      "assert r['objects']['Host'][0]['id'] == 'client-\\u00e4.example.org'\n";
  {
    // The block closes the stream, and with that flushes it, before Python opens the script.
    std::ofstream out(dir / "check.py");
    out << script;
  }
  // A failed assert ends Python with a non-zero status, which is how a difference in the script's
  // checks reaches this test.
  EXPECT_EQ(run("/usr/bin/python3 " + (dir / "check.py") + " " + (dir / "b.msgpack")), 0);
}

TEST(BackupFile, EncryptionContainer) {
  // The compressed and encrypted record that the cases below open with no password, a wrong one
  // and a changed byte.
  const std::string data = encode_backup_data(sample_record(), "msgpack", "lz4", "secret");
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([&] { decode_backup_data(data, ""); }),
            "Backup file is encrypted, but no password supplied");
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([&] { decode_backup_data(data, "wrong"); }),
            "Failed to decrypt, password incorrect or file corrupted (authentication tag mismatch)");
  std::string damaged = data;
  // Flips one bit of the last byte. AES-GCM notices a change but cannot tell it from a wrong key,
  // so the message is the same as for a wrong password.
  damaged.back() ^= 1;
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([&] { decode_backup_data(damaged, "secret"); }),
            "Failed to decrypt, password incorrect or file corrupted (authentication tag mismatch)");
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([&] { encode_backup_data(sample_record(), "json", {}, "pass€"); }),
            "Password contains a character that is not in ISO 8859-1 (only characters up to U+00FF can be used)");

  // Malformed headers fail before any key is derived.
  const std::string body = data.substr(20);
  // In order: a marker without its closing brace, another algorithm, two names that are too long,
  // and a correct marker with just 10 bytes after it, fewer than a 16-byte nonce alone takes. The
  // password is right, so the header is what fails.
  for (const std::string& bad : {std::string("{aes"), "{aes-256-gcm-sha512}" + body, "{aes-256-gcm-sha256-and-more-text}" + body,
                                 "{aes-256-gcm-sha256" + std::string(20, 'x') + "}" + body,
                                 std::string("{aes-256-gcm-sha256}") + std::string(10, 'x')}) {
    EXPECT_EQ(error_of<kelm::exceptions::ValueError>([&] { decode_backup_data(bad, "secret"); }),
              "Failed to decrypt data")
        << bad.substr(0, 40);
  }
}

// Fixed bytes pin the format: a change made to the encoder and the decoder alike would still pass
// the round trips above but fail here, as it would for backups already written. The password
// matters too, since "ä" is one byte in ISO 8859-1 and two in UTF-8.
TEST(BackupFile, ReadsAContainerOfAnotherWriter) {
  // Python's cryptography AESGCM with a 16-byte nonce over the password's ISO 8859-1 bytes.
  const std::string hex =
      "7b6165732d3235362d67636d2d7368613235367d000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
      "0857261b67d72c095955912a09f6141f6465666768696a6b6c6d6e6f70717273989c46cad58bc802e724aa1b043ff6dee1467e93"
      "b258d9fbc8d509152c7fe3bab55fe999";
  std::string data;
  // Turns two hex digits at a time into a byte; "ff" gives 255, and the cast keeps its bits. The
  // text must have an even number of digits.
  for (std::size_t i = 0; i < hex.size(); i += 2) data.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  EXPECT_EQ(decode_backup_data(data, "Pässwörd"), (Value(Map{{"meta", Map{{"type", "vozarerid_backup"}}}})));
}

TEST(BackupFile, DamagedDataFailsWithTheDecoderError) {
  // The length 11 is the 4 leading bytes plus the 7 of "garbage". The start selects lz4, so the
  // failure has to come from the decompressor and not from a decoder.
  EXPECT_THROW(decode_backup_data(std::string("\x04\x22\x4D\x18garbage", 11), ""), kelm::utils::DecompressionError);
  EXPECT_THROW(decode_backup_data("\x1F\x8B", ""), kelm::utils::DecompressionError);
  EXPECT_THROW(decode_backup_data("{\"meta\":", ""), kelm::exceptions::ValueError);
  // 0xC1 is the one leading byte that msgpack leaves unused, so no valid record can start with it.
  EXPECT_THROW(decode_backup_data("\xC1", ""), kelm::exceptions::ValueError);
  EXPECT_THROW(decode_backup_data("", ""), kelm::exceptions::ValueError);
  const std::string deep(100, '[');
  EXPECT_THROW(decode_backup_data("{\"a\":" + deep, ""), kelm::exceptions::ValueError);
  EXPECT_THROW(encode_backup_data(sample_record(), "json", "zip", ""), kelm::utils::CompressionError);
}

// The record as a stream reader walks it: maps and lists entered, every other value read whole.
Value walk(BackupFileReader& reader) {
  // peek() tells the kind of the next value without consuming it, so the matching begin call or
  // value() still finds it. The recursion goes as deep as the data is nested, which the reader's
  // limits keep in bounds.
  switch (reader.peek()) {
    case BackupFileReader::Next::map: {
      reader.begin_map();
      // The size of the map is not asked for: an empty result of next_key() ends it, and no end
      // call follows as it would with the writer. If a key came twice, the later value would stay.
      Map map;
      while (const auto key = reader.next_key()) map.insert_or_assign(*key, walk(reader));
      return map;
    }
    case BackupFileReader::Next::list: {
      reader.begin_list();
      // next_item() has to be called before each item, also the first, and answers false at the
      // end of the list.
      List list;
      while (reader.next_item()) list.push_back(walk(reader));
      return list;
    }
    default:
      return reader.value();
  }
}

// A file read through as a restore reads it: walked, its end checked, and after a fault the
// decryption checked first.
Value read_through(const std::filesystem::path& path, const std::string& password,
                   const BackupReadLimits& limits = {}) {
  BackupFileReader reader(path, password, nullptr, limits);
  try {
    Value record = walk(reader);
    // Must come before the return: the record may look complete while data still follows it, or
    // while the end of the encrypted data has not been checked.
    reader.finish();
    return record;
  } catch (...) {
    // With a wrong password the decoder may stumble over garbage first. If the decryption does not
    // hold, this call throws its own error in place of the decoder's; if it does, the original
    // error goes on.
    reader.check_authentic();
    throw;
  }
}

// Streamed and whole files of every layer combination read back through the stream reader, in
// pieces that cross its buffers; JSON with white space between its tokens too.
TEST(BackupFile, StreamReaderReadsEveryLayerCombination) {
  TempDir dir;
  Value record = sample_record();
  List many;
  // Over a MiB in all: the pieces cross the reader's buffers (its raw reads of a MiB too).
  for (int i = 0; i < 1200; ++i) {
    // The texts grow from 0 to 2160 characters and start over after 541 items. Two full turns give
    // 1,168,560 characters and the last 118 items 27,612 more, 1,196,172 in all. The changing
    // lengths move the buffer edges through the items, and the ending has characters that JSON
    // escapes and one of two bytes.
    many.emplace_back(
        Map{{"id", "host-" + std::to_string(i)}, {"n", i}, {"text", std::string(i % 541 * 4, 'x') + "\"\\ä"}});
  }
  record.as_map().at("objects").as_map().at("Config") = Value(std::move(many));
  for (const std::string encoding : {"msgpack", "json"}) {
    const Value expected = encoding == "json" ? as_read_from_json(record) : record;
    for (const std::optional<std::string>& compression :
         {std::optional<std::string>("lz4"), std::optional<std::string>("gz"), std::optional<std::string>()}) {
      for (const std::string password : {"", "Pässwörd ÿ"}) {
        SCOPED_TRACE(encoding + " " + compression.value_or("none") + " '" + password + "'");
        const auto path = dir / "streamed.bin";
        write_streamed(path, record, encoding, compression, password);
        // The file size shows the amount of data just where nothing compresses it; 1 << 20 is
        // 1,048,576 bytes.
        if (!compression && password.empty()) {
          EXPECT_GT(std::filesystem::file_size(path), std::uintmax_t{1} << 20);
        }
        EXPECT_EQ(read_through(path, password), expected);
        write_backup_file(path, encode_backup_data(record, encoding, compression, password));
        EXPECT_EQ(read_through(path, password), expected);
      }
    }
  }
  const auto spaced = dir / "spaced.json";
  // Spaces, tabs and line ends stand before and after the marks, inside an empty list and behind
  // the record; finish() must not take the last newline for extra data.
  kelm::testing::write_file(spaced, "{ \"meta\" :\n{\"a\": [1, 2.5, \"x\", null, true]} ,\r\n\t\"b\":[ ] , \"c\" : {} }\n");
  EXPECT_EQ(read_through(spaced, ""),
            Value(Map{{"meta", Map{{"a", List{1, 2.5, "x", Value(), true}}}}, {"b", List{}}, {"c", Map{}}}));
}

// Faults of the file end in errors before the caller acts on the record: a wrong password or
// damaged ciphertext in the decryption error (also when the garbage fails to decode first),
// damaged or cut data, data after the record and too deep nesting in errors of their own.
TEST(BackupFile, StreamReaderFaults) {
  TempDir dir;
  const auto path = dir / "b.bin";
  const std::string encrypted = encode_backup_data(sample_record(), "msgpack", "lz4", "secret");
  const std::string decrypt_error = "Failed to decrypt, password incorrect or file corrupted (authentication tag mismatch)";
  std::string damaged = encrypted;
  damaged.back() ^= 1;
  const std::string plain = encode_backup_data(sample_record(), "msgpack", {}, "");
  const std::string lz4 = encode_backup_data(sample_record(), "json", "lz4", "");
  struct Case {
    std::string data;
    std::string password;
    // Left empty where the test asks for a ValueError but not for a certain text.
    std::string error;
  };
  // Positions count from 0: in {"meta":{} "x":1} the inner map closes at byte 9, byte 10 is a
  // space, and the comma is missed at byte 11. Likewise an extra byte after a record of n bytes is
  // reported at byte n. The last case closes its 100 lists correctly, so the limit of 64 levels is
  // what stops it.
  for (const Case& c : {
           Case{encrypted, "", "Backup file is encrypted, but no password supplied"},
           Case{encrypted, "wrong", decrypt_error},
           Case{damaged, "secret", decrypt_error},
           Case{std::string("{aes-256-gcm-sha256}") + std::string(10, 'x'), "secret", "Failed to decrypt data"},
           Case{plain + "\x01", "", "Invalid backup data: data after the record at byte " + std::to_string(plain.size())},
           Case{plain.substr(0, plain.size() - 3), "", ""},
           Case{lz4.substr(0, lz4.size() - 5), "", ""},
           Case{"", "", "Invalid backup data: unexpected end"},
           Case{"{\"meta\":{} \"x\":1}", "", "Invalid backup data: ',' expected at byte 11"},
           Case{"{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}", "", ""},
       }) {
    SCOPED_TRACE(c.data.substr(0, 40));
    kelm::testing::write_file(path, c.data);
    const std::string error = error_of<kelm::exceptions::ValueError>([&] {
      read_through(path, c.password, BackupReadLimits{.max_depth = 64});
    });
    if (c.error.empty()) {
      // error_of gives this text when no ValueError came, so the check fails if the fault went
      // unnoticed.
      EXPECT_NE(error, "<no error of the expected class>");
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  EXPECT_THROW(BackupFileReader(dir / "missing", ""), std::system_error);
}

TEST(BackupFile, FormatFromTheFileName) {
  struct Case {
    const char* name;
    const char* encoding;
    std::optional<std::string> compression;
  };
  // An ending ".aes" is passed over, then the compression and the encoding are read from the
  // right. Dots further left, as in "b.2024.01.msgpack", or in a directory name do not count.
  for (const Case& c : {Case{"b.json", "json", {}}, Case{"b.json.gz", "json", "gz"},
                        Case{"b.msgpack.lz4.aes", "msgpack", "lz4"}, Case{"b.2024.01.msgpack", "msgpack", {}},
                        Case{"/dir.x/b.json.aes", "json", {}}, Case{"vozarerid-backup-20240101-000000.msgpack.lz4", "msgpack", "lz4"}}) {
    const BackupFileFormat format = backup_file_format(c.name);
    EXPECT_EQ(format.encoding, c.encoding) << c.name;
    EXPECT_EQ(format.compression, c.compression) << c.name;
  }
  // Once "lz4" is taken as the compression no ending is left for the encoding, hence the empty
  // name in the message; "b.tar.gz" below fails the same way with "tar". In "b.zip" the last
  // ending is neither kind and is reported as a compression.
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([] { backup_file_format("b.lz4"); }),
            "Invalid encoding '', valid encodings are 'msgpack' and 'json'");
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([] { backup_file_format("b.zip"); }),
            "Invalid compression 'zip', valid compressions are 'lz4' and 'gz'");
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([] { backup_file_format("b.tar.gz"); }),
            "Invalid encoding 'tar', valid encodings are 'msgpack' and 'json'");
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([] { backup_file_format("backup"); }),
            "Invalid encoding '', valid encodings are 'msgpack' and 'json'");
}

TEST(BackupFile, WrittenWithOwnerOnlyMode) {
  TempDir dir;
  const auto path = dir / "b.json";
  // Starts from an existing file with mode 0644, because a mode given just at creation would leave
  // such a file readable by others.
  kelm::testing::write_file(path, "old", 0644);
  write_backup_file(path, "{}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(file_text(path), "{}");
  EXPECT_THROW(write_backup_file(dir / "missing" / "b.json", "{}"), std::system_error);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace vozarerid::backup
