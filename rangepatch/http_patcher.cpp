/*
 * Fetches byte ranges of a remote file over HTTP with libcurl and writes them to their places in
 * the target file. run() queues the instructions and request() asks for a batch of them; libcurl's
 * callbacks pass the answer to Response, which calls set_content_range() for a range before
 * write_data() for its bytes. write_data() takes finished instructions off pending_, and run()
 * repeats until that is empty. An instruction the server left out is thus asked for again, but a
 * repeat of the same batch is an error.
 */
#include "rangepatch/http_patcher.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/system/execute.hpp"
#include "rangepatch/byteranges.hpp"

namespace kelm::rangepatch {
namespace {

logging::KELMLogger& http_log() { return logging::get_logger("kelm.rangepatch"); }

std::string_view header_trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

// One answer: its status and headers, then its body, either one range or multipart parts.
class HTTPPatcher::Response : public MultipartHandler {
 public:
  explicit Response(HTTPPatcher& patcher) : patcher_(patcher) {}

  void part_headers(int part_number, const CaseInsensitiveDict& headers) override {
    const std::string* content_range = headers.find("Content-Range");
    if (content_range == nullptr) {
      throw std::runtime_error(fmt::format("Content-Range header missing in part #{}", part_number));
    }
    patcher_.set_content_range(*content_range);
  }
  void part_data(std::string_view data) override { patcher_.write_data(data); }

  void header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      headers_ = {};  // an interim answer's headers do not count
      return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    headers_.set(header_trimmed(line.substr(0, colon)), std::string(header_trimmed(line.substr(colon + 1))));
  }

  // Returns false to stop the transfer.
  bool body(CURL* curl, std::string_view data) {
    patcher_.check_aborted();
    // The final status and headers are known once the first body bytes arrive, so they are judged
    // here and not in header_line().
    if (!started_) start(curl);
    if (failed_) {
      // At most chunk_size bytes of an error body are kept for the message. Returning false when
      // that is full stops the transfer; as nothing is added afterwards, the subtraction does not
      // wrap.
      error_body_.append(data.substr(0, Patcher::chunk_size - error_body_.size()));
      return error_body_.size() < Patcher::chunk_size;
    }
    if (parser_) {
      parser_->feed(data);
    } else {
      patcher_.write_data(data);
    }
    return true;
  }

  void finish(CURL* curl) {
    // An answer without a body never reaches body(), so its status and headers are checked here.
    if (!started_) start(curl);
    if (failed_) {
      throw std::runtime_error(fmt::format("Failed to fetch ranges from {}: {} - {}", patcher_.log_url_, status_,
                                           system::utf8_text(error_body_)));
    }
    if (parser_) {
      parser_->finish();
    } else if (patcher_.content_range_ && patcher_.position_ <= patcher_.content_range_->second) {
      // The end is inclusive: after bytes 0-9 position_ is 10, and at 9 one byte is still missing.
      throw std::runtime_error("Failed to read data");
    }
  }

  bool failed() const { return failed_; }
  // Holds what body() threw until request() can rethrow it, as an exception must not pass through
  // libcurl's C code.
  std::exception_ptr error;

 private:
  void start(CURL* curl) {
    started_ = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status_);
    if (status_ < 200 || status_ > 299) {
      failed_ = true;
      return;
    }
    const std::string* content_type = headers_.find("Content-Type");
    if (content_type != nullptr && is_multipart_byteranges(*content_type)) {
      // The parser keeps a reference to this object, so the Response must stay where it is from
      // here on.
      parser_.emplace(multipart_boundary(*content_type), *this);
      return;
    }
    const std::string* content_range = headers_.find("Content-Range");
    // A 2xx answer that ignores the Range header, such as a plain 200 with the whole file, is
    // refused here.
    if (content_range == nullptr) throw std::runtime_error("Content-Range header missing");
    patcher_.set_content_range(*content_range);
  }

  HTTPPatcher& patcher_;
  CaseInsensitiveDict headers_;
  long status_ = 0;
  bool started_ = false;
  bool failed_ = false;
  std::string error_body_;
  std::optional<MultipartParser> parser_;
};

