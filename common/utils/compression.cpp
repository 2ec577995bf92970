#include "common/utils/compression.hpp"

#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

#include "common/logging/logger.hpp"

namespace kelm::utils {

namespace {

enum class Method { Lz4, Deflate, Gzip, Zstd };

Method method_of(std::string_view name) {
  if (name == "lz4") return Method::Lz4;
  if (name == "deflate") return Method::Deflate;
  if (name == "gz" || name == "gzip") return Method::Gzip;
  if (name == "zstd") return Method::Zstd;
  throw CompressionError("Unhandled compression '" + std::string(name) + "'");
}

// Drops unused capacity when it is more than the data itself, so a result does not pin a
// worst-case buffer for its lifetime.
void fit(std::string& out, std::size_t size) {
  out.resize(size);
  if (out.capacity() / 2 > size) out.shrink_to_fit();
}

// The output of a decompression: grows geometrically but never beyond the limit, so data that
// expands past the limit fails before the memory is spent.
class DecompressedOutput {
 public:
  DecompressedOutput(std::string_view method, std::size_t limit, std::size_t initial)
      : method_(method), limit_(limit) {
    buf_.resize(std::min(initial, limit));
  }

  char* next() { return produced_ < buf_.size() ? buf_.data() + produced_ : &spare_; }
  std::size_t room() const { return buf_.size() - produced_; }
  void advance(std::size_t n) { produced_ += n; }

  // Called when the decoder needs room and has none.
  void grow() {
    if (buf_.size() >= limit_) {
      throw DecompressedSizeError(std::string(method_) + " data decompresses to more than " +
                                  std::to_string(limit_) + " bytes");
    }
    const std::size_t doubled = buf_.size() > limit_ / 2 ? limit_ : buf_.size() * 2;
    buf_.resize(std::min(limit_, std::max<std::size_t>(doubled, 64 * 1024)));
  }

  std::string release() {
    fit(buf_, produced_);
    return std::move(buf_);
  }

