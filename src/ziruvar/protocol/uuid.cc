#include "ziruvar/protocol/uuid.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstring>

namespace ziruvar::protocol {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes bytes from up to but not including to, high half first: 0x4F becomes "4f".
void AppendHex(std::string& out, const std::array<uint8_t, 16>& b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    out.push_back(kHexDigits[b[i] >> 4]);
    out.push_back(kHexDigits[b[i] & 0x0F]);
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Random bytes for generated UUIDs, drawn from the cryptographic source a block at a time and
// handed out 16 at a time by each thread from its own block. A draw from the source costs about
// the same for one block as for 16 bytes (the generator sets up its cipher and takes its locks at
// every call, several microseconds), and a prop request and a confirmation each make a UUID, so
// the block spreads that cost over kBlockUUIDs of them. The bytes stay the source's: no byte is
// handed out twice, and a process made by fork drops the block it inherited, so parent and child
// never hand out the same bytes.
constexpr size_t kBlockUUIDs = 32;

std::atomic<uint64_t> forkCount{0};

struct RandomBlock {
  std::array<uint8_t, 16 * kBlockUUIDs> bytes;
  size_t next = 16 * kBlockUUIDs;  // all used
  uint64_t forks = 0;              // the count of forks when the block was drawn
};

void CountFork() { forkCount.fetch_add(1, std::memory_order_relaxed); }

// 16 bytes from this thread's block into out, drawing a new block when it is used up; the
// source's error text when a draw fails (out is left as it was).
base::Status Take16(std::array<uint8_t, 16>& out) {
  static const bool forkWatched = pthread_atfork(nullptr, nullptr, CountFork) == 0;
  thread_local RandomBlock block;
  const uint64_t forksNow = forkCount.load(std::memory_order_relaxed);
  if (!forkWatched || block.forks != forksNow) block.next = block.bytes.size();
  if (block.next == block.bytes.size()) {
    if (RAND_bytes(block.bytes.data(), static_cast<int>(block.bytes.size())) != 1) {
      char reason[256];
      ERR_error_string_n(ERR_get_error(), reason, sizeof(reason));
      return base::Fail(std::string("failed to read random bytes: ") + reason);
    }
    block.next = 0;
    block.forks = forksNow;
  }
  std::memcpy(out.data(), block.bytes.data() + block.next, out.size());
  block.next += out.size();
  return {};
}

}  // namespace

std::string UUID::String() const {
  std::string out;
  out.reserve(36);
  // Exclusive end of each byte group; the groups give 8, 4, 4, 4 and 12 digits, which with four
  // hyphens make the 36 reserved characters.
  static constexpr size_t kGroupEnds[] = {4, 6, 8, 10, 16};
  size_t from = 0;
  for (size_t end : kGroupEnds) {
    if (from != 0) out.push_back('-');
    AppendHex(out, b_, from, end);
    from = end;
  }
  return out;
}

std::string UUID::Str() const {
  std::string out;
  out.reserve(32);
  AppendHex(out, b_, 0, 16);
  return out;
}

// Tests from the highest bit down, so the first set bit decides; a successful GenerateUUID gives
// 0x40.
uint8_t UUID::Variant() const {
  if (b_[8] & 0x80) return 0x80;
  if (b_[8] & 0x40) return 0x40;
  if (b_[8] & 0x20) return 0x20;
  return 0;
}

std::pair<UUID, base::Status> GenerateUUID() {
  UUID u;
  std::array<uint8_t, 16>& b = u.MutableBytes();
  if (base::Status st = Take16(b); !st) return {u, std::move(st)};
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] | 0x40) & 0x7F);
  return {u, {}};
}

UUID GetUUID() { return GenerateUUID().first; }

// Reads back the Str form. The String form stops at its first hyphen after 4 bytes and so gives
// the zero UUID.
UUID StringToUUID(std::string_view text) {
  std::array<uint8_t, 16> b{};
  size_t decoded = 0;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    // Tested only once a further full pair has been read, so 33 digits still give a UUID while 34
    // give zero.
    if (decoded == b.size()) return UUID();  // more than 16 bytes
    b[decoded++] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return decoded == b.size() ? UUID(b) : UUID();
}

UUID BytesToUUID(std::string_view bytes) {
  std::array<uint8_t, 16> b{};
  if (bytes.size() != b.size()) return UUID();
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(bytes[i]);
  return UUID(b);
}

}  // namespace ziruvar::protocol
