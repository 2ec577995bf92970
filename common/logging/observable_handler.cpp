/*
 * Passes the masked text of each record to a list of observers guarded by a mutex. The first
 * observer brings the handler onto the root logger, and the last one to leave takes it off every
 * logger, so logging without observers costs nothing here. The mutex covers the list alone and is
 * never held while observers or loggers are called.
 */
#include "common/logging/observable_handler.hpp"

#include <algorithm>

#include "common/logging/log_exception.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"

namespace kelm::logging {

const std::shared_ptr<ObservableHandler>& ObservableHandler::instance() {
  // Never destroyed: records may still be logged while static objects are torn down.
  static const auto* const handler = new std::shared_ptr<ObservableHandler>(new ObservableHandler);
  return *handler;
}

void ObservableHandler::attach_observer(std::shared_ptr<LogObserver> observer) {
  KELMLogger& root = logger();
  const auto handlers = root.handlers();
  const bool attached = std::any_of(handlers->begin(), handlers->end(), [](const auto& h) {
    return dynamic_cast<const ObservableHandler*>(h.get()) != nullptr;
  });
  if (!attached) root.add_handler(instance());
  std::lock_guard lock(observers_mutex_);
  // Observers are compared by address, so attaching one twice does not deliver its texts twice.
  if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
    observers_.push_back(std::move(observer));
  }
}

void ObservableHandler::detach_observer(const LogObserver* observer) {
  bool none_left = false;
  {
    std::lock_guard lock(observers_mutex_);
    std::erase_if(observers_, [&](const auto& o) { return o.get() == observer; });
    none_left = observers_.empty();
  }
  if (!none_left) return;
  for (KELMLogger* log : get_all_loggers()) {
    const auto handlers = log->handlers();  // held: a temporary would end before the loop
    for (const auto& handler : *handlers) {
      if (dynamic_cast<const ObservableHandler*>(handler.get())) log->remove_handler(handler.get());
    }
  }
}

std::vector<std::shared_ptr<LogObserver>> ObservableHandler::observers() const {
  std::lock_guard lock(observers_mutex_);
  return observers_;
}

void ObservableHandler::emit(LogRecord& record) {
  // Works on a copy whose shared pointers keep each observer alive until its call returns, even
  // when another thread detaches it meanwhile.
  const auto current = observers();
  if (current.empty()) return;
  std::string text = format(record);
  // The handler's formatter need not mask anything, so the finished text is masked here, including
  // the secrets that belong to this record alone.
  secret_filter().mask(text, record.secrets);
  for (const auto& observer : current) {
    try {
      observer->messageChanged(*this, text);
    } catch (...) {
      handle_log_exception(std::current_exception(), &record);
    }
  }
}

}  // namespace kelm::logging