 private:
  std::string_view method_;
  std::size_t limit_;
  std::string buf_;
  std::size_t produced_ = 0;
  char spare_ = 0;  // a valid pointer for decoders called with no room
};

// A first output size for data of unknown expansion; DecompressedOutput grows it as needed.
std::size_t first_guess(std::size_t compressed_size) {
  return std::max<std::size_t>(compressed_size * 4, 16 * 1024);
}

// A first output size from a size that the data declares. The declaration is believed only up to
// a generous ratio, so a small input with a false size cannot make us set aside much memory;
// data that really expands further grows the output as it goes.
std::size_t declared_guess(std::size_t declared, std::size_t compressed_size, std::size_t ratio = 64) {
  return std::min(declared, compressed_size * ratio + 64 * 1024);
}

// LZ4 expands at most about 255 times (a byte of match length per 255 bytes of output), so
// believing a declaration up to that sets aside no more than real data could fill; a quarter
// megabyte of repeated bytes is then decoded without growing the output.
constexpr std::size_t kLz4MaxRatio = 256;

// ---------------------------------------------------------------------------------------------
// LZ4

struct Lz4CompressionFree {
  void operator()(LZ4F_cctx* ctx) const { LZ4F_freeCompressionContext(ctx); }
};

// One compression context per thread, kept between frames: its state and block buffers are made
// once per thread rather than once per answer.
LZ4F_cctx* lz4_compression_context() {
  thread_local std::unique_ptr<LZ4F_cctx, Lz4CompressionFree> ctx = [] {
    LZ4F_cctx* raw = nullptr;
    const std::size_t rc = LZ4F_createCompressionContext(&raw, LZ4F_VERSION);
    if (LZ4F_isError(rc)) throw CompressionError(std::string("lz4 compression failed: ") + LZ4F_getErrorName(rc));
    return std::unique_ptr<LZ4F_cctx, Lz4CompressionFree>(raw);
  }();
  return ctx.get();
}

// The largest compression buffer a thread keeps between frames.
constexpr std::size_t kLz4KeptScratch = std::size_t{4} << 20;

[[noreturn]] void lz4_failed(std::size_t rc) {
  throw CompressionError(std::string("lz4 compression failed: ") + LZ4F_getErrorName(rc));
}

// One frame appended to `out`, byte for byte what LZ4F_compressFrame gives for the same
// preferences (it makes data that fits one block independent and flushes each update).
void lz4_compress(std::string_view data, int level, bool block_linked, std::string& out) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max64KB;
  prefs.frameInfo.blockMode =
      block_linked && data.size() > 64 * 1024 ? LZ4F_blockLinked : LZ4F_blockIndependent;
  prefs.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
  prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  prefs.frameInfo.contentSize = data.size();
  prefs.compressionLevel = level;
  prefs.autoFlush = 1;
  // Header, blocks and end mark go to a buffer of the thread first: the output then grows by the
  // compressed size only, with no room of the worst-case size set aside and filled.
  const std::size_t bound = LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(data.size(), &prefs);
  thread_local std::unique_ptr<char[]> scratch;
  thread_local std::size_t scratch_size = 0;
  if (scratch_size < bound) {
    scratch = std::make_unique_for_overwrite<char[]>(bound);
    scratch_size = bound;
  }
  LZ4F_cctx* ctx = lz4_compression_context();
  LZ4F_compressOptions_t options{};
  options.stableSrc = 1;
  char* dst = scratch.get();
  std::size_t written = 0;
  for (int step = 0; step < 3; ++step) {
    const std::size_t rc =
        step == 0   ? LZ4F_compressBegin(ctx, dst, bound, &prefs)
        : step == 1 ? LZ4F_compressUpdate(ctx, dst + written, bound - written, data.data(), data.size(), &options)
                    : LZ4F_compressEnd(ctx, dst + written, bound - written, &options);
    if (LZ4F_isError(rc)) lz4_failed(rc);
    written += rc;
  }
  out.append(dst, written);
  // A thread keeps no buffer of a rare large answer.
  if (scratch_size > kLz4KeptScratch) {
    scratch.reset();
    scratch_size = 0;
  }
}

struct Lz4ContextFree {
  void operator()(LZ4F_dctx* ctx) const { LZ4F_freeDecompressionContext(ctx); }
};

// One decompression context per thread: its block buffers are then allocated once, not per call.
// A reset does not clear everything a frame left behind: the remaining size of a frame that
// declared its content size and ended in an error stays, and a later frame without a content size
// would fail at its checksum. A context whose last frame did not end cleanly is therefore replaced.
struct Lz4ThreadContext {
  std::unique_ptr<LZ4F_dctx, Lz4ContextFree> ctx;
  bool clean = false;
};

Lz4ThreadContext& lz4_thread_context() {
  thread_local Lz4ThreadContext context;
  if (!context.clean || !context.ctx) {
    LZ4F_dctx* raw = nullptr;
    const std::size_t rc = LZ4F_createDecompressionContext(&raw, LZ4F_VERSION);
    if (LZ4F_isError(rc)) throw CompressionError(std::string("lz4 decompression failed: ") + LZ4F_getErrorName(rc));
    context.ctx.reset(raw);
  } else {
    LZ4F_resetDecompressionContext(context.ctx.get());
  }
  context.clean = false;  // until the frame ends well
  return context;
}

[[noreturn]] void lz4_damaged(std::size_t rc) {
  throw DecompressionError(std::string("Invalid LZ4 data: ") + LZ4F_getErrorName(rc));
}

std::string lz4_decompress(std::string_view data, std::size_t limit) {
  Lz4ThreadContext& context = lz4_thread_context();
  LZ4F_dctx* ctx = context.ctx.get();
  LZ4F_frameInfo_t info{};
  std::size_t in_pos = data.size();
  const std::size_t header_rc = LZ4F_getFrameInfo(ctx, &info, data.data(), &in_pos);
  if (LZ4F_isError(header_rc)) lz4_damaged(header_rc);
  if (info.contentSize > limit) {
    throw DecompressedSizeError("lz4 data declares " + std::to_string(info.contentSize) +
                                " bytes, more than the limit of " + std::to_string(limit) + " bytes");
  }
  // 0 means no size was declared.
  const std::size_t hint = info.contentSize != 0 ? declared_guess(info.contentSize, data.size(), kLz4MaxRatio)
                                                 : first_guess(data.size());
  DecompressedOutput out("lz4", limit, hint);
  for (;;) {
    std::size_t dst = out.room();
    std::size_t src = data.size() - in_pos;
    const std::size_t rc = LZ4F_decompress(ctx, out.next(), &dst, data.data() + in_pos, &src, nullptr);
    if (LZ4F_isError(rc)) lz4_damaged(rc);
    out.advance(dst);
    in_pos += src;
    if (rc == 0) break;  // end of frame
    if (dst == 0 && src == 0) {
      if (out.room() != 0) throw DecompressionError("Truncated LZ4 frame");
      out.grow();
    }
  }
  context.clean = true;
  if (in_pos != data.size()) throw DecompressionError("Trailing data after the LZ4 frame");
  return out.release();
}

// ---------------------------------------------------------------------------------------------
// zlib and gzip

constexpr int kZlibWindow = 15;
constexpr int kGzipWindow = 15 + 16;

struct ZStream {
  z_stream zs{};
  bool inflating;
  explicit ZStream(bool inflate) : inflating(inflate) {}
  ~ZStream() {
    if (inflating) {
      inflateEnd(&zs);
    } else {
      deflateEnd(&zs);
    }
  }
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;
};

uInt chunk(std::size_t n) { return static_cast<uInt>(std::min<std::size_t>(n, UINT_MAX)); }

// The zlib format at zlib's default level, or one gzip member at level 9.
int deflate_init(z_stream& zs, bool gzip) {
  return gzip ? deflateInit2(&zs, 9, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY)
              : deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kZlibWindow, 8, Z_DEFAULT_STRATEGY);
}

