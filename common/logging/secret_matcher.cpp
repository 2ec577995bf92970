#include "common/logging/secret_matcher.hpp"

#include <algorithm>
#include <deque>

namespace kelm::logging {
namespace {

std::uint64_t edge_key(std::uint32_t node, unsigned char byte) { return (std::uint64_t{node} << 8) | byte; }

}  // namespace

SecretMatcher::SecretMatcher(const std::vector<std::string_view>& texts) : nodes_(1) {
  // The trie, with each node's children kept aside for the breadth-first pass below.
  std::vector<std::vector<std::pair<unsigned char, std::uint32_t>>> children(1);
  for (const auto text : texts) {
    std::uint32_t node = 0;
    for (const char ch : text) {
      const auto byte = static_cast<unsigned char>(ch);
      std::uint32_t next = child(node, byte);
      if (next == 0) {
        next = static_cast<std::uint32_t>(nodes_.size());
        nodes_.emplace_back();
        children.emplace_back();
        edges_.emplace(edge_key(node, byte), next);
        children[node].emplace_back(byte, next);
      }
      node = next;
    }
    nodes_[node].longest = std::max(nodes_[node].longest, static_cast<std::uint32_t>(text.size()));
  }
  // Failure links in breadth-first order, so a node's fail target is final before its children's.
  std::deque<std::uint32_t> queue;
  for (const auto& [byte, next] : children[0]) queue.push_back(next);
  while (!queue.empty()) {
    const std::uint32_t node = queue.front();
    queue.pop_front();
    for (const auto& [byte, next] : children[node]) {
      std::uint32_t fail = nodes_[node].fail;
      while (fail != 0 && child(fail, byte) == 0) fail = nodes_[fail].fail;
      const std::uint32_t target = child(fail, byte);
      nodes_[next].fail = target != next ? target : 0;
      nodes_[next].longest = std::max(nodes_[next].longest, nodes_[nodes_[next].fail].longest);
      queue.push_back(next);
    }
  }
}

std::uint32_t SecretMatcher::child(std::uint32_t node, unsigned char byte) const {
  const auto it = edges_.find(edge_key(node, byte));
  return it == edges_.end() ? 0 : it->second;
}

void SecretMatcher::find(std::string_view text, std::vector<TextSpan>& spans) const {
  if (edges_.empty()) return;
  std::uint32_t node = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::uint32_t next = child(node, byte);
    while (next == 0 && node != 0) {
      node = nodes_[node].fail;
      next = child(node, byte);
    }
    node = next;
    if (const std::size_t longest = nodes_[node].longest; longest != 0) spans.emplace_back(i + 1 - longest, i + 1);
  }
}

void replace_spans(std::string& text, std::vector<TextSpan>& spans, std::string_view replacement) {
  if (spans.empty()) return;
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  std::size_t written = 0;
  for (std::size_t i = 0; i < spans.size();) {
    auto [start, end] = spans[i];
    for (++i; i < spans.size() && spans[i].first < end; ++i) end = std::max(end, spans[i].second);
    out.append(text, written, start - written);
    out += replacement;
    written = end;
  }
  out.append(text, written, std::string::npos);
  text = std::move(out);
}

}  // namespace kelm::logging
