#include "common/types/patterns.hpp"

#include <pcre2.h>

#include <stdexcept>

#include "common/exceptions/errors.hpp"

namespace kelm::types {

namespace {

// One match buffer per thread, large enough for every pattern here; compiled patterns are only
// read, so this is all the per-call state matching needs.
class ThreadMatchData {
 public:
  ThreadMatchData() : data_(pcre2_match_data_create(MatchGroups::kMaxGroups, nullptr)) {
    if (data_ == nullptr) throw std::bad_alloc();
  }
  ~ThreadMatchData() { pcre2_match_data_free(data_); }
  ThreadMatchData(const ThreadMatchData&) = delete;
  ThreadMatchData& operator=(const ThreadMatchData&) = delete;
  pcre2_match_data* get() const { return data_; }

 private:
  pcre2_match_data* data_;
};

pcre2_match_data* thread_match_data() {
  thread_local ThreadMatchData data;
  return data.get();
}

// Returns the number of filled group pairs, or 0 when there is no match. Errors of the engine
// (a text that is not UTF-8, a hit match limit) count as no match.
int run_match(pcre2_code* code, std::string_view text, pcre2_match_data* data) {
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
  // 0: the match has more groups than the buffer records; it is a match all the same.
  if (rc == 0) return static_cast<int>(MatchGroups::kMaxGroups);
  return rc > 0 ? rc : 0;
}

}  // namespace

Pattern::Pattern(std::string_view source) : Pattern(source, PatternMode::anchored) {}

Pattern::Pattern(std::string_view source, PatternMode mode) : source_(source) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // System patterns are matched from the start of the text; `$` means the very end.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY;
  if (mode == PatternMode::anchored) options |= PCRE2_ANCHORED;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source_.data()), source_.size(), options, &error_code,
                        &error_offset, nullptr);
  if (code_ == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    if (mode == PatternMode::search) {
      throw exceptions::ValueError("Invalid regular expression '" + source_ + "': " +
                                   reinterpret_cast<const char*>(message));
    }
    throw std::logic_error("Pattern " + source_ + " does not compile at offset " + std::to_string(error_offset) +
                           ": " + reinterpret_cast<const char*>(message));
  }
  // Without JIT support the interpreter runs the same pattern; only speed differs.
  pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

Pattern::~Pattern() { pcre2_code_free(code_); }

bool Pattern::matches(std::string_view text) const {
  return run_match(code_, text, thread_match_data()) > 0;
}

bool Pattern::match(std::string_view text, MatchGroups& groups) const {
  pcre2_match_data* data = thread_match_data();
  const int count = run_match(code_, text, data);
  groups = MatchGroups{};
  if (count == 0) return false;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  for (std::size_t i = 0; i < static_cast<std::size_t>(count) && i < MatchGroups::kMaxGroups; ++i) {
    const PCRE2_SIZE start = ovector[2 * i];
    const PCRE2_SIZE end = ovector[2 * i + 1];
    if (start == PCRE2_UNSET) continue;
    groups.groups_[i] = text.substr(start, end - start);
    groups.matched_[i] = true;
  }
  return true;
}

const IdentifierPatterns& identifier_patterns() {
  static const IdentifierPatterns patterns{
      .hardware_id = Pattern(R"(^[a-fA-F0-9]{4}$)"),
      .kelm_timestamp = Pattern(R"(^(\d{4})-?(\d{2})-?(\d{2})\s?(\d{2}):?(\d{2}):?(\d{2})\.?\d*$)"),
      .kelm_date = Pattern(R"(^(\d{4})-?(\d{2})-?(\d{2})$)"),
      .fqdn = Pattern(R"(^[a-z0-9][a-z0-9\-]{0,63}\.((\w+\-+)|(\w+\.))*\w{1,63}\.\w{2,16}\.?$)"),
      .username = Pattern(R"(^[a-z0-9\-_.@\\]{1,64}$)"),
      .hardware_address = Pattern(
          R"(^([0-9a-f]{2})[:-]?([0-9a-f]{2})[:-]?([0-9a-f]{2})[:-]?([0-9a-f]{2})[:-]?([0-9a-f]{2})[:-]?([0-9a-f]{2})$)"),
      .netmask = Pattern(
          R"(^(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.)"
          R"((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)$)"),
      .url = Pattern(R"(^[a-z0-9]+://[/a-zA-Z0-9@:%._+~#?&=\[\]]+)"),
      .kelm_host_key = Pattern(R"(^[0-9a-f]{32}$)"),
      .product_version = Pattern(R"(^[a-zA-Z0-9.]{1,32}$)"),
      .package_version = Pattern(R"(^[a-zA-Z0-9.]{1,16}$)"),
      .product_id = Pattern(R"(^[a-z0-9\-_.]{1,128}$)"),
      .package_custom_name = Pattern(R"(^[a-zA-Z0-9]+$)"),
      .product_property_id = Pattern(R"(^\S+$)"),
      .config_id = Pattern(R"(^\S+$)"),
      .group_id = Pattern(R"(^[a-z0-9][a-z0-9\-_. ]*$)"),
      .object_id = Pattern(R"(^[a-z0-9][a-z0-9\-_. ]*$)"),
      .email = Pattern(R"(^(([A-Za-z0-9]+_+)|([A-Za-z0-9]+\-+)|([A-Za-z0-9]+\.+)|([A-Za-z0-9]+\++))*[A-Za-z0-9]+@)"),
      .domain = Pattern(R"(^((\w+\-+)|(\w+\.))*\w{1,63}\.\w{2,16}\.?$)"),
      .hostname = Pattern(R"(^[a-z0-9][a-z0-9\-]*$)"),
      .license_contract_id = Pattern(R"(^[a-z0-9][a-z0-9\-_. :]*$)"),
      .software_license_id = Pattern(R"(^[a-z0-9][a-z0-9\-_. :]*$)"),
      .license_pool_id = Pattern(R"(^[a-z0-9][a-z0-9\-_. :]*$)"),
      .language_code = Pattern(R"(^([a-z]{2,3})[-_]?([a-z]{4})?[-_]?([a-z]{2})?$)"),
      .architecture = Pattern(R"(^(x86|x64|arm64|all)$)"),
  };
  return patterns;
}

}  // namespace kelm::types
