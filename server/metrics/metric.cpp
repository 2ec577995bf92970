/*
 * Ties a metric's display name and its Redis key to the same set of variables and converts between
 * the two. Both are patterns with "{variable}" placeholders that one splitter takes apart. The
 * constructor turns the name into a matcher and checks its placeholders against the kind, and the
 * key pattern is rebuilt whenever the prefix is set. Going from values to text fills a pattern;
 * going back reads the matcher's groups for a name, or the ":"-separated parts for a key.
 */
#include "server/metrics/metric.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/types/patterns.hpp"
#include "common/utils/text.hpp"

namespace vozarerid::metrics {
namespace {

// The order here is the order of the parts in a series key, so changing it would change how stored
// keys are read. The lists are static, which keeps the returned references valid.
const std::vector<std::string>& variables_of(MetricKind kind) {
  static const std::vector<std::string> none;
  static const std::vector<std::string> node = {"node_name"};
  static const std::vector<std::string> worker = {"node_name", "worker_num"};
  static const std::vector<std::string> depot = {"depot_id"};
  switch (kind) {
    case MetricKind::node: return node;
    case MetricKind::worker: return worker;
    case MetricKind::depot: return depot;
    case MetricKind::plain: break;
  }
  return none;
}

// The parts of a name pattern: literal texts and, between them, variable names.
struct NamePart {
  std::string text;
  bool variable = false;
};

// "Threads of worker {worker_num} on {node_name}" gives the text "Threads of worker ", the
// variable worker_num, the text " on " and the variable node_name. From a "{" without a closing
// "}" on, the rest is literal text.
std::vector<NamePart> split_name(const std::string& pattern) {
  std::vector<NamePart> parts;
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    const std::size_t open = pattern.find('{', pos);
    const std::size_t close = open == std::string::npos ? std::string::npos : pattern.find('}', open);
    if (close == std::string::npos) {
      parts.push_back({pattern.substr(pos), false});
      break;
    }
    if (open > pos) parts.push_back({pattern.substr(pos, open - pos), false});
    parts.push_back({pattern.substr(open + 1, close - open - 1), true});
    pos = close + 1;
  }
  return parts;
}

std::string escape_regex(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (std::string_view(R"(\^$.|?*+()[]{}/)").find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

// These strings are also compared with the aggregation of existing rules, so a changed spelling
// would make each rule look different.
std::string_view aggregation_name(AggregationType type) { return type == AggregationType::SUM ? "sum" : "avg"; }

// Each name must be one that get_time_bucket_duration knows, since it sets the bucket length as
// well as the companion's key suffix.
const std::vector<DownsamplingRule>& default_downsampling() {
  static const std::vector<DownsamplingRule> rules = {
      {"minute", 86400000, AggregationType::AVG},
      {"hour", 5184000000, AggregationType::AVG},
      {"day", 126144000000, AggregationType::AVG},
  };
  return rules;
}

Metric::Metric(MetricKind kind, MetricDefinition definition, std::string redis_key_prefix)
    : kind_(kind), definition_(std::move(definition)) {
  // The name matcher: each placeholder one or more non-blank characters, the rest itself; the
  // placeholders in the order of the kind's variables.
  std::string regex = "^";
  std::vector<std::string> placeholders;
  for (const auto& part : split_name(definition_.name)) {
    if (part.variable) {
      placeholders.push_back(part.text);
      regex += R"((\S+))";
    } else {
      regex += escape_regex(part.text);
    }
  }
  regex += "$";
  // Compared as sorted copies, because a name may show its variables in another order than the
  // kind lists them. A placeholder that is repeated or left out makes the lists differ.
  std::vector<std::string> sorted_placeholders = placeholders;
  std::vector<std::string> sorted_variables = variables_of(kind_);
  std::sort(sorted_placeholders.begin(), sorted_placeholders.end());
  std::sort(sorted_variables.begin(), sorted_variables.end());
  if (sorted_placeholders != sorted_variables) {
    throw std::logic_error(fmt::format("The name of metric {} does not name its variables", definition_.id));
  }
  name_regex_ = std::make_unique<kelm::types::Pattern>(regex);
  // Moved only now, after the check. For worker names in the catalogue this is worker_num,
  // node_name: the reverse of the key order.
  name_variables_ = std::move(placeholders);
  set_redis_key_prefix(std::move(redis_key_prefix));
}

Metric::~Metric() = default;

const std::vector<std::string>& Metric::variables() const { return variables_of(kind_); }

const std::vector<DownsamplingRule>& Metric::downsampling() const {
  // An explicitly empty list is not the same as none given: it turns downsampling off for the
  // metric.
  return definition_.downsampling ? *definition_.downsampling : default_downsampling();
}

// For a worker metric the prefix "p:stats:x" gives the pattern
// "p:stats:x:{node_name}:{worker_num}".
void Metric::set_redis_key_prefix(std::string prefix) {
  redis_key_prefix_ = std::move(prefix);
  redis_key_ = redis_key_prefix_;
  for (const auto& variable : variables()) redis_key_ += ":{" + variable + "}";
}

// Values the pattern does not name are ignored; a named one that is absent throws.
std::string Metric::fill(const std::string& pattern, const MetricValues& values) const {
  std::string filled;
  for (const auto& part : split_name(pattern)) {
    if (!part.variable) {
      filled += part.text;
      continue;
    }
    const auto it = values.find(part.text);
    if (it == values.end()) {
      throw kelm::exceptions::ValueError(fmt::format("Missing value of '{}' for metric {}", part.text, id()));
    }
    filled += it->second;
  }
  return filled;
}

std::string Metric::get_redis_key(const MetricValues& values) const {
  if (values.empty()) return redis_key_prefix_;
  // The prefix is taken as it is: only the variables' part is a pattern.
  return redis_key_prefix_ + fill(redis_key_.substr(redis_key_prefix_.size()), values);
}

std::string Metric::get_name(const MetricValues& values) const { return fill(name(), values); }

MetricValues Metric::get_vars_by_redis_key(std::string_view key) const {
  MetricValues values;
  const auto& vars = variables();
  if (vars.empty()) return values;
  // The extra 1 skips the ":" behind the prefix. The key is not compared with the prefix, so the
  // caller must pass one of this metric.
  std::string_view rest = key.size() > redis_key_prefix_.size() ? key.substr(redis_key_prefix_.size() + 1) : "";
  const auto parts = kelm::utils::split(std::string(rest), ':');
  // Stopping at the number of variables drops a companion's suffix: "<prefix>:srv1:2:minute" gives
  // node_name "srv1" and worker_num "2".
  for (std::size_t i = 0; i < vars.size() && i < parts.size(); ++i) values.emplace(vars[i], parts[i]);
  return values;
}

std::string Metric::get_name_by_redis_key(std::string_view key) const { return get_name(get_vars_by_redis_key(key)); }

bool Metric::matches_name(std::string_view name) const { return name_regex_->matches(name); }

MetricValues Metric::get_vars_by_name(std::string_view name) const {
  kelm::types::MatchGroups groups;
  if (!name_regex_->match(name, groups)) {
    throw kelm::exceptions::ValueError(fmt::format("Name not found '{}'", name));
  }
  MetricValues values;
  // Group 0 is the whole match, so variable i is found in group i + 1.
  for (std::size_t i = 0; i < name_variables_.size(); ++i) values.emplace(name_variables_[i], std::string(groups[i + 1]));
  return values;
}

}  // namespace vozarerid::metrics
