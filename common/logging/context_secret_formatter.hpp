#pragma once
// The formatter that every output uses around its own: it builds the record's context string,
// lets the inner formatter format the record and, with masking on, replaces every registered
// secret and every secret of the record's task in the whole text (message, context string,
// exception text) by "***secret***".
// Outputs at level SECRET turn masking off.

#include <atomic>
#include <memory>
#include <string>

#include "common/logging/formatter.hpp"

namespace kelm::logging {

class ContextSecretFormatter : public Formatter {
 public:
  // A null inner formatter means a plain one with the format "%(message)s".
  explicit ContextSecretFormatter(std::shared_ptr<const Formatter> inner = nullptr);

  void enable_filter() { masking_.store(true, std::memory_order_relaxed); }
  void disable_filter() { masking_.store(false, std::memory_order_relaxed); }
  bool filter_enabled() const { return masking_.load(std::memory_order_relaxed); }

  std::string format(LogRecord& record) const override;

  // Format and date format are the inner formatter's.
  const std::string& pattern() const override { return inner_->pattern(); }
  const std::string& datefmt() const override { return inner_->datefmt(); }
  const std::shared_ptr<const Formatter>& inner() const { return inner_; }

 private:
  std::shared_ptr<const Formatter> inner_;
  std::atomic<bool> masking_{true};
};

// The context string of a record: the logger's context name when it has one, then the text of
// every context value in order, leaving out "logger" and an "instance" equal to the context
// name, joined by ",".
std::string context_string(const LogRecord& record);

}  // namespace kelm::logging