// Feeds `data` to the stream and appends what comes out to `out`; with `finish`, the end of the
// stream too.
void deflate_run(z_stream& zs, std::string_view data, bool finish, std::string& out, const char* name) {
  std::size_t in_pos = 0;
  for (;;) {
    if (out.capacity() - out.size() < 64) out.reserve(std::max<std::size_t>(out.capacity() * 2, 16 * 1024));
    const std::size_t out_start = out.size();
    const std::size_t room = out.capacity() - out_start;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_pos));
    zs.avail_in = chunk(data.size() - in_pos);
    const uInt avail_in = zs.avail_in;
    const bool last = finish && in_pos + avail_in == data.size();
    out.resize(out_start + room);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + out_start);
    zs.avail_out = chunk(room);
    const uInt avail_out = zs.avail_out;
    const int rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
    out.resize(out_start + (avail_out - zs.avail_out));
    in_pos += avail_in - zs.avail_in;
    if (rc == Z_STREAM_END) return;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      throw CompressionError(std::string(name) + " compression failed: " + (zs.msg ? zs.msg : zError(rc)));
    }
    // Without finish the stream is done with this input once it is all taken and room is left.
    if (!finish && in_pos == data.size() && zs.avail_out != 0) return;
  }
}

void deflate_compress(std::string_view data, bool gzip, std::string& out) {
  ZStream z(false);
  if (deflate_init(z.zs, gzip) != Z_OK) {
    throw CompressionError(std::string(gzip ? "gzip" : "deflate") + " compression failed: out of memory");
  }
  out.reserve(out.size() + deflateBound(&z.zs, static_cast<uLong>(data.size())));
  deflate_run(z.zs, data, true, out, gzip ? "gzip" : "deflate");
}

// The gzip trailer holds the size of the last member modulo 2^32: a good first output size for
// the usual single member.
std::size_t gzip_size_hint(std::string_view data) {
  if (data.size() < 18) return first_guess(data.size());
  const auto* t = reinterpret_cast<const unsigned char*>(data.data() + data.size() - 4);
  const std::size_t isize = t[0] | (t[1] << 8) | (t[2] << 16) | (std::size_t{t[3]} << 24);
  return declared_guess(isize, data.size());
}

