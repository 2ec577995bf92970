#pragma once
// The observable output: hands the text of every record to observers in the same process (a
// window that shows the log, a progress display). One instance per process; it sits on the root
// logger while it has observers and is removed from every logger when the last one leaves.
//
// Observers are called on the thread that logged, one record at a time; an observer that fails
// is reported on standard error and the next one is still called. An observer must not log
// itself: its record would come back to it while the output is still writing the first one.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging/handler.hpp"

namespace kelm::logging {

class LogObserver {
 public:
  virtual ~LogObserver() = default;
  // `text` is the record formatted by the handler's formatter (the message alone by default),
  // with every registered secret masked.
  virtual void messageChanged(Handler& handler, const std::string& text) = 0;
};

class ObservableHandler : public Handler {
 public:
  static const std::shared_ptr<ObservableHandler>& instance();

  // Adds the handler to the root logger when no observable handler is attached there, and the
  // observer unless it is present.
  void attach_observer(std::shared_ptr<LogObserver> observer);
  void attachObserver(std::shared_ptr<LogObserver> observer) { attach_observer(std::move(observer)); }
  // Removes the observer; without observers left, every observable handler leaves every logger.
  void detach_observer(const LogObserver* observer);
  void detachObserver(const LogObserver* observer) { detach_observer(observer); }

  std::vector<std::shared_ptr<LogObserver>> observers() const;

 protected:
  void emit(LogRecord& record) override;

 private:
  ObservableHandler() = default;
  mutable std::mutex observers_mutex_;
  std::vector<std::shared_ptr<LogObserver>> observers_;
};

inline const std::shared_ptr<ObservableHandler>& observable_handler() { return ObservableHandler::instance(); }

}  // namespace kelm::logging
