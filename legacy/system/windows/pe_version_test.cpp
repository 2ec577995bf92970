/*
 * Builds PE images byte by byte and checks what the reader makes of them, whole, cut, corrupted or
 * looping. The builders nest from the inside out: node makes one length-prefixed element,
 * string_table and version_block combine such elements, resources wraps the block in a three-level
 * directory tree, and pe_image puts the tree into a single section behind minimal headers. The
 * section's address and file offset are shared constants, because the tree contains an image
 * address that has to agree with the section header. The last test goes through files on disk and
 * WindowsSystem instead.
 */
#include "legacy/system/windows/pe_version.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "legacy/system/windows/windows.hpp"

namespace kelm::legacy::system::windows {
namespace pe_fixture {

using ::testing::ElementsAre;
using ::testing::Pair;

void put16(std::string& bytes, std::uint16_t value) {
  bytes += static_cast<char>(value & 0xFF);
  bytes += static_cast<char>(value >> 8);
}
void put32(std::string& bytes, std::uint32_t value) {
  put16(bytes, static_cast<std::uint16_t>(value & 0xFFFF));
  put16(bytes, static_cast<std::uint16_t>(value >> 16));
}
void set16(std::string& bytes, std::size_t offset, std::uint16_t value) {
  bytes[offset] = static_cast<char>(value & 0xFF);
  bytes[offset + 1] = static_cast<char>(value >> 8);
}
void set32(std::string& bytes, std::size_t offset, std::uint32_t value) {
  set16(bytes, offset, static_cast<std::uint16_t>(value & 0xFFFF));
  set16(bytes, offset + 2, static_cast<std::uint16_t>(value >> 16));
}
void pad4(std::string& bytes) { bytes.resize((bytes.size() + 3) & ~std::size_t{3}, '\0'); }

// UTF-16LE code units, NUL-terminated.
std::string utf16(const std::u16string& text) {
  std::string bytes;
  for (const char16_t unit : text) put16(bytes, static_cast<std::uint16_t>(unit));
  put16(bytes, 0);
  return bytes;
}

// A node of a version block: header, key, aligned value, aligned children.
std::string node(const std::u16string& key, const std::string& value, std::uint16_t value_length, std::uint16_t type,
                 const std::vector<std::string>& children = {}) {
  // The header is reserved now and filled in last, when the total size is known.
  std::string bytes(6, '\0');
  bytes += utf16(key);
  pad4(bytes);
  bytes += value;
  for (const std::string& child : children) {
    // Padding goes before each child and not after the last, so the length in the header ends
    // exactly at the last child's last byte. Since a child starts on a multiple of four, the
    // padding inside it stays right within the larger block.
    pad4(bytes);
    bytes += child;
  }
  set16(bytes, 0, static_cast<std::uint16_t>(bytes.size()));
  set16(bytes, 2, value_length);
  set16(bytes, 4, type);
  return bytes;
}

using Strings = std::vector<std::pair<std::u16string, std::u16string>>;

std::string string_table(const std::u16string& language, const Strings& strings) {
  std::vector<std::string> entries;
  for (const auto& [key, value] : strings) {
    entries.push_back(node(key, utf16(value), static_cast<std::uint16_t>(value.size() + 1), 1));
  }
  return node(language, "", 0, 1, entries);
}

// A version block with the fixed file information, a variable-information block and the tables.
std::string version_block(const std::vector<std::string>& tables) {
  std::string fixed;
  put32(fixed, 0xFEEF04BD);
  fixed.resize(52, '\0');
  std::string translation;
  // Stored as 0x0409 and then 0x04B0, the two halves of the table name 040904b0.
  put32(translation, 0x04B00409);
  const std::string var_info = node(u"VarFileInfo", "", 0, 1, {node(u"Translation", translation, 4, 0)});
  // The variable information comes first, so the reader has to pass over a child it does not use
  // before it meets the string tables.
  return node(u"VS_VERSION_INFO", fixed, 52, 0, {var_info, node(u"StringFileInfo", "", 0, 1, tables)});
}

// Because address and file offset differ, an address mistaken for a file offset would miss the
// data.
constexpr std::uint32_t kSectionAddress = 0x1000;
constexpr std::uint32_t kSectionOffset = 0x200;

// A resource tree with one resource of the type, name 1 and language 0x409.
std::string resources(std::uint32_t type, const std::string& data) {
  // Three directories of 16 + 8 bytes lie at 0, 0x18 and 0x30, the 16-byte data entry at 0x48 and
  // the data at 0x58. The targets below are these offsets and must change with the layout; the
  // high bit marks a subdirectory.
  std::string tree;
  const auto directory = [&tree](std::uint32_t id, std::uint32_t target) {
    tree.append(12, '\0');
    put16(tree, 0);
    put16(tree, 1);
    put32(tree, id);
    put32(tree, target);
  };
  directory(type, 0x80000000U | 0x18);
  directory(1, 0x80000000U | 0x30);
  directory(0x409, 0x48);
  // An image address, not a tree offset; it holds only if this tree starts the section.
  put32(tree, kSectionAddress + 0x58);
  put32(tree, static_cast<std::uint32_t>(data.size()));
  put32(tree, 0);
  put32(tree, 0);
  tree.resize(0x58, '\0');
  return tree + data;
}

// A PE image (PE32 or PE32+) with one section holding `section`; the resource directory points
// at its start unless `section` is empty.
std::string pe_image(const std::string& section, bool pe32_plus = false) {
  std::string image(0x40, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  set32(image, 0x3C, 0x40);
  image += std::string("PE\0\0", 4);
  // Sixteen directories of eight bytes follow the fixed part: 96 + 128 = 224, or 112 + 128 = 240.
  const std::uint16_t optional_size = pe32_plus ? 240 : 224;
  put16(image, pe32_plus ? 0x8664 : 0x14C);
  put16(image, 1);
  image.append(12, '\0');
  put16(image, optional_size);
  put16(image, 0x2102);
  const std::size_t optional = image.size();
  image.append(optional_size, '\0');
  set16(image, optional, pe32_plus ? 0x20B : 0x10B);
  const std::size_t directories = optional + (pe32_plus ? 112 : 96);
  set32(image, directories - 4, 16);
  if (!section.empty()) {
    // The third entry, behind two of eight bytes each. Left at zero, it tells the reader that
    // there are no resources.
    set32(image, directories + 16, kSectionAddress);
    set32(image, directories + 20, static_cast<std::uint32_t>(section.size()));
  }
  image += std::string(".rsrc\0\0\0", 8);
  put32(image, static_cast<std::uint32_t>(section.size()));
  put32(image, kSectionAddress);
  // Rounded up to 512 like the padding at the end, so that the section's raw data ends with the
  // image; 0x201 bytes become 0x400.
  put32(image, static_cast<std::uint32_t>((section.size() + 0x1FF) & ~std::size_t{0x1FF}));
  put32(image, kSectionOffset);
  // At most 368 bytes are in use here (64 + 4 + 20 + 240 + 40), so this only pads; larger headers
  // would be cut off.
  image.resize(kSectionOffset, '\0');
  image += section;
  image.resize((image.size() + 0x1FF) & ~std::size_t{0x1FF}, '\0');
  return image;
}

std::string sample_image(bool pe32_plus = false) {
  return pe_image(resources(16, version_block({string_table(u"040904b0", {{u"CompanyName", u"Kelm Ltd."},
                                                                          {u"FileVersion", u"4.3.2.1"},
                                                                          {u"Comments", u""}}),
                                               string_table(u"040704b0", {{u"FileVersion", u"4.3.2.1 (de)"},
                                                                          {u"Bauart", u"Grün \U0001F600"}})})),
                  pe32_plus);
}

TEST(PeVersion, StringTablesInOrderForBothImageKinds) {
  for (const bool pe32_plus : {false, true}) {
    const PeVersionInfo info = read_pe_version_info(sample_image(pe32_plus));
    EXPECT_EQ(info.status, PeVersionStatus::Found);
    EXPECT_THAT(info.strings,
                ElementsAre(Pair("CompanyName", "Kelm Ltd."), Pair("FileVersion", "4.3.2.1"), Pair("Comments", ""),
                            Pair("FileVersion", "4.3.2.1 (de)"), Pair("Bauart", "Gr\xC3\xBCn \xF0\x9F\x98\x80")));
  }
}

TEST(PeVersion, ImagesWithoutAVersionResourceAndOtherBytes) {
  EXPECT_EQ(read_pe_version_info(pe_image("")).status, PeVersionStatus::NoVersionInfo);
  // An icon resource only.
  EXPECT_EQ(read_pe_version_info(pe_image(resources(3, std::string(40, '\x7F')))).status,
            PeVersionStatus::NoVersionInfo);
  // A version resource that is not a version block.
  EXPECT_EQ(read_pe_version_info(pe_image(resources(16, node(u"SOMETHING", "", 0, 0)))).status,
            PeVersionStatus::NoVersionInfo);
  EXPECT_EQ(read_pe_version_info("").status, PeVersionStatus::NotPe);
  EXPECT_EQ(read_pe_version_info("MZ plain text, no PE header behind it").status, PeVersionStatus::NotPe);
  std::string wrong_signature = sample_image();
  // Replaces the first NUL of the signature, which starts at 0x40.
  wrong_signature[0x42] = 'X';
  EXPECT_EQ(read_pe_version_info(wrong_signature).status, PeVersionStatus::NotPe);
}

TEST(PeVersion, UnpairedSurrogatesAreEscaped) {
  const std::u16string lone = {u'a', static_cast<char16_t>(0xD800), u'b'};
  const PeVersionInfo info =
      read_pe_version_info(pe_image(resources(16, version_block({string_table(u"040904b0", {{u"Odd", lone}})}))));
  EXPECT_THAT(info.strings, ElementsAre(Pair("Odd", "a\\ud800b")));
}

TEST(PeVersion, CutAndCorruptedImagesStayInBounds) {
  // Every prefix, and every single byte set to 0xFF, is read without leaving the bytes (the
  // sanitizers watch) and never yields text that is not in the image.
  const std::string image = sample_image();
  for (std::size_t size = 0; size < image.size(); size += 3) {
    const PeVersionInfo info = read_pe_version_info(std::string_view(image).substr(0, size));
    // Below 0x200 the section's bytes are gone. A longer prefix may have lost only padding and
    // still be Found, so its status is not checked.
    if (size < kSectionOffset) {
      EXPECT_NE(info.status, PeVersionStatus::Found) << size;
    }
  }
  for (std::size_t offset = 0; offset < image.size(); ++offset) {
    std::string corrupted = image;
    corrupted[offset] = '\xFF';
    for (const auto& [key, value] : read_pe_version_info(corrupted).strings) {
      EXPECT_LE(key.size() + value.size(), image.size());
    }
  }
}

TEST(PeVersion, ADirectoryThatPointsAtItselfIsReadOnce) {
  std::string section = resources(16, version_block({string_table(u"040904b0", {{u"ProductName", u"Loop"}})}));
  // Offset 20 is the target of the first entry, behind the 16-byte header and the entry's id. The
  // second visit is refused, so the data entry is not reached.
  set32(section, 0x18 + 20, 0x80000000U | 0x18);  // the name directory's entry leads back to it
  // The loop over the entries ends at the first one that lies beyond the section's data.
  set16(section, 0x18 + 14, 0xFFFF);               // and claims far more entries than there are
  EXPECT_EQ(read_pe_version_info(pe_image(section)).status, PeVersionStatus::NoVersionInfo);
}

TEST(FileVersionInfo, TheTwelveKeysAndTheFilesStrings) {
  kelm::testing::TempDir dir;
  const WindowsSystem windows(std::make_shared<WinApi>());
  kelm::testing::write_file(dir / "tool.exe", sample_image());
  const auto info = windows.getFileVersionInfo(dir / "tool.exe");
  // Twelve preset keys plus Bauart, the only one in the file that is not among them.
  EXPECT_EQ(info.size(), 13U);
  EXPECT_EQ(info.at("CompanyName"), "Kelm Ltd.");
  EXPECT_EQ(info.at("FileVersion"), "4.3.2.1 (de)");  // the later table wins
  EXPECT_EQ(info.at("Bauart"), "Gr\xC3\xBCn \xF0\x9F\x98\x80");
  EXPECT_EQ(info.at("ProductName"), "");

  kelm::testing::LogCapture log("kelm.general");
  kelm::testing::write_file(dir / "notes.txt", "just text\n");
  kelm::testing::write_file(dir / "plain.exe", pe_image(""));
  for (const std::string name : {"notes.txt", "plain.exe"}) {
    const auto preset = windows.getFileVersionInfo(dir / name);
    EXPECT_EQ(preset.size(), 12U);
    for (const std::string& key : file_version_keys()) EXPECT_EQ(preset.at(key), "") << key;
  }
  EXPECT_TRUE(log.contains(logging::WARNING, "File " + (dir / "notes.txt").string() + " is not a valid PE file"));
  EXPECT_TRUE(log.contains(logging::WARNING,
                           "Could not find file version info in file " + (dir / "plain.exe").string()));
  // A missing file throws, while an unsuitable one only logs a warning and returns the preset keys
  // with empty values.
  EXPECT_THROW(windows.getFileVersionInfo(dir / "missing.exe"), std::filesystem::filesystem_error);
}

}  // namespace pe_fixture
}  // namespace kelm::legacy::system::windows
