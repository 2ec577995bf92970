#pragma once
// A walk over the member headers of a cpio archive (newc, odc, afio's large odc headers, binary of
// either byte order), made on the archive's decompressed bytes before libarchive reads them.
// libarchive reserves one buffer of a member's declared name size before any of the name arrives,
// and a newc header may declare 4 GiB. The walk follows the declared sizes from header to header,
// as libarchive will, and refuses a name larger than `kMaxNameSize`, a name or member data that
// the archive's bytes end inside of, and a header that is not valid where one must begin (where
// libarchive would search onwards for the next one, which the walk would not see).
//
// Data that does not start with a cpio magic number ends the walk at once: libarchive reads it as
// something else or not at all. The trailer member ends it too, as it ends libarchive's reading.
//
// Faults are std::runtime_error with a text that names the header's offset or the member.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelm::package {

class CpioHeaderWalker {
 public:
  // Far beyond any path a file system takes.
  static constexpr std::uint64_t kMaxNameSize = 1 << 20;

  // The next bytes of the archive, in order.
  void feed(std::string_view bytes);
  // The end of the archive's bytes.
  void finish();
  // True once further bytes are not looked at.
  bool done() const { return step_ == Step::done; }

 private:
  enum class Format { unknown, newc, odc, binary_le, binary_be };
  enum class Step { magic, header, name, skip, done };

  // Handles the complete `pending_` of the current step.
  void advance();
  void read_magic();
  void read_header();
  void read_name();
  void start_header();
  [[noreturn]] void refuse_header() const;

  Format format_ = Format::unknown;
  Step step_ = Step::magic;
  // The current header and name as far as they have arrived; `need_` bytes complete the step.
  std::string pending_;
  std::size_t need_ = 6;
  std::uint64_t position_ = 0;
  std::uint64_t header_offset_ = 0;
  std::size_t header_size_ = 0;
  std::uint64_t name_size_ = 0;
  std::uint64_t name_pad_ = 0;
  std::uint64_t data_size_ = 0;
  std::uint64_t data_pad_ = 0;
  std::string name_;
  std::uint64_t data_left_ = 0;
  std::uint64_t pad_left_ = 0;
};

}  // namespace kelm::package