std::string inflate_data(std::string_view data, bool gzip, std::size_t limit) {
  const char* name = gzip ? "gzip" : "deflate";
  if (gzip && data.empty()) return {};  // no member at all
  ZStream z(true);
  if (inflateInit2(&z.zs, gzip ? kGzipWindow : kZlibWindow) != Z_OK) {
    throw CompressionError(std::string(name) + " decompression failed: out of memory");
  }
  DecompressedOutput out(name, limit, gzip ? gzip_size_hint(data) : first_guess(data.size()));
  std::size_t in_pos = 0;
  for (;;) {
    z.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_pos));
    z.zs.avail_in = chunk(data.size() - in_pos);
    z.zs.next_out = reinterpret_cast<Bytef*>(out.next());
    z.zs.avail_out = chunk(out.room());
    const uInt avail_in = z.zs.avail_in;
    const uInt avail_out = z.zs.avail_out;
    const int rc = inflate(&z.zs, Z_NO_FLUSH);
    in_pos += avail_in - z.zs.avail_in;
    out.advance(avail_out - z.zs.avail_out);
    if (rc == Z_STREAM_END) {
      if (in_pos == data.size()) break;
      if (!gzip) throw DecompressionError("Trailing data after the deflate stream");
      inflateReset(&z.zs);  // another gzip member follows
      continue;
    }
    if (rc == Z_NEED_DICT) {
      throw DecompressionError(std::string("Invalid ") + name + " data: needs a preset dictionary");
    }
    if (rc == Z_DATA_ERROR) {
      throw DecompressionError(std::string("Invalid ") + name + " data: " + (z.zs.msg ? z.zs.msg : "damaged"));
    }
    if (rc == Z_MEM_ERROR) throw CompressionError(std::string(name) + " decompression failed: out of memory");
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      throw DecompressionError(std::string("Invalid ") + name + " data: " + zError(rc));
    }
    if (avail_in == z.zs.avail_in && avail_out == z.zs.avail_out) {  // no progress
      if (out.room() != 0) throw DecompressionError(std::string("Truncated ") + name + " data");
      out.grow();
    }
  }
  return out.release();
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// "<name> compression ratio: 1000 => 100 = 90.00%, time: 0.12ms": sizes in the direction of the
// operation; the percentage is what compression saves. Empty data saves nothing (0.00%).
void log_ratio(std::string_view name, std::string_view operation, std::size_t before, std::size_t after,
               Clock::time_point start) {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const std::size_t uncompressed = operation == "compression" ? before : after;
  const std::size_t compressed = operation == "compression" ? after : before;
  const double saved =
      uncompressed == 0 ? 0.0 : 100.0 - 100.0 * static_cast<double>(compressed) / static_cast<double>(uncompressed);
  logging::logger().debug("{} {} ratio: {} => {} = {:.2f}%, time: {:.2f}ms", name, operation, before, after, saved, ms);
}

// One zstd frame at level 3 whose head records the content size.
void zstd_compress(std::string_view data, std::string& out) {
  const std::size_t before = out.size();
  out.resize(before + ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress(out.data() + before, out.size() - before, data.data(), data.size(), 3);
  if (ZSTD_isError(n)) {
    out.resize(before);
    throw CompressionError(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
  }
  out.resize(before + n);
}

// Exactly one frame that names its content size: the size is checked against the limit before the
// output is allocated.
std::string zstd_decompress(std::string_view data, std::size_t limit) {
  const unsigned long long size = ZSTD_getFrameContentSize(data.data(), data.size());
  if (size == ZSTD_CONTENTSIZE_ERROR) throw DecompressionError("zstd data is no zstd frame");
  if (size == ZSTD_CONTENTSIZE_UNKNOWN) throw DecompressionError("zstd frame without content size");
  if (size > limit) {
    throw DecompressedSizeError("zstd data decompresses to more than " + std::to_string(limit) + " bytes");
  }
  const std::size_t frame = ZSTD_findFrameCompressedSize(data.data(), data.size());
  if (ZSTD_isError(frame)) throw DecompressionError(std::string("zstd data is damaged: ") + ZSTD_getErrorName(frame));
  if (frame != data.size()) throw DecompressionError("zstd data has trailing bytes after its frame");
  std::string out(static_cast<std::size_t>(size), '\0');
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(n)) throw DecompressionError(std::string("zstd data is damaged: ") + ZSTD_getErrorName(n));
  if (n != out.size()) throw DecompressionError("zstd frame is shorter than its content size");
  return out;
}

}  // namespace

