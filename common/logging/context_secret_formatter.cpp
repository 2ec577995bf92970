/*
 * Produces the final text of a record: the context string goes into the record first, so that the
 * inner formatter can place it, and masking runs last, over the finished text.
 */
#include "common/logging/context_secret_formatter.hpp"

#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"

namespace kelm::logging {

ContextSecretFormatter::ContextSecretFormatter(std::shared_ptr<const Formatter> inner)
    : inner_(inner ? std::move(inner) : std::make_shared<const Formatter>()) {}

std::string context_string(const LogRecord& record) {
  const std::string name = context_name_of(record.name);
  std::string out = name;
  bool first = name.empty();
  for (const auto& [key, value] : record.context) {
    if (key == "logger") continue;
    const std::string text = types::to_text(value);
    if (key == "instance" && text == name) continue;
    if (!first) out += ',';
    out += text;
    // An empty value counts too: the texts "" and "1" without a context name give ",1".
    first = false;
  }
  return out;
}

std::string ContextSecretFormatter::format(LogRecord& record) const {
  // A record with an empty context keeps the contextstring it came with.
  if (!record.context.empty()) record.contextstring = context_string(record);
  std::string text = inner_->format(record);
  if (masking_.load(std::memory_order_relaxed)) secret_filter().mask(text, record.secrets);
  return text;
}

}  // namespace kelm::logging
