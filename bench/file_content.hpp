#pragma once
// For benchmarks: file contents that compress as real files do.

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace vozarerid::bench {

// Half random bytes and half repeated `words`, so that a compressor has both kinds of work.
inline std::string mixed_file_content(std::mt19937_64& random, std::size_t size, std::string_view words) {
  std::string content;
  content.reserve(size);
  while (content.size() < size) {
    if (random() % 2 == 0) {
      for (int i = 0; i < 512 && content.size() < size; ++i) content += static_cast<char>(random());
    } else {
      for (int i = 0; i < 8 && content.size() < size; ++i) content += words.substr(0, size - content.size());
    }
  }
  content.resize(size);
  return content;
}

}  // namespace vozarerid::bench
