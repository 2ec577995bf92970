#pragma once
// The output side of our encoders: bytes collect in a buffer on the stack and reach the string in
// 8 KiB pieces (and at flush()), so a token costs a bounds check and a few moves rather than a
// string append. After an error the string may hold the first part of the document.

#include <cstddef>
#include <cstring>
#include <string>

namespace kelm::types {

class OutputBuffer {
 public:
  static constexpr std::size_t kCapacity = 8192;
  // Runs up to this long are copied by copy_short.
  static constexpr std::size_t kShort = 64;

  explicit OutputBuffer(std::string& out) : out_(out) {}
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  void flush() {
    out_.append(buf_, used_);
    used_ = 0;
  }

  // Room for `n` (at most kCapacity) bytes; commit() what was written there.
  char* room(std::size_t n) {
    if (kCapacity - used_ < n) flush();
    return buf_ + used_;
  }
  void commit(std::size_t n) { used_ += n; }

  void put(char c) {
    *room(1) = c;
    ++used_;
  }

  void append(const char* s, std::size_t n) {
    if (n > kCapacity / 4) {
      flush();
      out_.append(s, n);
      return;
    }
    if (n <= kShort) {
      copy_short(room(n), s, n);
    } else {
      std::memcpy(room(n), s, n);
    }
    used_ += n;
  }

  // Copies up to a few dozen bytes with fixed-size moves (overlapping at the end) instead of a
  // library call: most texts in documents are short keys and values.
  static void copy_short(char* dst, const char* src, std::size_t n) {
    if (n >= 16) {
      std::size_t i = 0;
      for (; n - i > 16; i += 16) std::memcpy(dst + i, src + i, 16);
      std::memcpy(dst + n - 16, src + n - 16, 16);
    } else if (n >= 8) {
      std::memcpy(dst, src, 8);
      std::memcpy(dst + n - 8, src + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(dst, src, 4);
      std::memcpy(dst + n - 4, src + n - 4, 4);
    } else {
      for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
    }
  }

 private:
  std::string& out_;
  std::size_t used_ = 0;
  char buf_[kCapacity];
};

}  // namespace kelm::types
