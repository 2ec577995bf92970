#include "common/logging/secret_filter.hpp"

#include <algorithm>
#include <utility>

#include "common/logging/context_secret_formatter.hpp"
#include "common/logging/handler.hpp"
#include "common/logging/levels.hpp"
#include "common/logging/logger.hpp"

namespace kelm::logging {
namespace {

std::size_t secret_code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

void wrap_root_formatters() {
  const auto handlers = logger().handlers();  // held: a temporary would end before the loop
  for (const auto& handler : *handlers) {
    auto formatter = handler->formatter();
    if (formatter && !std::dynamic_pointer_cast<ContextSecretFormatter>(formatter)) {
      handler->set_formatter(std::make_shared<ContextSecretFormatter>(std::move(formatter)));
    }
  }
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~' || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

SecretFilter& SecretFilter::instance() {
  // Never destroyed: records may still be formatted while static objects are torn down.
  static SecretFilter* const instance = new SecretFilter;
  return *instance;
}

void SecretFilter::add_secrets(std::initializer_list<std::string_view> secrets) { add({secrets.begin(), secrets.end()}); }

void SecretFilter::add_secrets(const std::vector<std::string>& secrets) { add({secrets.begin(), secrets.end()}); }

void SecretFilter::remove_secrets(std::initializer_list<std::string_view> secrets) {
  remove({secrets.begin(), secrets.end()});
}

void SecretFilter::remove_secrets(const std::vector<std::string>& secrets) { remove({secrets.begin(), secrets.end()}); }

void SecretFilter::add(const std::vector<std::string_view>& secrets) {
  wrap_root_formatters();
  std::lock_guard lock(write_mutex_);
  const auto current = secrets_.load(std::memory_order_acquire);
  const std::size_t minimum = min_length();
  // Credentials sent with every call are known after the first one: no new list for them.
  if (current && std::all_of(secrets.begin(), secrets.end(), [&](std::string_view secret) {
        return secret.empty() || secret_code_points(secret) < minimum ||
               std::find(current->begin(), current->end(), secret) != current->end();
      })) {
    return;
  }
  auto next = current ? std::make_shared<Secrets>(*current) : std::make_shared<Secrets>();
  for (const auto secret : secrets) {
    if (secret.empty() || secret_code_points(secret) < minimum) continue;
    next->emplace_back(secret);
    std::string encoded = percent_encode(secret);
    if (encoded != secret) next->push_back(std::move(encoded));
  }
  // Sorted longest first and without duplicates.
  std::sort(next->begin(), next->end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  next->erase(std::unique(next->begin(), next->end()), next->end());
  secrets_.store(std::move(next), std::memory_order_release);
}

void SecretFilter::remove(const std::vector<std::string_view>& secrets) {
  std::lock_guard lock(write_mutex_);
  const auto current = secrets_.load(std::memory_order_acquire);
  if (!current) return;
  auto next = std::make_shared<Secrets>(*current);
  std::erase_if(*next, [&](const std::string& s) { return std::find(secrets.begin(), secrets.end(), s) != secrets.end(); });
  secrets_.store(std::move(next), std::memory_order_release);
}

void SecretFilter::clear_secrets() {
  std::lock_guard lock(write_mutex_);
  secrets_.store(nullptr, std::memory_order_release);
}

void SecretFilter::mask(std::string& text) const {
  const auto secrets = secrets_.load(std::memory_order_acquire);
  if (!secrets || secrets->empty() || text.empty()) return;
  // Every occurrence of every secret, then the union of overlapping spans: replacing one secret
  // after another could leave part of an overlapping one, or find a secret inside the
  // replacement text.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const auto& secret : *secrets) {
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 1)) {
      spans.emplace_back(pos, pos + secret.size());
    }
  }
  if (spans.empty()) return;
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  std::size_t written = 0;
  for (std::size_t i = 0; i < spans.size();) {
    auto [start, end] = spans[i];
    for (++i; i < spans.size() && spans[i].first < end; ++i) end = std::max(end, spans[i].second);
    out.append(text, written, start - written);
    out += SECRET_REPLACEMENT_STRING;
    written = end;
  }
  out.append(text, written, std::string::npos);
  text = std::move(out);
}

std::string SecretFilter::masked(std::string_view text) const {
  std::string out(text);
  mask(out);
  return out;
}

bool SecretFilter::is_secret(std::string_view text) const {
  const auto secrets = secrets_.load(std::memory_order_acquire);
  return secrets && std::find(secrets->begin(), secrets->end(), text) != secrets->end();
}

}  // namespace kelm::logging