void compress_data_into(std::string_view data, std::string_view compression, std::string& out, int compression_level,
                        bool lz4_block_linked) {
  const Method method = method_of(compression);
  const bool logged = logging::logger().is_enabled_for(logging::DEBUG);
  const Clock::time_point start = logged ? Clock::now() : Clock::time_point{};
  const std::size_t before = out.size();
  switch (method) {
    case Method::Lz4: lz4_compress(data, compression_level, lz4_block_linked, out); break;
    case Method::Deflate: deflate_compress(data, false, out); break;
    case Method::Gzip: deflate_compress(data, true, out); break;
    case Method::Zstd: zstd_compress(data, out); break;
  }
  if (logged) log_ratio(compression, "compression", data.size(), out.size() - before, start);
}

std::string compress_data(std::string_view data, std::string_view compression, int compression_level,
                          bool lz4_block_linked) {
  std::string out;
  compress_data_into(data, compression, out, compression_level, lz4_block_linked);
  fit(out, out.size());
  return out;
}

namespace {

// Pieces of at most this size go to a streaming codec at a time, so its output buffer stays small
// whatever the caller hands in.
constexpr std::size_t kStreamPiece = std::size_t{1} << 20;
constexpr std::size_t kStreamOutput = 64 * 1024;

// The frame of a streamed lz4 compression: that of lz4_compress without the content size.
LZ4F_preferences_t lz4_stream_preferences() {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max64KB;
  prefs.frameInfo.blockMode = LZ4F_blockLinked;
  prefs.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
  prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  prefs.frameInfo.contentSize = 0;
  prefs.compressionLevel = 0;
  return prefs;
}

// Runs one LZ4F step with room for `bound` bytes at the end of `out`, keeping what it wrote.
template <typename Step>
void lz4_append(std::string& out, std::size_t bound, Step step) {
  const std::size_t start = out.size();
  out.resize(start + bound);
  const std::size_t rc = step(out.data() + start, bound);
  if (LZ4F_isError(rc)) {
    out.resize(start);
    lz4_failed(rc);
  }
  out.resize(start + rc);
}

}  // namespace

struct StreamCompressor::State {
  Method method = Method::Deflate;
  const char* name = "";
  std::unique_ptr<ZStream> z;
  std::unique_ptr<LZ4F_cctx, Lz4CompressionFree> lz4;
  LZ4F_preferences_t lz4_prefs{};
  bool begun = false;
  bool finished = false;

  // The lz4 frame head goes out with the first output.
  void begin_lz4(std::string& out) {
    if (begun) return;
    begun = true;
    lz4_append(out, LZ4F_HEADER_SIZE_MAX,
               [&](char* dst, std::size_t room) { return LZ4F_compressBegin(lz4.get(), dst, room, &lz4_prefs); });
  }
};

StreamCompressor::StreamCompressor(std::string_view compression) : state_(std::make_unique<State>()) {
  const Method method = method_of(compression);
  if (method == Method::Zstd) throw CompressionError("zstd data is compressed whole: its frame head names its size");
  state_->method = method;
  if (method == Method::Lz4) {
    state_->name = "lz4";
    LZ4F_cctx* raw = nullptr;
    const std::size_t rc = LZ4F_createCompressionContext(&raw, LZ4F_VERSION);
    if (LZ4F_isError(rc)) lz4_failed(rc);
    state_->lz4.reset(raw);
    state_->lz4_prefs = lz4_stream_preferences();
    return;
  }
  const bool gzip = method == Method::Gzip;
  state_->name = gzip ? "gzip" : "deflate";
  state_->z = std::make_unique<ZStream>(false);
  if (deflate_init(state_->z->zs, gzip) != Z_OK) {
    throw CompressionError(std::string(state_->name) + " compression failed: out of memory");
  }
}

