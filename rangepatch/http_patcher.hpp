#pragma once
// Fetching the remote instructions' bytes by HTTP range requests (libcurl): up to
// `max_ranges_per_request` ranges per GET, each request on a new connection, answers as one
// range or as multipart/byteranges with parts in any order. Instructions that an answer leaves
// incomplete are asked for again; a request that completes none of the previous request's
// instructions ends the run with an error.

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "rangepatch/case_insensitive_dict.hpp"
#include "rangepatch/patcher.hpp"

namespace kelm::rangepatch {

class HTTPPatcher : public Patcher {
 public:
  HTTPPatcher(std::vector<PatchInstruction> instructions, TargetFile& target_file, std::string url,
              CaseInsensitiveDict headers = {}, int max_ranges_per_request = 30, double read_timeout = 28800);

  void run() override;
  const std::string& url() const { return url_; }
  int requests() const { return request_number_; }

 private:
  class Response;
  // Sends the next request and reads its answer into the target file.
  void request();
  // The instructions of the current part: those of the request inside the range.
  void set_content_range(const std::string& value);
  void write_data(std::string_view data);

  std::string url_;
  std::string request_url_;
  std::string log_url_;
  CaseInsensitiveDict headers_;
  int max_ranges_per_request_;
  double read_timeout_;

  std::list<PatchInstruction> pending_;
  std::optional<std::vector<PatchInstruction>> request_instructions_;
  std::vector<PatchInstruction> part_instructions_;
  int request_number_ = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> content_range_;
  std::uint64_t position_ = 0;
};

}  // namespace kelm::rangepatch
