/*
 * Keeps one task snapshot per thread and swaps it as a whole or in parts. Setting the log context
 * builds a new immutable map first and then exchanges it for the installed one, whose pointer goes
 * to a token or scope for restoring later. Logging reads the same thread-local state: the filter
 * copies the map into a record and then tests the record against a process-wide filter map, which
 * is also replaced rather than edited.
 */
#include "common/logging/context.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"

namespace kelm::logging {
namespace {

thread_local TaskSnapshot t_task;

std::atomic<std::size_t> g_task_value_slots{0};

// Merging {b: 3} into a current {a: 1, b: 2} gives a new {a: 1, b: 3}; the current map stays as it
// is, since others may hold it. A wrong type throws before anything is installed, so the context
// survives the failure.
ContextSnapshot make_snapshot(const types::Value& new_context, bool replace) {
  if (new_context.is_null()) return replace ? nullptr : t_task.log;
  if (!new_context.is_map()) throw exceptions::ValueError("new_context must be a dictionary");
  const types::Map& entries = new_context.as_map();
  if (replace || !t_task.log) return entries.empty() ? nullptr : std::make_shared<const types::Map>(entries);
  auto merged = std::make_shared<types::Map>(*t_task.log);
  for (const auto& [key, value] : entries) merged->insert_or_assign(key, value);
  return merged;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// Empty pieces are kept: "a;;b" gives three parts. The parts are views into the text, which must
// outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto pos = text.find(separator, start);
    parts.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

}  // namespace

TaskSnapshot capture_task() noexcept { return t_task; }

TaskSnapshot exchange_task(TaskSnapshot snapshot) noexcept { return std::exchange(t_task, std::move(snapshot)); }

std::size_t allocate_task_value_slot() {
  // Slots run from 0 to 3. The counter is not lowered on failure, so later calls throw too.
  const std::size_t slot = g_task_value_slots.fetch_add(1);
  if (slot >= kTaskValueSlots) throw std::logic_error("No task value slot left");
  return slot;
}

const TaskSecrets& task_secrets() noexcept { return t_task.secrets; }

TaskSecrets exchange_task_secrets(TaskSecrets secrets) noexcept { return std::exchange(t_task.secrets, std::move(secrets)); }

// The slot must be one that allocate_task_value_slot() returned, as it indexes the array directly.
// The reference shows later exchanges on this thread.
const TaskValue& task_value(std::size_t slot) noexcept { return t_task.values[slot]; }

TaskValue exchange_task_value(std::size_t slot, TaskValue value) noexcept {
  return std::exchange(t_task.values[slot], std::move(value));
}

ContextSnapshot capture_context() noexcept { return t_task.log; }

types::Map get_context() { return t_task.log ? *t_task.log : types::Map{}; }

ContextSnapshot exchange_context(ContextSnapshot snapshot) noexcept {
  return std::exchange(t_task.log, std::move(snapshot));
}

void ContextToken::restore() noexcept {
  if (used_) return;
  // previous_ is moved out below, so a second restore would install null and wipe the context.
  used_ = true;
  exchange_context(std::move(previous_));
}

ContextToken set_context(const types::Value& new_context, bool replace) {
  return ContextToken(exchange_context(make_snapshot(new_context, replace)));
}

ContextScope log_context(const types::Value& new_context, bool replace) {
  return ContextScope(make_snapshot(new_context, replace));
}

ContextFilter& ContextFilter::instance() { return *shared(); }

const std::shared_ptr<ContextFilter>& ContextFilter::shared() {
  // Never destroyed: records may still be logged while static objects are torn down.
  static const auto* instance = new std::shared_ptr<ContextFilter>(new ContextFilter);
  return *instance;
}

bool ContextFilter::filter(LogRecord& record) {
  // Adding "logger" makes the context non-empty, so a record that comes through here again keeps
  // what it took the first time, even if a thread with another context handles it by then.
  if (record.context.empty()) {
    if (t_task.log) record.context = *t_task.log;
    record.context.insert_or_assign("logger", record.name);
  }
  // One load serves the whole check and keeps this map alive if set_filter() replaces it
  // meanwhile.
  const auto filter = filter_map();
  if (!filter) return true;
  for (const auto& [key, accepted] : *filter) {
    const types::Value* value = record.context.find(key);
    if (!value || !value->truthy()) return false;
    if (std::find(accepted.begin(), accepted.end(), types::to_text(*value)) == accepted.end()) return false;
  }
  return true;
}

void ContextFilter::set_filter(const types::Value& new_filter) {
  if (new_filter.is_null()) {
    filter_.store(nullptr, std::memory_order_release);
    return;
  }
  if (!new_filter.is_map()) throw exceptions::ValueError("new_filter must be a dictionary");
  auto map = std::make_shared<FilterMap>();
  // A key with an empty list accepts no value, so no record passes.
  for (const auto& [key, values] : new_filter.as_map()) {
    std::vector<std::string> accepted;
    if (values.is_list()) {
      for (const auto& v : values.as_list()) accepted.push_back(types::to_text(v));
    } else {
      accepted.push_back(types::to_text(values));
    }
    map->emplace_back(key, std::move(accepted));
  }
  filter_.store(std::move(map), std::memory_order_release);
}

void set_filter(const types::Value& new_filter) {
  add_context_filter_to_loggers();
  context_filter().set_filter(new_filter);
}

void set_filter_from_string(const types::Value& filter_string) {
  if (filter_string.is_null()) {
    set_filter(nullptr);
    return;
  }
  std::vector<std::string> entries;
  if (filter_string.is_string()) {
    for (const auto part : split(filter_string.as_string(), ';')) entries.emplace_back(part);
  } else if (filter_string.is_list()) {
    for (const auto& item : filter_string.as_list()) entries.push_back(types::to_text(item));
  } else {
    throw exceptions::ValueError("filter_string must be either string or list");
  }
  types::Map map;
  // "a=1, 2;b=3" becomes {a: [1, 2], b: [3]}. An entry such as "a=1=2" splits into three parts and
  // is skipped. A repeated key keeps only its last entry.
  for (const auto& entry : entries) {
    const auto parts = split(entry, '=');
    if (parts.size() != 2) continue;
    types::List values;
    for (const auto value : split(parts[1], ',')) values.emplace_back(trim(value));
    map.insert_or_assign(trim(parts[0]), std::move(values));
  }
  set_filter(types::Value(std::move(map)));
}

void add_context_filter_to_logger(KELMLogger& logger) { logger.add_filter(ContextFilter::shared()); }

void add_context_filter_to_loggers() {
  for (KELMLogger* logger : get_all_loggers()) add_context_filter_to_logger(*logger);
}

}  // namespace kelm::logging