StreamCompressor::~StreamCompressor() = default;
StreamCompressor::StreamCompressor(StreamCompressor&&) noexcept = default;
StreamCompressor& StreamCompressor::operator=(StreamCompressor&&) noexcept = default;

void StreamCompressor::update(std::string_view data, std::string& out) {
  State& state = *state_;
  if (state.finished) throw std::logic_error("Compressed stream already finished");
  if (state.method != Method::Lz4) {
    if (!data.empty()) deflate_run(state.z->zs, data, false, out, state.name);
    return;
  }
  state.begin_lz4(out);
  while (!data.empty()) {
    const std::string_view piece = data.substr(0, kStreamPiece);
    lz4_append(out, LZ4F_compressBound(piece.size(), &state.lz4_prefs), [&](char* dst, std::size_t room) {
      return LZ4F_compressUpdate(state.lz4.get(), dst, room, piece.data(), piece.size(), nullptr);
    });
    data.remove_prefix(piece.size());
  }
}

void StreamCompressor::finish(std::string& out) {
  State& state = *state_;
  if (state.finished) throw std::logic_error("Compressed stream already finished");
  state.finished = true;
  if (state.method != Method::Lz4) {
    deflate_run(state.z->zs, {}, true, out, state.name);
    return;
  }
  state.begin_lz4(out);
  lz4_append(out, LZ4F_compressBound(0, &state.lz4_prefs),
             [&](char* dst, std::size_t room) { return LZ4F_compressEnd(state.lz4.get(), dst, room, nullptr); });
}

struct StreamDecompressor::State {
  Method method = Method::Deflate;
  const char* name = "";
  std::size_t limit = 0;
  std::size_t produced = 0;
  std::unique_ptr<LZ4F_dctx, Lz4ContextFree> lz4;
  std::unique_ptr<ZStream> z;
  bool any_input = false;
  bool ended = false;  // the frame or the last gzip member is complete

  // Room for the next output at the end of `out`: one byte beyond the limit, so that output past
  // it shows without being kept.
  std::size_t reserve(std::string& out) const {
    const std::size_t room = std::min(kStreamOutput, limit - produced + 1);
    out.resize(out.size() + room);
    return room;
  }
  void take(std::string& out, std::size_t start, std::size_t got) {
    produced += got;
    if (produced > limit) {
      out.resize(start);
      throw DecompressedSizeError(std::string(name) + " data decompresses to more than " + std::to_string(limit) +
                                  " bytes");
    }
    out.resize(start + got);
  }

  void update_lz4(std::string_view data, std::string& out) {
    std::size_t pos = 0;
    for (;;) {
      if (ended) {
        if (pos != data.size()) throw DecompressionError("Trailing data after the LZ4 frame");
        return;
      }
      const std::size_t start = out.size();
      const std::size_t room = reserve(out);
      std::size_t dst = room;
      std::size_t src = data.size() - pos;
      const std::size_t rc = LZ4F_decompress(lz4.get(), out.data() + start, &dst, data.data() + pos, &src, nullptr);
      if (LZ4F_isError(rc)) {
        out.resize(start);
        lz4_damaged(rc);
      }
      pos += src;
      take(out, start, dst);
      if (rc == 0) {
        ended = true;
        continue;
      }
      if (pos == data.size() && dst < room) return;  // waits for more input
    }
  }

