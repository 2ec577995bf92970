#include "server/monitoring/monitoring_tasks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <optional>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/types/force.hpp"
#include "common/utils/text.hpp"

namespace vozarerid::monitoring {
namespace {

using kelm::types::Map;
using kelm::types::Value;

constexpr double kBytesPerGib = 1073741824.0;

// A threshold as text: texts as given, numbers in their usual form.
std::string threshold_text(const Map& thresholds, std::string_view key, std::string_view fallback) {
  const Value* value = thresholds.find(key);
  if (value == nullptr || value->is_null()) return std::string(fallback);
  return kelm::types::forceString(*value);
}

double parse_number(std::string_view text) {
  const std::string_view trimmed = kelm::utils::trim(text);
  double number = 0;
  const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), number);
  if (trimmed.empty() || error != std::errc() || end != trimmed.data() + trimmed.size()) {
    throw kelm::exceptions::ValueError(fmt::format("could not convert string to float: '{}'", text));
  }
  return number;
}

std::string without_last(std::string_view text) { return std::string(text.substr(0, text.empty() ? 0 : text.size() - 1)); }

}  // namespace

std::string_view state_text(State state) {
  switch (state) {
    case State::ok:
      return "OK";
    case State::warning:
      return "WARNING";
    case State::critical:
      return "CRITICAL";
    case State::unknown:
      return "UNKNOWN";
  }
  return "UNKNOWN";
}

State worse(State a, State b) { return static_cast<int>(a) >= static_cast<int>(b) ? a : b; }

Map generate_response(State state, std::string_view message, std::string_view perfdata) {
  std::string text = fmt::format("{}: {}", state_text(state), message);
  if (!perfdata.empty()) text += fmt::format(" | {}", perfdata);
  return Map{{"state", static_cast<std::int64_t>(state)}, {"message", std::move(text)}};
}

std::string remove_percent(std::string_view text) {
  if (text.ends_with('%')) text.remove_suffix(1);
  return std::string(text);
}

Map check_kelm_disk_usage(const Value& thresholds_value, const Value& resources_value, const DiskUsageReader& read_usage) {
  const Map thresholds = thresholds_value.is_null() ? Map{} : kelm::types::forceDict(thresholds_value);
  const std::string warning_text = threshold_text(thresholds, "warning", "5G");
  const std::string critical_text = threshold_text(thresholds, "critical", "1G");

  std::vector<std::string> resources;
  if (resources_value.is_null() || (resources_value.is_list() && resources_value.as_list().empty())) {
    for (const auto& resource : kDiskResources) resources.emplace_back(resource[0]);
  } else {
    resources = kelm::types::forceStringList(resources_value);
  }

  const bool gigabytes = warning_text.ends_with('g') || warning_text.ends_with('G');
  const bool suffixed = gigabytes || warning_text.ends_with('%');
  const double warning = parse_number(suffixed ? without_last(warning_text) : warning_text);
  const double critical = parse_number(suffixed ? without_last(critical_text) : critical_text);

  struct Usage {
    std::string resource;
    utils::DiskUsage usage;
  };
  std::vector<Usage> usages;
  try {
    for (const std::string& resource : resources) {
      for (const auto& [name, directory] : kDiskResources) {
        if (resource == name) usages.push_back({resource, read_usage(std::filesystem::path(directory))});
      }
    }
  } catch (const std::exception& failure) {
    return generate_response(State::unknown, fmt::format("Not able to check DiskUsage: {}", failure.what()));
  }
  if (usages.empty()) return generate_response(State::unknown, "No disk usage results, nothing to check.");

  State state = State::ok;
  std::vector<std::string> texts;
  for (const auto& [resource, usage] : usages) {
    const double available = static_cast<double>(usage.available) / kBytesPerGib;
    const double free = 100.0 - usage.usage * 100.0;
    if (gigabytes) {
      if (available <= critical) {
        state = State::critical;
        texts.push_back(fmt::format("DiskUsage from ressource: '{}' is critical (available: {:.2f}GB).", resource, available));
      } else if (available <= warning) {
        if (state != State::critical) state = State::warning;
        texts.push_back(fmt::format("DiskUsage warning from ressource: '{}' (available: {:.2f}GB).", resource, available));
      } else {
        texts.push_back(fmt::format("DiskUsage from ressource '{}' is ok. (available:  {:.2f}GB).", resource, available));
      }
    } else {
      if (free <= critical) {
        state = State::critical;
        texts.push_back(fmt::format("DiskUsage from ressource: '{}' is critical (available: {:.2f}%).", resource, free));
      } else if (free <= warning) {
        if (state != State::critical) state = State::warning;
        texts.push_back(fmt::format("DiskUsage warning from ressource: '{}' (available: {:.2f}%).", resource, free));
      } else {
        texts.push_back(fmt::format("DiskUsage from ressource: '{}' is ok. (available: {:.2f}%).", resource, free));
      }
    }
  }
  return generate_response(state, fmt::format("{}", fmt::join(texts, " ")));
}

}  // namespace vozarerid::monitoring