HTTPPatcher::HTTPPatcher(std::vector<PatchInstruction> instructions, TargetFile& target_file, std::string url,
                         CaseInsensitiveDict headers, int max_ranges_per_request, double read_timeout)
    : Patcher(std::move(instructions), target_file),
      url_(std::move(url)),
      headers_(std::move(headers)),
      max_ranges_per_request_(std::max(1, max_ranges_per_request)),
      read_timeout_(read_timeout) {
  auto parsed = boost::urls::parse_uri(url_);
  if (!parsed) throw exceptions::ValueError(fmt::format("Invalid URL '{}'", url_));
  // The path alone is requested; a query part is not sent.
  const std::string scheme = parsed->scheme() == "http" ? "http" : "https";
  const std::string path = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  // User and password of the URL are left out of request_url_; log_url_ keeps the user but masks
  // the password.
  request_url_ = fmt::format("{}://{}{}", scheme, std::string(parsed->encoded_host_and_port()), path);
  boost::urls::url shown(*parsed);
  if (shown.has_password()) shown.set_password("***");
  log_url_ = std::string(shown.buffer());
  // A compressed body would not have the source bytes at the positions Content-Range names. This
  // replaces a caller's own value.
  headers_.set("Accept-Encoding", "identity");
}

void HTTPPatcher::run() {
  pending_.clear();
  for (const PatchInstruction& instruction : instructions_) {
    // An empty instruction has nothing to fetch, and its end, offset + size - 1, would lie before
    // its start.
    if (instruction.size > 0) pending_.push_back(instruction);
  }
  while (!pending_.empty()) {
    check_aborted();
    request();
  }
}

// Picks the requested instructions that lie wholly inside the range. A server may join ranges: an
// answer of 0-19 serves both 0-9 and 10-19. An instruction covered only in part is not picked and
// stays in pending_ for a later request.
void HTTPPatcher::set_content_range(const std::string& value) {
  const ContentRange range = parse_content_range(value);
  part_instructions_.clear();
  for (const PatchInstruction& instruction : *request_instructions_) {
    if (instruction.source_offset >= range.start && instruction.source_offset + instruction.size - 1 <= range.end) {
      part_instructions_.push_back(instruction);
    }
  }
  if (part_instructions_.empty()) {
    throw std::runtime_error(fmt::format("Failed to parse Content-Range: Content-Range {} does not match any requested ranges {}",
                                         value, repr(*request_instructions_)));
  }
  content_range_.emplace(range.start, range.end);
  position_ = range.start;
}

void HTTPPatcher::write_data(std::string_view data) {
  if (data.empty()) throw std::runtime_error("Failed to read data");
  const std::uint64_t first = position_;
  const std::uint64_t last = position_ + data.size() - 1;
  for (auto it = part_instructions_.begin(); it != part_instructions_.end();) {
    const std::uint64_t start = it->source_offset;
    const std::uint64_t end = start + it->size - 1;
    // Example: for 50 bytes from source offset 100, a piece of 64 bytes at position 120 covers 120
    // to 183. The overlap is 120 to 149, so the piece's first 30 bytes go to target_offset + 20,
    // and as 149 is not above 183 the instruction is done.
    const std::uint64_t overlap_start = std::max(start, first);
    const std::uint64_t overlap_end = std::min(end, last);
    if (overlap_start <= overlap_end) {
      target_file_.write_at(it->target_offset + (overlap_start - start),
                            data.substr(overlap_start - first, overlap_end - overlap_start + 1));
    }
    if (end > last) {
      ++it;
      continue;
    }
    http_log().debug("Instruction {} was processed", repr(*it));
    auto pending = std::find(pending_.begin(), pending_.end(), *it);
    if (pending == pending_.end()) {
      // Parts that overlap can finish the same instruction twice.
      http_log().warning("Instruction {} was processed more than once", repr(*it));
    } else {
      pending_.erase(pending);
    }
    it = part_instructions_.erase(it);
  }
  position_ += data.size();
  // Bytes outside the instructions, such as a gap between joined ranges, count too, so the sum is
  // capped at total_size_.
  total_position_ = std::min(total_position_ + data.size(), total_size_);
  report_progress();
}