  void update_zlib(std::string_view data, std::string& out) {
    const bool gzip = method == Method::Gzip;
    std::size_t pos = 0;
    for (;;) {
      if (ended) {
        if (pos == data.size()) return;
        if (!gzip) throw DecompressionError("Trailing data after the deflate stream");
        inflateReset(&z->zs);  // another gzip member follows
        ended = false;
      }
      const std::size_t start = out.size();
      const std::size_t room = reserve(out);
      z->zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
      z->zs.avail_in = chunk(data.size() - pos);
      z->zs.next_out = reinterpret_cast<Bytef*>(out.data() + start);
      z->zs.avail_out = static_cast<uInt>(room);
      const uInt avail_in = z->zs.avail_in;
      const int rc = inflate(&z->zs, Z_NO_FLUSH);
      pos += avail_in - z->zs.avail_in;
      const std::size_t got = room - z->zs.avail_out;
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) out.resize(start);
      if (rc == Z_NEED_DICT) {
        throw DecompressionError(std::string("Invalid ") + name + " data: needs a preset dictionary");
      }
      if (rc == Z_DATA_ERROR) {
        throw DecompressionError(std::string("Invalid ") + name + " data: " + (z->zs.msg ? z->zs.msg : "damaged"));
      }
      if (rc == Z_MEM_ERROR) throw CompressionError(std::string(name) + " decompression failed: out of memory");
      if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
        throw DecompressionError(std::string("Invalid ") + name + " data: " + zError(rc));
      }
      take(out, start, got);
      if (rc == Z_STREAM_END) {
        ended = true;
        continue;
      }
      if (pos == data.size() && got < room) return;  // waits for more input
    }
  }
};

StreamDecompressor::StreamDecompressor(std::string_view compression, std::size_t max_output_size)
    : state_(std::make_unique<State>()) {
  const Method method = method_of(compression);
  if (method == Method::Zstd) throw CompressionError("zstd data is decompressed whole");
  State& state = *state_;
  state.method = method;
  state.limit = std::min(max_output_size, std::numeric_limits<std::size_t>::max() - 1);
  if (method == Method::Lz4) {
    state.name = "lz4";
    LZ4F_dctx* raw = nullptr;
    const std::size_t rc = LZ4F_createDecompressionContext(&raw, LZ4F_VERSION);
    if (LZ4F_isError(rc)) throw CompressionError(std::string("lz4 decompression failed: ") + LZ4F_getErrorName(rc));
    state.lz4.reset(raw);
    return;
  }
  const bool gzip = method == Method::Gzip;
  state.name = gzip ? "gzip" : "deflate";
  state.z = std::make_unique<ZStream>(true);
  if (inflateInit2(&state.z->zs, gzip ? kGzipWindow : kZlibWindow) != Z_OK) {
    throw CompressionError(std::string(state.name) + " decompression failed: out of memory");
  }
}

StreamDecompressor::~StreamDecompressor() = default;
StreamDecompressor::StreamDecompressor(StreamDecompressor&&) noexcept = default;
StreamDecompressor& StreamDecompressor::operator=(StreamDecompressor&&) noexcept = default;

void StreamDecompressor::update(std::string_view data, std::string& out) {
  State& state = *state_;
  if (data.empty()) return;
  state.any_input = true;
  if (state.method == Method::Lz4) {
    state.update_lz4(data, out);
  } else {
    state.update_zlib(data, out);
  }
}

void StreamDecompressor::finish() {
  const State& state = *state_;
  if (state.ended) return;
  if (state.method == Method::Lz4) throw DecompressionError("Truncated LZ4 frame");
  if (state.method == Method::Gzip && !state.any_input) return;  // no member at all
  throw DecompressionError(std::string("Truncated ") + state.name + " data");
}

std::string decompress_data(std::string_view data, std::string_view compression, std::size_t max_output_size) {
  const Method method = method_of(compression);
  const bool logged = logging::logger().is_enabled_for(logging::DEBUG);
  const Clock::time_point start = logged ? Clock::now() : Clock::time_point{};
  std::string out;
  switch (method) {
    case Method::Lz4: out = lz4_decompress(data, max_output_size); break;
    case Method::Deflate: out = inflate_data(data, false, max_output_size); break;
    case Method::Gzip: out = inflate_data(data, true, max_output_size); break;
    case Method::Zstd: out = zstd_decompress(data, max_output_size); break;
  }
  if (logged) log_ratio(compression, "decompression", data.size(), out.size(), start);
  return out;
}

}  // namespace kelm::utils
