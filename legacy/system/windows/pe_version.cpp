/*
 * Finds the version strings of a PE image by going from the headers through the section table to
 * the resource tree, and from there into the version blocks. read_pe_version_info checks the
 * headers and collects the sections, map_rva turns virtual addresses into file bytes, and
 * ResourceWalker descends three directory levels to the data entries, whose blocks
 * read_version_block takes apart. The results gather in one PeVersionInfo passed along by
 * reference. Positions come in different kinds: file offsets, virtual addresses, and offsets
 * relative to the resource root or to a version block.
 */
#include "legacy/system/windows/pe_version.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>

#include <fmt/format.h>

namespace kelm::legacy::system::windows {
namespace {

constexpr std::uint32_t kResourceTypeVersion = 16;
constexpr std::uint32_t kSubdirectoryBit = 0x80000000U;

std::optional<std::uint16_t> read_u16(std::string_view data, std::uint64_t offset) {
  // Comparing the bytes left, not offset + 2, keeps the check from wrapping for a huge offset; the
  // first half must come first so that the subtraction cannot go below zero.
  if (offset > data.size() || data.size() - offset < 2) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data() + offset);
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::optional<std::uint32_t> read_u32(std::string_view data, std::uint64_t offset) {
  if (offset > data.size() || data.size() - offset < 4) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data() + offset);
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t align4(std::uint64_t offset) { return (offset + 3) & ~std::uint64_t{3}; }

// The size of the code point decides the number of bytes: 0xFC takes two, 0xC0 | 3 and 0x80 |
// 0x3C, giving C3 BC. Surrogates are not filtered here, so the caller combines or escapes them
// first.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// UTF-16LE code units to UTF-8; an unpaired surrogate becomes "\uXXXX".
std::string utf16_to_utf8(const std::vector<std::uint16_t>& units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint16_t unit = units[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++i then steps over
      // the second half, which would otherwise be escaped as unpaired.
      append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit < 0xE000) {
      out += fmt::format("\\u{:04x}", unit);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

// The NUL-terminated UTF-16 text at `offset`, read no further than `end`; `terminated` tells
// whether the NUL was found, `after` is the offset behind it.
struct Utf16Text {
  std::vector<std::uint16_t> units;
  bool terminated = false;
  std::uint64_t after = 0;
};

Utf16Text read_utf16(std::string_view data, std::uint64_t offset, std::uint64_t end) {
  Utf16Text text;
  while (offset + 2 <= end) {
    const auto unit = read_u16(data, offset);
    if (!unit) break;
    offset += 2;
    if (*unit == 0) {
      text.terminated = true;
      break;
    }
    text.units.push_back(*unit);
  }
  text.after = offset;
  return text;
}

// One node of a version block: length, value length, type, key, then (aligned) value and
// children, all within [begin, end).
struct VersionNode {
  std::uint16_t value_length = 0;
  std::uint16_t type = 0;
  std::string key;
  std::uint64_t value = 0;
  std::uint64_t end = 0;
};

std::optional<VersionNode> read_node(std::string_view block, std::uint64_t offset, std::uint64_t limit) {
  const auto length = read_u16(block, offset);
  const auto value_length = read_u16(block, offset + 2);
  const auto type = read_u16(block, offset + 4);
  // A length below the six header bytes is refused, which also guarantees that for_each_child
  // moves forward; a length of 0 would keep it on the same node.
  if (!length || !value_length || !type || *length < 6 || offset + *length > limit) return std::nullopt;
  VersionNode node;
  node.end = offset + *length;
  node.value_length = *value_length;
  node.type = *type;
  const Utf16Text key = read_utf16(block, offset + 6, node.end);
  if (!key.terminated) return std::nullopt;
  node.key = utf16_to_utf8(key.units);
  // Rounding up may step past a node that ends right behind its key: with a length of 10 and a
  // one-letter key at the block's start, the value would begin at 12, so it is held at 10 and
  // reads as empty.
  node.value = std::min(align4(key.after), node.end);
  return node;
}

// Calls `visit` for each child node that starts at `first` within `parent_end`.
template <class Visit>
void for_each_child(std::string_view block, std::uint64_t first, std::uint64_t parent_end, Visit&& visit) {
  std::uint64_t offset = first;
  while (offset + 6 <= parent_end) {
    const auto child = read_node(block, offset, parent_end);
    // Siblings are found only through the length of the one before, so an unreadable child ends
    // the list; children already visited are kept.
    if (!child) return;
    visit(*child);
    offset = align4(child->end);
  }
}

// The string tables of one version block; false when the block is not a version block.
bool read_version_block(std::string_view block, PeVersionInfo& info) {
  const auto root = read_node(block, 0, block.size());
  if (!root || root->key != "VS_VERSION_INFO") return false;
  // The root's value length counts bytes. With a 52-byte value, header and key take 6 + 32 = 38
  // bytes, the value starts at 40 and the children at 92.
  const std::uint64_t children = align4(root->value + root->value_length);
  for_each_child(block, children, root->end, [&](const VersionNode& file_info) {
    if (file_info.key != "StringFileInfo") return;
    for_each_child(block, file_info.value, file_info.end, [&](const VersionNode& table) {
      // The table's own key is not stored, so a string key that occurs in two tables appears twice
      // in the result.
      for_each_child(block, table.value, table.end, [&](const VersionNode& entry) {
        std::string value;
        // The value length serves only as an empty-or-not flag; the text runs to its NUL or,
        // without one, to the end of the entry. It therefore does not matter whether the length
        // counts bytes or UTF-16 units.
        if (entry.value_length > 0) value = utf16_to_utf8(read_utf16(block, entry.value, entry.end).units);
        info.strings.emplace_back(entry.key, std::move(value));
      });
    });
  });
  return true;
}

struct Section {
  std::uint32_t virtual_address = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t raw_pointer = 0;
};

// The file bytes from the relative virtual address to the end of its section's raw data.
std::optional<std::string_view> map_rva(std::string_view image, const std::vector<Section>& sections,
                                        std::uint32_t rva) {
  for (const Section& section : sections) {
    // Testing the lower bound first keeps the unsigned difference from wrapping. The first section
    // that covers the address decides, even if its bytes turn out to lie outside the image.
    if (rva < section.virtual_address || rva - section.virtual_address >= section.raw_size) continue;
    const std::uint64_t start = std::uint64_t{section.raw_pointer} + (rva - section.virtual_address);
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{section.raw_pointer} + section.raw_size,
                                                      image.size());
    if (start >= end) return std::nullopt;
    return image.substr(start, end - start);
  }
  return std::nullopt;
}

class ResourceWalker {
 public:
  ResourceWalker(std::string_view image, const std::vector<Section>& sections, std::string_view root,
                 PeVersionInfo& info)
      : image_(image), sections_(sections), root_(root), info_(info) {}

  // Level 0 is the type directory, 1 the names, 2 the languages, whose entries are data entries.
  void walk(std::uint64_t directory, int level) {
    // The set is shared by all levels, so a directory is read only at the level that reaches it
    // first. This stops cycles, while the level limit bounds the recursion.
    if (!seen_directories_.insert(directory).second) return;
    const auto named = read_u16(root_, directory + 12);
    const auto numbered = read_u16(root_, directory + 14);
    if (!named || !numbered) return;
    const std::uint32_t count = std::uint32_t{*named} + *numbered;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t entry = directory + 16 + std::uint64_t{i} * 8;
      const auto name = read_u32(root_, entry);
      const auto target = read_u32(root_, entry + 4);
      if (!name || !target) return;
      if (level == 0 && *name != kResourceTypeVersion) continue;
      const bool subdirectory = (*target & kSubdirectoryBit) != 0;
      const std::uint64_t offset = *target & ~kSubdirectoryBit;
      if (level < 2) {
        if (subdirectory) walk(offset, level + 1);
      } else if (!subdirectory) {
        read_data(offset);
      }
    }
  }

 private:
  void read_data(std::uint64_t entry) {
    if (!seen_data_.insert(entry).second) return;
    // Unlike the tree's own offsets, this is an address within the whole image and has to go
    // through the section table.
    const auto rva = read_u32(root_, entry);
    const auto size = read_u32(root_, entry + 4);
    if (!rva || !size) return;
    const auto data = map_rva(image_, sections_, *rva);
    if (!data || data->size() < *size) return;
    // The status is only ever raised here, so a later block that does not parse leaves an earlier
    // Found in place.
    if (read_version_block(data->substr(0, *size), info_)) info_.status = PeVersionStatus::Found;
  }

  std::string_view image_;
  const std::vector<Section>& sections_;
  std::string_view root_;
  PeVersionInfo& info_;
  std::set<std::uint64_t> seen_directories_;
  std::set<std::uint64_t> seen_data_;
};

}  // namespace

PeVersionInfo read_pe_version_info(std::string_view image) {
  PeVersionInfo info;
  if (image.size() < 0x40 || image.substr(0, 2) != "MZ") return info;
  const auto pe = read_u32(image, 0x3C);
  // The 24 bytes are the signature's four and the COFF header's 20. The explicit length 4 keeps
  // the literal's NULs from ending it after two characters.
  if (!pe || *pe > image.size() || image.size() - *pe < 24 || image.substr(*pe, 4) != std::string_view("PE\0\0", 4)) {
    return info;
  }
  const std::uint64_t coff = std::uint64_t{*pe} + 4;
  const auto section_count = read_u16(image, coff + 2);
  const auto optional_size = read_u16(image, coff + 16);
  const std::uint64_t optional_header = coff + 20;
  const auto magic = read_u16(image, optional_header);
  if (!section_count || !optional_size || !magic || (*magic != 0x10B && *magic != 0x20B)) return info;
  // The directories start 96 bytes into the optional header for PE32 and 112 for PE32+; their
  // count is the 32-bit value just before them.
  const std::uint64_t directories = optional_header + (*magic == 0x10B ? 96 : 112);
  const auto directory_count = read_u32(image, directories - 4);
  if (!directory_count || directories - optional_header > *optional_size) return info;

  std::vector<Section> sections;
  const std::uint64_t table = optional_header + *optional_size;
  for (std::uint16_t i = 0; i < *section_count; ++i) {
    const std::uint64_t header = table + std::uint64_t{i} * 40;
    const auto virtual_address = read_u32(image, header + 12);
    const auto raw_size = read_u32(image, header + 16);
    const auto raw_pointer = read_u32(image, header + 20);
    // A section header outside the image leaves the status at NotPe, since it changes only after
    // the whole table was read.
    if (!virtual_address || !raw_size || !raw_pointer) return info;
    sections.push_back({*virtual_address, *raw_size, *raw_pointer});
  }
  info.status = PeVersionStatus::NoVersionInfo;

  // The resource directory is the third data directory.
  const std::uint64_t resource_directory = directories + 2 * 8;
  if (*directory_count < 3 || resource_directory + 8 > optional_header + *optional_size) return info;
  const auto resource_rva = read_u32(image, resource_directory);
  if (!resource_rva || *resource_rva == 0) return info;
  const auto root = map_rva(image, sections, *resource_rva);
  if (!root) return info;
  ResourceWalker(image, sections, *root, info).walk(0, 0);
  return info;
}

}  // namespace kelm::legacy::system::windows
