#include "common/logging/secret_filter.hpp"

#include <algorithm>
#include <utility>

#include "common/logging/context.hpp"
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

std::shared_ptr<const SecretFilter::Secrets> SecretFilter::make_secrets(std::unordered_set<std::string> texts) {
  std::vector<std::string_view> views(texts.begin(), texts.end());
  SecretMatcher matcher(views);
  return std::make_shared<const Secrets>(Secrets{std::move(texts), std::move(matcher)});
}

namespace {

// The texts of `secrets`, each plain and percent-encoded, that `known` (none: an empty set) lacks;
// a secret of fewer than `minimum` code points is never kept.
std::vector<std::string> unknown_texts(const std::unordered_set<std::string>* known,
                                       const std::vector<std::string_view>& secrets, std::size_t minimum) {
  std::vector<std::string> fresh;
  const auto is_known = [&](const std::string& text) {
    return (known != nullptr && known->contains(text)) || std::find(fresh.begin(), fresh.end(), text) != fresh.end();
  };
  for (const auto secret : secrets) {
    if (secret.empty() || secret_code_points(secret) < minimum) continue;
    std::string plain(secret);
    std::string encoded = percent_encode(secret);
    if (!is_known(encoded)) fresh.push_back(std::move(encoded));
    if (!is_known(plain)) fresh.push_back(std::move(plain));
  }
  return fresh;
}

}  // namespace

void SecretFilter::add(const std::vector<std::string_view>& secrets) {
  wrap_root_formatters();
  // Secrets known already (a host key at each boot of its client) take no lock: every pool
  // thread may register them at once.
  if (const auto current = secrets_.load(std::memory_order_acquire)) {
    if (unknown_texts(&current->texts, secrets, min_length()).empty()) return;
  }
  std::lock_guard lock(write_mutex_);
  const auto current = secrets_.load(std::memory_order_acquire);
  std::vector<std::string> fresh = unknown_texts(current ? &current->texts : nullptr, secrets, min_length());
  // A secret registered again (each start of a component) leaves the set and its matcher alone.
  if (fresh.empty()) return;
  std::unordered_set<std::string> texts = current ? current->texts : std::unordered_set<std::string>{};
  for (auto& text : fresh) texts.insert(std::move(text));
  secrets_.store(make_secrets(std::move(texts)), std::memory_order_release);
}

void SecretFilter::remove(const std::vector<std::string_view>& secrets) {
  std::lock_guard lock(write_mutex_);
  const auto current = secrets_.load(std::memory_order_acquire);
  if (!current) return;
  std::unordered_set<std::string> texts = current->texts;
  for (const auto secret : secrets) texts.erase(std::string(secret));
  secrets_.store(make_secrets(std::move(texts)), std::memory_order_release);
}

void SecretFilter::clear_secrets() {
  std::lock_guard lock(write_mutex_);
  secrets_.store(nullptr, std::memory_order_release);
}

std::size_t SecretFilter::size() const {
  const auto secrets = secrets_.load(std::memory_order_acquire);
  return secrets ? secrets->texts.size() : 0;
}

void SecretFilter::mask(std::string& text, const TaskSecrets& task) const {
  if (text.empty()) return;
  const auto secrets = secrets_.load(std::memory_order_acquire);
  // Every occurrence of every secret, then the union of overlapping spans: replacing one secret
  // after another could leave part of an overlapping one, or find a secret inside the
  // replacement text.
  std::vector<TextSpan> spans;
  if (secrets) secrets->matcher.find(text, spans);
  // A task holds the few credentials of its request: searched one by one.
  if (task) {
    for (const auto& secret : *task) {
      for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 1)) {
        spans.emplace_back(pos, pos + secret.size());
      }
    }
  }
  replace_spans(text, spans, SECRET_REPLACEMENT_STRING);
}

std::string SecretFilter::masked(std::string_view text, const TaskSecrets& task) const {
  std::string out(text);
  mask(out, task);
  return out;
}

bool SecretFilter::is_secret(std::string_view text) const {
  const auto secrets = secrets_.load(std::memory_order_acquire);
  return secrets && secrets->texts.contains(std::string(text));
}

void add_task_secrets(std::initializer_list<std::string_view> secrets) {
  const TaskSecrets& current = task_secrets();
  const std::size_t minimum = secret_filter().min_length();
  std::vector<std::string> next = current ? *current : std::vector<std::string>{};
  const std::size_t before = next.size();
  const auto add = [&](std::string text) {
    if (std::find(next.begin(), next.end(), text) == next.end()) next.push_back(std::move(text));
  };
  for (const auto secret : secrets) {
    if (secret.empty() || secret_code_points(secret) < minimum) continue;
    add(std::string(secret));
    add(percent_encode(secret));
  }
  if (next.size() == before) return;
  wrap_root_formatters();
  exchange_task_secrets(std::make_shared<const std::vector<std::string>>(std::move(next)));
}

}  // namespace kelm::logging
