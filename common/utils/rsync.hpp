#pragma once
// Updating a file by difference with librsync: the signature of a file, the delta between a file
// and the signature of another copy, and the patch that rebuilds the new file from the old one.
//
// Signatures use 2048-byte blocks, 8-byte MD4 strong sums and the magic RS_MD4_SIG_MAGIC, the same
// bytes as `rdiff -H md4 -b 2048 -S 8 signature`. Every operation streams its files in 64 KiB
// steps and owns its job and buffers, so calls may run on several threads at once.
//
// Failures: same-path arguments raise kelm::exceptions::ValueError before any file is touched;
// everything else raises std::runtime_error "Failed to ... <path>: <reason>", where the reason is
// the text of a LibrsyncError or of the failed file operation.

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelm::utils {

inline constexpr std::size_t kLibrsyncBlockLength = 2048;
inline constexpr std::size_t kLibrsyncStrongSumLength = 8;
inline constexpr std::size_t RS_JOB_BLOCKSIZE = 65536;

// A librsync result other than done or blocked; the text is librsync's own for the code.
class LibrsyncError : public std::runtime_error {
 public:
  explicit LibrsyncError(int result);
  int result() const noexcept { return result_; }

 private:
  int result_;
};

// The signature of `filename`: Base64 text in lines of 76 characters, each ended by "\n"
// (RFC 2045), or the raw bytes.
std::string librsync_signature(const std::filesystem::path& filename, bool base64_encoded = true);

// Writes into `deltafile` (created or emptied) the delta that turns a file with the raw signature
// `signature` into `filename`.
void librsync_delta_file(const std::filesystem::path& filename, std::string_view signature,
                         const std::filesystem::path& deltafile);

// Writes into `newfile` (created or emptied) the result of applying `deltafile` to `oldfile`.
void librsync_patch_file(const std::filesystem::path& oldfile, const std::filesystem::path& deltafile,
                         const std::filesystem::path& newfile);

}  // namespace kelm::utils
