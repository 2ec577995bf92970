// The walk over cpio headers, seen through the listing of archives: archives of every cpio format
// list as before, and sizes that the archive's bytes cannot hold are refused before libarchive
// reserves memory for them.
#include "common/package/cpio_headers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "common/package/archive_internal.hpp"
#include "common/package/package_test_util.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/utils/compression.hpp"

// The sanitizers' allocator calls this for every block it hands out (the runtime's own definition
// is weak); without a sanitizer nothing calls it.
namespace {
// Set by the first reported block and never reset, since whether the allocator reports does not
// change while the program runs.
std::atomic<bool> allocations_reported{false};
// Atomic like the flag above, because blocks are reported from whichever thread allocates.
std::atomic<std::size_t> largest_block{0};
}  // namespace

extern "C" void __sanitizer_malloc_hook(const volatile void*, std::size_t size) {
  // Nothing in this function may allocate, or it would be called again from within itself.
  allocations_reported.store(true, std::memory_order_relaxed);
  std::size_t seen = largest_block.load(std::memory_order_relaxed);
  // Raises the maximum without a lock. A failed exchange loads the current value into `seen`, so
  // the loop ends as soon as another thread has stored a size at least as large.
  while (size > seen && !largest_block.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

namespace kelm::package {
namespace {

using namespace testing;
using kelm::testing::TempDir;

// The largest block allocated while `function` ran; none where the allocator does not report.
template <typename Function>
std::optional<std::size_t> largest_block_during(Function&& function) {
  // Blocks from before the call must not count, so the maximum starts again at zero.
  largest_block.store(0);
  function();
  if (!allocations_reported.load()) return std::nullopt;
  return largest_block.load();
}

// Here afio is a format of its own, while the walker handles it as odc with a larger header.
enum class Format { newc, odc, afio, binary_le, binary_be };

// The width is a minimum: a value with more digits would lengthen the field and shift all that
// follow. 0xFFFFFFFF still fits a width of 8.
std::string hex_field(std::uint64_t value, int width) { return fmt::format("{:0{}X}", value, width); }
std::string octal_field(std::uint64_t value, int width) { return fmt::format("{:0{}o}", value, width); }
std::string binary_word(unsigned value, bool little_endian) {
  // Only the low 16 bits are stored; a larger value loses the rest.
  const char low = static_cast<char>(value & 0xFF);
  const char high = static_cast<char>((value >> 8) & 0xFF);
  return little_endian ? std::string{low, high} : std::string{high, low};
}

// One member of a hand-made archive: a regular file `name` holding `data`, whose header declares
// the sizes given (by default the true ones).
std::string cpio_member(Format format, const std::string& name, const std::string& data,
                        std::optional<std::uint64_t> name_size = {}, std::optional<std::uint64_t> data_size = {}) {
  // The terminating NUL is stored and counted, so the name "a" has 2 bytes.
  const std::string stored_name = name + '\0';
  // The declared sizes change the header only. The name and data written below keep their true
  // length, which is how a test gets a header that promises more than follows.
  const std::uint64_t declared_name = name_size.value_or(stored_name.size());
  const std::uint64_t declared_data = data_size.value_or(data.size());
  const unsigned mode = 0100644;
  std::string header;
  // An alignment of 1 leaves odc and afio members without padding.
  std::size_t alignment = 1;
  switch (format) {
    case Format::newc:
      // Thirteen fields of 8 digits follow the magic, 110 bytes in all. The data size is the
      // seventh, at offset 54, and the name size the twelfth, at 94.
      header = "070701" + hex_field(1, 8) + hex_field(mode, 8) + hex_field(0, 8) + hex_field(0, 8) + hex_field(1, 8) + hex_field(0, 8) + hex_field(declared_data, 8) +
               hex_field(0, 8) + hex_field(0, 8) + hex_field(0, 8) + hex_field(0, 8) + hex_field(declared_name, 8) + hex_field(0, 8);
      alignment = 4;
      break;
    case Format::odc:
      // The name size lands at offset 59 and the data size at 65, where the walker reads them; the
      // header ends at 76.
      header = "070707" + octal_field(0, 6) + octal_field(1, 6) + octal_field(mode, 6) + octal_field(0, 6) + octal_field(0, 6) + octal_field(1, 6) +
               octal_field(0, 6) + octal_field(0, 11) + octal_field(declared_name, 6) + octal_field(declared_data, 11);
      break;
    case Format::afio:
      // The separators must land at offsets 30, 85, 98 and 115. The mode is written in octal,
      // whose digits also pass as hexadecimal.
      header = "070727" + hex_field(0, 8) + hex_field(1, 16) + "m" + octal_field(mode, 6) + hex_field(0, 8) + hex_field(0, 8) + hex_field(1, 8) + hex_field(0, 8) +
               hex_field(0, 16) + "n" + hex_field(declared_name, 4) + hex_field(0, 4) + hex_field(0, 4) + "s" + hex_field(declared_data, 16) + ":";
      break;
    case Format::binary_le:
    case Format::binary_be: {
      const bool le = format == Format::binary_le;
      // Thirteen words make 26 bytes. The byte order applies within each word, while the upper
      // half of the data size precedes the lower one in both variants.
      header = binary_word(070707, le) + binary_word(0, le) + binary_word(1, le) + binary_word(mode & 0xFFFF, le) +
               binary_word(0, le) + binary_word(0, le) + binary_word(1, le) + binary_word(0, le) + binary_word(0, le) +
               binary_word(0, le) + binary_word(static_cast<unsigned>(declared_name), le) +
               binary_word(static_cast<unsigned>(declared_data >> 16), le) +
               binary_word(static_cast<unsigned>(declared_data & 0xFFFF), le);
      alignment = 2;
      break;
    }
  }
  std::string member = header + stored_name;
  // Rounds the length up to the alignment, counted from the member's start: 113 bytes become (113
  // + 3) / 4 * 4 = 116. Members can be joined directly because each one ends aligned.
  member.resize((member.size() + alignment - 1) / alignment * alignment, '\0');
  member += data;
  member.resize((member.size() + alignment - 1) / alignment * alignment, '\0');
  return member;
}

// With its NUL the stored name has 11 bytes, the length that the walker compares.
std::string cpio_trailer(Format format) { return cpio_member(format, "TRAILER!!!", ""); }

// "<kind> <name> <size of a file or target of a link>" of each member.
std::vector<std::string> member_lines(const std::vector<ArchiveMember>& members) {
  std::vector<std::string> lines;
  for (const auto& member : members) {
    switch (member.kind) {
      case MemberKind::file:
        lines.push_back(fmt::format("f {} {}", member.name, member.size));
        break;
      case MemberKind::directory:
        lines.push_back("d " + member.name);
        break;
      case MemberKind::symlink:
        lines.push_back(fmt::format("l {} {}", member.name, member.link_target));
        break;
      default:
        // A kind that no test expects shows up as a difference in the compared lines.
        lines.push_back("? " + member.name);
    }
  }
  return lines;
}

TEST(CpioHeaders, ArchivesOfEveryFormatList) {
  TempDir dir;
  // Odd sizes for the padding of every format; the large member spans several blocks of the reads.
  std::string large((3 << 20) + 1, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  const std::vector<RawMember> members = {
      {"dir", 'd', ""}, {"dir/odd.txt", 'f', "odd"}, {"dir/empty", 'f', ""}, {"link", 'l', "dir/odd.txt"}, {"large.bin", 'f', large}};
  const std::vector<std::string> expected = {"d dir", "f dir/odd.txt 3", "f dir/empty 0", "l link dir/odd.txt",
                                             "f large.bin 3145729"};
  struct Written {
    std::string name;
    int (*set_format)(archive*);
    int (*add_filter)(archive*);
  };
  for (const auto& w : std::vector<Written>{{"newc.cpio", archive_write_set_format_cpio_newc, nullptr},
                                            {"odc.cpio", archive_write_set_format_cpio_odc, nullptr},
                                            {"bin.cpio", archive_write_set_format_cpio_bin, nullptr},
                                            {"newc.cpio.gz", archive_write_set_format_cpio_newc, archive_write_add_filter_gzip}}) {
    // Each archive is listed from its file and from memory, and both must give the same members.
    SCOPED_TRACE(w.name);
    write_raw_archive_as(dir / w.name, members, w.set_format, w.add_filter);
    EXPECT_EQ(member_lines(list_archive_members(dir / w.name)), expected);
    EXPECT_EQ(member_lines(list_archive_members_in_memory(read_text(dir / w.name))), expected);
  }
  // Formats that libarchive reads but does not write.
  for (Format format : {Format::afio, Format::binary_be}) {
    SCOPED_TRACE(static_cast<int>(format));
    // The zeros after the trailer are no valid header. They pass because the walk is done at the
    // trailer and looks at nothing behind it.
    const std::string archive = cpio_member(format, "odd.txt", "odd") + cpio_member(format, "empty", "") +
                                cpio_member(format, "x", "xx") + cpio_trailer(format) + std::string(512, '\0');
    EXPECT_EQ(member_lines(list_archive_members_in_memory(archive)),
              (std::vector<std::string>{"f odd.txt 3", "f empty 0", "f x 2"}));
  }
}

// Each archive must fail with the walker's own message, both from memory and from a file. The
// message shows that the walk refused it, and the largest block shows that nothing of the declared
// size was reserved.
TEST(CpioHeaders, SizesBeyondTheArchiveAreRefusedBeforeAnyReservation) {
  TempDir dir;
  // Enough bytes after the header that libarchive does not meet the end while it tells formats apart.
  const std::string filler(2000, '\0');
  // The name really has 2 bytes. The header alone is enough for the refusal, as 4294967295 is
  // above the limit of 1048576.
  const std::string huge_name = cpio_member(Format::newc, "a", "", 0xFFFFFFFF) + filler;
  struct Case {
    std::string name;
    std::string archive;
    std::string error;
  };
  // The junk starts at 116 because the member before it takes 110 + 2 + 1 bytes and 3 of padding.
  // A name of 5000 bytes is within the limit, so that case fails only at the end of the archive,
  // as do both data cases. The afio size of 0x100000000 needs more than 32 bits.
  const std::vector<Case> cases = {
      {"newc name of 4 GiB", huge_name,
       "The cpio member header at offset 0 declares a name of 4294967295 bytes (at most 1048576)"},
      {"the same compressed", utils::compress_data(huge_name, "gzip"),
       "The cpio member header at offset 0 declares a name of 4294967295 bytes (at most 1048576)"},
      // libarchive would search past the junk for the next header.
      {"junk before the next header", cpio_member(Format::newc, "a", "x") + "junk" + huge_name,
       "No valid cpio member header at offset 116"},
      {"odc name past the end", cpio_member(Format::odc, "a", "", 5000) + filler,
       "The cpio member header at offset 0 declares a name of 5000 bytes, more than the archive holds"},
      {"binary data past the end", cpio_member(Format::binary_be, "big", std::string(100, 'b'), {}, 0x10000000),
       "The cpio member 'big' declares 268435456 bytes, more than the archive holds"},
      {"afio data past the end", cpio_member(Format::afio, "big", filler, {}, 0x100000000),
       "The cpio member 'big' declares 4294967296 bytes, more than the archive holds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // Only the listing from memory is measured; the one from a file below is checked by its
    // message alone.
    const auto largest = largest_block_during(
        [&] { error = error_text_of([&] { list_archive_members_in_memory(c.archive); }); });
    EXPECT_EQ(error, "Failed to read archive '<memory>': " + c.error);
    // The bound of 64 MiB lies well below the declared sizes of 256 MiB and 4 GiB. Without a
    // reporting allocator there is nothing to compare.
    if (largest) EXPECT_LT(*largest, std::size_t{64} << 20);
    write_text(dir / "a.cpio", c.archive);
    EXPECT_EQ(error_text_of([&] { list_archive_members(dir / "a.cpio"); }),
              fmt::format("Failed to read archive '{}': {}", (dir / "a.cpio").string(), c.error));
  }
}

}  // namespace
}  // namespace kelm::package
