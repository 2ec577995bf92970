/*
 * Takes a record through a handler: filters first, then emit under the lock, with anything thrown
 * on the way passed to the error routine. StreamHandler's emit formats the record, adds a line
 * feed and flushes.
 */
#include "common/logging/handler.hpp"

#include <cerrno>
#include <system_error>

#include "common/logging/log_exception.hpp"

namespace kelm::logging {

std::string Handler::name() const {
  std::lock_guard lock(name_mutex_);
  return name_;
}

void Handler::set_name(std::string name) {
  std::lock_guard lock(name_mutex_);
  name_ = std::move(name);
}

bool Handler::handle(LogRecord& record) noexcept {
  try {
    // Held for the loop: a list replaced meanwhile is freed with its last holder.
    const auto filters = filters_.snapshot();
    for (const auto& filter : *filters) {
      if (!filter->filter(record)) return false;
    }
    std::lock_guard lock(emit_mutex_);
    emit(record);
  } catch (...) {
    // The lock is already released here, so an override may take it. The result stays true, as it
    // does not report whether writing succeeded.
    handle_error(record, std::current_exception());
  }
  return true;
}

std::string Handler::format(LogRecord& record) const {
  // Thrown inside emit, this ends in handle's catch block.
  if (record.message_error) std::rethrow_exception(record.message_error);
  if (const auto f = formatter()) return f->format(record);
  // Never destroyed: records may still be written while static objects are torn down.
  static const Formatter* const plain = new Formatter;
  return plain->format(record);
}

void Handler::handle_error(const LogRecord& record, std::exception_ptr error) noexcept {
  handle_log_exception(error, &record);
}

void StreamHandler::emit(LogRecord& record) {
  std::string text = format(record);
  text += '\n';
  if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size() || std::fflush(stream_) != 0) {
    // Saved first, since later calls may change errno.
    const int error = errno;
    std::clearerr(stream_);
    throw std::system_error(error, std::generic_category(), "Failed to write log record");
  }
}

void StreamHandler::flush() { std::fflush(stream_); }

}  // namespace kelm::logging
