/*
 * Computes BLAKE3 digests over input that arrives in pieces. update() gathers bytes into the
 * current chunk and, once more input follows a full chunk, hands its chaining value to
 * push_chunk_cv(), which keeps completed subtrees on cv_stack_. finalize() joins the unfinished
 * chunk with that stack in local copies, so the hasher itself does not change. All hashing goes
 * through compress(), whose flags tell chunk, parent and root nodes apart.
 */
#include "common/utils/blake3.hpp"

#include <algorithm>
#include <cstring>

namespace kelm::utils {
namespace {

// The starting chaining value of each chunk and the fixed one of each parent node; its first four
// words also fill state words 8 to 11 in compress().
constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Separate bits that are combined with "or": an input of at most 64 bytes is a single block that
// is start, end and root at once, 1 + 2 + 8 = 11.
enum Flag : std::uint8_t { kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8 };

constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// The message word order of each of the seven rounds: the permutation applied round after round,
// worked out once at compile time so that rounds index the block instead of shuffling it.
constexpr auto kSchedule = [] {
  std::array<std::array<std::uint8_t, 16>, 7> schedule{};
  for (std::uint8_t i = 0; i < 16; ++i) schedule[0][i] = i;
  // Round 1 equals kPermutation itself; from then on it is applied to the previous row, so
  // schedule[2][0] = schedule[1][2] = 3.
  for (std::size_t r = 1; r < 7; ++r) {
    for (std::size_t i = 0; i < 16; ++i) schedule[r][i] = schedule[r - 1][kPermutation[i]];
  }
  return schedule;
}();

// n must lie between 1 and 31, since a shift by 32 is undefined; g() uses 16, 12, 8 and 7.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Assembled byte by byte, so the result depends neither on the machine's byte order nor on the
// alignment of p.
inline std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void store_le32(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

// Mixes two message words into four state words in place. Each statement uses results of the ones
// before it, so their order is part of the hash.
inline void g(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d, std::uint32_t mx,
              std::uint32_t my) {
  a = a + b + mx;
  d = rotr(d ^ a, 16);
  c = c + d;
  b = rotr(b ^ c, 12);
  a = a + b + my;
  d = rotr(d ^ a, 8);
  c = c + d;
  b = rotr(b ^ c, 7);
}

// The compression function; writes the full 16-word state (the first 8 words are the new
// chaining value, all 16 are root output).
void compress(const std::array<std::uint32_t, 8>& cv, const std::uint8_t* block, std::uint32_t block_len,
              std::uint64_t counter, std::uint32_t flags, std::uint32_t out[16]) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  std::uint32_t s[16] = {cv[0],  cv[1],  cv[2],  cv[3],  cv[4],  cv[5],
                         cv[6],  cv[7],  kIv[0], kIv[1], kIv[2], kIv[3],
                         static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
                         block_len, flags};
  for (const auto& r : kSchedule) {
    // Seen as a 4 by 4 grid, the state is mixed by columns in the first four calls and by
    // diagonals in the next four.
    g(s[0], s[4], s[8], s[12], m[r[0]], m[r[1]]);
    g(s[1], s[5], s[9], s[13], m[r[2]], m[r[3]]);
    g(s[2], s[6], s[10], s[14], m[r[4]], m[r[5]]);
    g(s[3], s[7], s[11], s[15], m[r[6]], m[r[7]]);
    g(s[0], s[5], s[10], s[15], m[r[8]], m[r[9]]);
    g(s[1], s[6], s[11], s[12], m[r[10]], m[r[11]]);
    g(s[2], s[7], s[8], s[13], m[r[12]], m[r[13]]);
    g(s[3], s[4], s[9], s[14], m[r[14]], m[r[15]]);
  }
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

std::array<std::uint32_t, 8> chaining_value(const std::array<std::uint32_t, 8>& cv, const std::uint8_t* block,
                                            std::uint32_t block_len, std::uint64_t counter, std::uint32_t flags) {
  std::uint32_t out[16];
  compress(cv, block, block_len, counter, flags, out);
  std::array<std::uint32_t, 8> result;
  std::copy(out, out + 8, result.begin());
  return result;
}

// The inputs of a compression not yet done: the last block of the tree, compressed with the
// root flag as often as output is read.
struct Output {
  std::array<std::uint32_t, 8> cv;
  std::array<std::uint8_t, 64> block;
  std::uint32_t block_len;
  std::uint64_t counter;
  std::uint32_t flags;

  // Leaves out the root flag, so it fits inner nodes only; finalize() compresses the root itself.
  std::array<std::uint32_t, 8> chaining() const { return chaining_value(cv, block.data(), block_len, counter, flags); }
};

// The left value must belong to the earlier input, because swapping the halves of the block
// changes the digest.
Output parent_output(const std::array<std::uint32_t, 8>& left, const std::array<std::uint32_t, 8>& right) {
  Output o{kIv, {}, 64, 0, kParent};
  for (int i = 0; i < 8; ++i) {
    store_le32(o.block.data() + 4 * i, left[i]);
    store_le32(o.block.data() + 32 + 4 * i, right[i]);
  }
  return o;
}

}  // namespace

Blake3::Blake3() { chunk_.cv = kIv; }

// total_chunks includes the chunk being pushed and must be at least 1, as zero has no set bit to
// end the loop. With 4 chunks (binary 100) two merges follow: chunk 4 with chunk 3, then that pair
// with the pair 1 and 2, leaving one entry. The stack thus holds one entry per set bit of the
// count.
void Blake3::push_chunk_cv(Words cv, std::uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count completes one subtree: merge it with its left
  // neighbour. The newest chunk is never merged here, since it might still be the root.
  while ((total_chunks & 1) == 0) {
    cv = parent_output(cv_stack_.back(), cv).chaining();
    cv_stack_.pop_back();
    total_chunks >>= 1;
  }
  cv_stack_.push_back(cv);
}

void Blake3::update(std::string_view input) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

void Blake3::update(std::span<const std::uint8_t> input) {
  while (!input.empty()) {
    // A full chunk is closed only when more input is there, because the last chunk may need the
    // root flag or be the right end of the tree. After exactly 2048 bytes one chunk is on the
    // stack and the other is still in chunk_.
    if (chunk_.length() == kChunkLen) {
      const std::uint32_t flags = kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
      const Words cv = chaining_value(chunk_.cv, chunk_.block.data(), chunk_.block_len, chunk_.chunk_counter, flags);
      const std::uint64_t total_chunks = chunk_.chunk_counter + 1;
      push_chunk_cv(cv, total_chunks);
      chunk_ = ChunkState{};
      chunk_.cv = kIv;
      chunk_.chunk_counter = total_chunks;
    }
    std::size_t take = std::min(kChunkLen - chunk_.length(), input.size());
    auto part = input.first(take);
    input = input.subspan(take);
    // Within a chunk a full block is compressed only once more input follows it, because the
    // chunk's last block carries the end flag.
    while (!part.empty()) {
      if (chunk_.block_len == kBlockLen) {
        const std::uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
        chunk_.cv = chaining_value(chunk_.cv, chunk_.block.data(), kBlockLen, chunk_.chunk_counter, flags);
        ++chunk_.blocks_compressed;
        chunk_.block_len = 0;
      }
      // Whole blocks are compressed straight from the input without a copy. The test is ">" so
      // that an exact last block stays buffered: 200 bytes into an empty chunk give three
      // compressions and 8 buffered bytes, 128 bytes give one and 64.
      if (chunk_.block_len == 0 && part.size() > kBlockLen) {
        const std::uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
        chunk_.cv = chaining_value(chunk_.cv, part.data(), kBlockLen, chunk_.chunk_counter, flags);
        ++chunk_.blocks_compressed;
        part = part.subspan(kBlockLen);
        continue;
      }
      const std::size_t n = std::min(kBlockLen - chunk_.block_len, part.size());
      std::memcpy(chunk_.block.data() + chunk_.block_len, part.data(), n);
      chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + n);
      part = part.subspan(n);
    }
  }
}

void Blake3::finalize(std::span<std::uint8_t> out) const {
  Output o{chunk_.cv, {}, chunk_.block_len, chunk_.chunk_counter,
           static_cast<std::uint32_t>(kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0))};
  // The buffer can still hold bytes of an earlier block beyond block_len. Copying just the valid
  // part into the zeroed block keeps the padding zero, as the hash requires.
  std::memcpy(o.block.data(), chunk_.block.data(), chunk_.block_len);
  // Goes from the newest, smallest subtree to the oldest, always with the running node on the
  // right. With 4 chunks, chunk 4 joins chunk 3 and the result joins the pair 1 and 2. An empty
  // stack leaves the chunk itself as root.
  for (auto it = cv_stack_.rbegin(); it != cv_stack_.rend(); ++it) o = parent_output(*it, o.chaining());

  std::uint64_t output_block = 0;
  while (!out.empty()) {
    std::uint32_t words[16];
    // The counter now numbers the output blocks, so 131 bytes take three compressions of the same
    // root: 64, 64 and 3 bytes.
    compress(o.cv, o.block.data(), o.block_len, output_block++, o.flags | kRoot, words);
    std::uint8_t bytes[64];
    for (int i = 0; i < 16; ++i) store_le32(bytes + 4 * i, words[i]);
    const std::size_t n = std::min<std::size_t>(64, out.size());
    std::memcpy(out.data(), bytes, n);
    out = out.subspan(n);
  }
}

std::array<std::uint8_t, Blake3::kOutLen> Blake3::digest() const {
  std::array<std::uint8_t, kOutLen> out;
  finalize(out);
  return out;
}

// The length counts bytes, so the text has twice as many characters.
std::string Blake3::hexdigest(std::size_t length) const {
  std::vector<std::uint8_t> out(length);
  finalize(out);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (std::uint8_t b : out) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0f]);
  }
  return hex;
}

std::string blake3_hex(std::string_view data) {
  Blake3 hasher;
  hasher.update(data);
  return hasher.hexdigest();
}

}  // namespace kelm::utils
