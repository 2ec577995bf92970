#pragma once
// Consecutive elements in groups of a fixed size, taken lazily from a range.

#include <cstddef>
#include <iterator>
#include <optional>
#include <vector>

namespace kelm::legacy::util {

template <typename Iterator, typename Sentinel = Iterator>
class Chunks {
 public:
  using Element = typename std::iterator_traits<Iterator>::value_type;

  Chunks(Iterator begin, Sentinel end, std::size_t size) : next_(begin), end_(end), size_(size) {}

  // The next up to `size` elements; none once they run out (at once for a size of 0).
  std::optional<std::vector<Element>> next() {
    std::vector<Element> chunk;
    while (chunk.size() < size_ && next_ != end_) chunk.push_back(*next_++);
    if (chunk.empty()) return std::nullopt;
    return chunk;
  }

 private:
  Iterator next_;
  Sentinel end_;
  std::size_t size_;
};

template <typename Range>
auto chunk(Range& range, std::size_t size) {
  return Chunks(std::begin(range), std::end(range), size);
}

}  // namespace kelm::legacy::util