void HTTPPatcher::request() {
  ++request_number_;
  content_range_.reset();
  part_instructions_.clear();
  position_ = 0;

  std::vector<PatchInstruction> batch;
  std::string ranges;
  for (const PatchInstruction& instruction : pending_) {
    if (batch.size() == static_cast<std::size_t>(max_ranges_per_request_)) break;
    batch.push_back(instruction);
    // Range ends are inclusive: offset 10 and size 5 give "10-14".
    ranges += fmt::format("{}{}-{}", ranges.empty() ? "" : ",", instruction.source_offset,
                          instruction.source_offset + instruction.size - 1);
  }
  // Asking for the same batch again could go on forever, so a repeat ends the run.
  if (request_instructions_ && *request_instructions_ == batch) {
    throw std::runtime_error(fmt::format("Did not process any instructions with the last request ({})", repr(batch)));
  }
  request_instructions_ = std::move(batch);
  headers_.set("Range", "bytes=" + ranges);
  http_log().info("Sending GET request #{} to {}", request_number_, log_url_);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::runtime_error("Failed to start an HTTP client");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : headers_) {
    curl_slist* extended = curl_slist_append(header_list.get(), fmt::format("{}: {}", name, value).c_str());
    if (extended == nullptr) throw std::runtime_error("Failed to set request headers");
    // curl_slist_append returns the head of the list, which after the first header is the pointer
    // already held. It is released first because reset() would otherwise free the list just
    // extended.
    header_list.release();
    header_list.reset(extended);
  }
  Response response(*this);
  char error_text[CURL_ERROR_SIZE] = {};
  using WriteFunction = std::size_t (*)(char*, std::size_t, std::size_t, void*);
  // Returning less than was passed makes libcurl end the transfer with CURLE_WRITE_ERROR.
  const WriteFunction on_body = [](char* data, std::size_t size, std::size_t count, void* user) -> std::size_t {
    auto* context = static_cast<std::pair<Response*, CURL*>*>(user);
    try {
      return context->first->body(context->second, std::string_view(data, size * count)) ? size * count : 0;
    } catch (...) {
      context->first->error = std::current_exception();
      return 0;
    }
  };
  using HeaderFunction = std::size_t (*)(char*, std::size_t, std::size_t, void*);
  const HeaderFunction on_header = [](char* data, std::size_t size, std::size_t count, void* user) -> std::size_t {
    static_cast<Response*>(user)->header_line(std::string_view(data, size * count));
    return size * count;
  };
  using ProgressFunction = int (*)(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  // libcurl also calls this while no data arrives, so an abort is noticed when the server is
  // silent; a non-zero result ends the transfer.
  const ProgressFunction on_progress = [](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
    return static_cast<HTTPPatcher*>(user)->aborted() ? 1 : 0;
  };
  std::pair<Response*, CURL*> context(&response, curl.get());
  // Whole seconds, at least 1: 0.5 is cut to 0 and raised to 1, since libcurl takes 0 as its
  // default connect timeout and as no low-speed limit.
  const long timeout = std::max(1L, static_cast<long>(read_timeout_));
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, request_url_.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(chunk_size));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, timeout);
  // No byte for read_timeout seconds ends the transfer.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, timeout);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &context);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  const CURLcode code = curl_easy_perform(handle);
  // The order matters: an exception from body() or an abort also leaves a failing result code, so
  // both are looked at before the code.
  if (response.error) std::rethrow_exception(response.error);
  check_aborted();
  // A write error is expected when body() stopped at a full error body; finish() then reports the
  // status and that text.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && response.failed())) {
    throw std::runtime_error(fmt::format("Failed to fetch ranges from {}: {}", log_url_,
                                         error_text[0] != '\0' ? error_text : curl_easy_strerror(code)));
  }
  response.finish(handle);
}

}  // namespace kelm::rangepatch
