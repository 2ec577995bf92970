/*
 * Steps through a cpio archive as a state machine that takes bytes in pieces of whatever size
 * arrives. The feed loop gathers bytes in pending_ until need_ is reached, and the reader of the
 * current step then sets the next step and the next need_: magic, whole header, header with name,
 * a skip over data and padding that stores nothing, and magic again. The first magic fixes the
 * format for the rest of the archive. A call of finish has to follow the last feed, because only
 * the end of the bytes shows that a name or data was cut short.
 */
#include "common/package/cpio_headers.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "common/types/value.hpp"

namespace kelm::package {
namespace {

// The binary magic takes two bytes only, but six are gathered for every format. That never reads
// past a binary header, which has 26.
constexpr std::size_t kMagicSize = 6;
constexpr std::size_t kNewcHeaderSize = 110;
constexpr std::size_t kOdcHeaderSize = 76;
constexpr std::size_t kAfioHeaderSize = 116;
constexpr std::size_t kBinaryHeaderSize = 26;
// 070707 in the binary format's two byte orders.
constexpr unsigned kBinaryMagic = 070707;
// The name of the member that ends an archive, with its NUL, as the header counts it.
constexpr std::string_view kTrailerName{"TRAILER!!!\0", 11};

// Every base other than 8 is taken as 16.
bool is_digit_of(char c, int base) {
  if (c >= '0' && c <= '7') return true;
  if (base == 8) return false;
  return (c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_digits(std::string_view text, int base) {
  return std::all_of(text.begin(), text.end(), [base](char c) { return is_digit_of(c, base); });
}

// A field of digits checked by `all_digits` before.
std::uint64_t number(std::string_view digits, int base) {
  // The value cannot overflow: the longest fields read are 16 hexadecimal digits, which are 64
  // bits, and 11 octal digits, which are 33.
  std::uint64_t value = 0;
  for (char c : digits) {
    // Setting bit 0x20 turns an upper-case letter into its lower-case one, so 'A' and 'a' both
    // give 10.
    const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

unsigned binary_word(std::string_view header, std::size_t offset, bool little_endian) {
  // Without the cast a byte above 0x7F could be negative and spoil the upper bits of the result.
  // The bytes C7 71 read as little endian give 0x71C7, which is 070707.
  const auto first = static_cast<unsigned char>(header[offset]);
  const auto second = static_cast<unsigned char>(header[offset + 1]);
  return little_endian ? first | (second << 8) : (first << 8) | second;
}

bool is_binary_magic(std::string_view header, bool little_endian) {
  return binary_word(header, 0, little_endian) == kBinaryMagic;
}

// afio's large headers: hexadecimal fields between fixed separators.
bool is_afio_header(std::string_view h) {
  return h[30] == 'm' && h[85] == 'n' && h[98] == 's' && h[115] == ':' && all_digits(h.substr(6, 24), 16) &&
         all_digits(h.substr(31, 54), 16) && all_digits(h.substr(86, 12), 16) && all_digits(h.substr(99, 16), 16);
}

}  // namespace

void CpioHeaderWalker::feed(std::string_view bytes) {
  while (!bytes.empty() && step_ != Step::done) {
    if (step_ == Step::skip) {
      // The sum cannot overflow: only afio's size field reaches 64 bits, and that format has no
      // padding.
      const std::uint64_t n = std::min<std::uint64_t>(bytes.size(), data_left_ + pad_left_);
      // Data is used up before padding. With 3 bytes of data and 1 of padding left, a piece of 10
      // bytes gives n = 4, of which 3 are data and 1 is padding.
      const std::uint64_t of_data = std::min(n, data_left_);
      data_left_ -= of_data;
      pad_left_ -= n - of_data;
      position_ += n;
      bytes.remove_prefix(static_cast<std::size_t>(n));
      if (data_left_ == 0 && pad_left_ == 0) start_header();
      continue;
    }
    // need_ counts from the start of the header, and pending_ keeps the magic and the header while
    // the name arrives, so only the missing rest is taken.
    const std::size_t n = std::min(bytes.size(), need_ - pending_.size());
    pending_.append(bytes.substr(0, n));
    // This has to come before advance(), because start_header() takes the position as the offset
    // of the next header.
    position_ += n;
    bytes.remove_prefix(n);
    // A step may be complete without further bytes (a name of no bytes), so steps go on here.
    while ((step_ == Step::magic || step_ == Step::header || step_ == Step::name) && pending_.size() == need_) {
      advance();
    }
  }
}

void CpioHeaderWalker::finish() {
  if (step_ == Step::name) {
    throw std::runtime_error(
        fmt::format("The cpio member header at offset {} declares a name of {} bytes, more than the archive holds",
                    header_offset_, name_size_));
  }
  if (step_ == Step::skip && data_left_ > 0) {
    throw std::runtime_error(fmt::format("The cpio member {} declares {} bytes, more than the archive holds",
                                         types::quote(name_), data_size_));
  }
  // A header cut short, or the padding after the last member: libarchive reports those itself,
  // without reserving anything for them.
  step_ = Step::done;
}

void CpioHeaderWalker::advance() {
  switch (step_) {
    case Step::magic:
      read_magic();
      break;
    case Step::header:
      read_header();
      break;
    case Step::name:
      read_name();
      break;
    case Step::skip:
    case Step::done:
      break;
  }
}

void CpioHeaderWalker::read_magic() {
  const std::string_view magic(pending_);
  // Only the first header may choose the format. Later ones must carry a magic of the same format,
  // or they are refused.
  if (format_ == Format::unknown) {
    if (magic == "070707" || magic == "070727") {
      format_ = Format::odc;
    } else if (magic == "070701" || magic == "070702") {
      format_ = Format::newc;
    } else if (is_binary_magic(magic, false)) {
      format_ = Format::binary_be;
    } else if (is_binary_magic(magic, true)) {
      format_ = Format::binary_le;
    } else {
      step_ = Step::done;  // no cpio archive
      return;
    }
  }
  switch (format_) {
    case Format::newc:
      if (magic != "070701" && magic != "070702") refuse_header();
      header_size_ = kNewcHeaderSize;
      break;
    case Format::odc:
      if (magic != "070707" && magic != "070727") refuse_header();
      // The size is chosen again for each member, so plain and large odc headers may follow one
      // another in one archive.
      header_size_ = magic == "070727" ? kAfioHeaderSize : kOdcHeaderSize;
      break;
    case Format::binary_le:
    case Format::binary_be:
      if (!is_binary_magic(magic, format_ == Format::binary_le)) refuse_header();
      header_size_ = kBinaryHeaderSize;
      break;
    case Format::unknown:
      break;
  }
  need_ = header_size_;
  step_ = Step::header;
}

void CpioHeaderWalker::read_header() {
  const std::string_view h(pending_);
  switch (format_) {
    case Format::newc:
      // The digits are checked before number() is called, as it would turn other characters into
      // meaningless values.
      if (!all_digits(h.substr(kMagicSize), 16)) refuse_header();
      data_size_ = number(h.substr(54, 8), 16);
      // Unsigned wrap-around gives the padding. The header ends 2 bytes past a multiple of four,
      // so a name of 11 bytes ends at 121 and gets (2 - 11) & 3 = 3 bytes, up to 124.
      name_size_ = number(h.substr(94, 8), 16);
      // The name ends, and the data ends, on a multiple of four bytes.
      name_pad_ = (2 - name_size_) & 3;
      data_pad_ = (0 - data_size_) & 3;
      break;
    case Format::odc:
      if (header_size_ == kAfioHeaderSize) {
        if (!is_afio_header(h)) refuse_header();
        name_size_ = number(h.substr(86, 4), 16);
        data_size_ = number(h.substr(99, 16), 16);
      } else {
        if (!all_digits(h.substr(kMagicSize), 8)) refuse_header();
        name_size_ = number(h.substr(59, 6), 8);
        data_size_ = number(h.substr(65, 11), 8);
      }
      name_pad_ = data_pad_ = 0;
      break;
    case Format::binary_le:
    case Format::binary_be: {
      const bool little_endian = format_ == Format::binary_le;
      // The data size is joined from two words: 0x1000 and 0x0000 make 0x10000000.
      name_size_ = binary_word(h, 20, little_endian);
      // The size's more significant half comes first in either byte order.
      data_size_ = (std::uint64_t{binary_word(h, 22, little_endian)} << 16) | binary_word(h, 24, little_endian);
      // The name and the data end on an even byte.
      name_pad_ = name_size_ & 1;
      // The header's 26 bytes are even, so the sizes alone decide the padding.
      data_pad_ = data_size_ & 1;
      break;
    }
    case Format::unknown:
      break;
  }
  // The limit is checked before need_ grows, which keeps pending_ from growing past a header, the
  // largest name and its padding.
  if (name_size_ > kMaxNameSize) {
    throw std::runtime_error(fmt::format("The cpio member header at offset {} declares a name of {} bytes (at most {})",
                                         header_offset_, name_size_, kMaxNameSize));
  }
  need_ = header_size_ + static_cast<std::size_t>(name_size_ + name_pad_);
  step_ = Step::name;
}

void CpioHeaderWalker::read_name() {
  const std::string_view name = std::string_view(pending_).substr(header_size_, static_cast<std::size_t>(name_size_));
  // The comparison includes the NUL, so the same text declared with 10 bytes is an ordinary
  // member.
  if (name == kTrailerName) {
    step_ = Step::done;
    return;
  }
  // Kept for the message of finish(). A name without a NUL is taken whole.
  name_ = std::string(name.substr(0, name.find('\0')));
  data_left_ = data_size_;
  pad_left_ = data_pad_;
  if (data_left_ == 0 && pad_left_ == 0) {
    start_header();
  } else {
    step_ = Step::skip;
  }
}

void CpioHeaderWalker::start_header() {
  pending_.clear();
  // A newc member with a name of 2 bytes and 1 byte of data takes 110 + 2 + 1 + 3 bytes of
  // padding, so the header after it starts at 116.
  header_offset_ = position_;
  need_ = kMagicSize;
  step_ = Step::magic;
}

void CpioHeaderWalker::refuse_header() const {
  throw std::runtime_error(fmt::format("No valid cpio member header at offset {}", header_offset_));
}

}  // namespace kelm::package
