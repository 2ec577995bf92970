#pragma once
// Finds every occurrence of a fixed set of texts in one pass over a text (an Aho-Corasick
// automaton over bytes), so that masking a log line costs the same however many secrets are
// registered. Built once per set and immutable afterwards: any thread may search at once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelm::logging {

// [start, end) of an occurrence in the searched text.
using TextSpan = std::pair<std::size_t, std::size_t>;

class SecretMatcher {
 public:
  // Empty texts are ignored.
  explicit SecretMatcher(const std::vector<std::string_view>& texts);

  // Appends, for each position where at least one text ends, the span of the longest one ending
  // there: the union of the appended spans is the union of all occurrences.
  void find(std::string_view text, std::vector<TextSpan>& spans) const;

 private:
  struct Node {
    std::uint32_t fail = 0;
    std::uint32_t longest = 0;  // length of the longest text ending here (this node's or a suffix's)
  };
  std::uint32_t child(std::uint32_t node, unsigned char byte) const;  // 0 when absent

  std::vector<Node> nodes_;
  std::unordered_map<std::uint64_t, std::uint32_t> edges_;  // node << 8 | byte -> child
};

// Replaces the union of `spans` (in any order, possibly overlapping) by `replacement`.
void replace_spans(std::string& text, std::vector<TextSpan>& spans, std::string_view replacement);

}  // namespace kelm::logging
