#include "pelmar/protocol/tcp/tcp_protocol.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/no_destructor.h"
#include "base/sprintf.h"
#include "pelmar/errors.h"
#include "pelmar/slots.h"

namespace pelmar::protocol::tcp {
namespace {

uint32_t BigEndian32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

void AppendBigEndian32(std::string& buf, uint32_t v) {
  buf.push_back(static_cast<char>(v >> 24));
  buf.push_back(static_cast<char>(v >> 16));
  buf.push_back(static_cast<char>(v >> 8));
  buf.push_back(static_cast<char>(v));
}

// A buffer of size4bp that goes back on every way out.
class Pooled4 {
 public:
  Pooled4() : b_(size4bp().Get()) {}
  ~Pooled4() { size4bp().Put(std::move(b_)); }
  Pooled4(const Pooled4&) = delete;
  Pooled4& operator=(const Pooled4&) = delete;
  std::span<char> span() { return {b_.data(), 4}; }
  const char* data() const { return b_.data(); }

 private:
  std::string b_;
};

// Reads the next 4 bytes of a frame into out: where they lie in the buffer of a buffered reader,
// else through a buffer of size4bp. Errors are ReadFull's.
base::Status read4(Reader& r, BufferedReader* buffered, char* out) {
  if (buffered != nullptr) {
    base::Result<std::string_view> got = buffered->Peek(4);
    if (!got) return base::Fail(got.error());
    std::memcpy(out, got->data(), 4);
    buffered->Discard(4);
    return {};
  }
  Pooled4 b;
  if (base::Status st = ReadFull(r, b.span()); !st) return st;
  std::memcpy(out, b.data(), 4);
  return {};
}

// Checks the header length of a frame's rest (header length, header, body) and decodes the
// header into msg.
base::Status decodeRest(std::string_view rest, Message& msg, Codec& codec) {
  uint32_t header_len = BigEndian32(rest.data());
  if (header_len > rest.size() - 4) return base::Fail("message length invalid");
  return codec.Decode(rest.substr(4, header_len), Record(*msg.Header));
}

// The storage of a frame's rest starts at this size and at most doubles ahead of the bytes that
// arrived, so a declared length costs memory only as the peer actually sends it.
constexpr size_t kFirstReadStep = 4 * 1024;

// Reads exactly n bytes into out, growing it as they arrive. Errors are ReadFull's, with
// ErrUnexpectedEOF once some bytes have come.
base::Status readRest(Reader& r, size_t n, std::string& out) {
  out.clear();
  while (out.size() < n) {
    const size_t at = out.size();
    const size_t want = std::min(std::max(kFirstReadStep, at), n - at);
    out.resize(at + want);
    if (base::Status st = ReadFull(r, std::span<char>(out.data() + at, want)); !st) {
      if (at > 0 && st.error().Is(base::ErrEOF())) return base::Fail(base::ErrUnexpectedEOF());
      return st;
    }
  }
  return {};
}

}  // namespace

util::bytepool::RatedBytePool& size4bp() {
  static base::NoDestructor<util::bytepool::RatedBytePool> pool(10240, 4);
  return *pool;
}

TCPProtocol::TCPProtocol(uint32_t max_frame_size)
    : max_frame_size_(std::max<uint32_t>(max_frame_size, kPrefixSize)) {}

base::Status TCPProtocol::EncodeMessage(const Message& msg, std::string& buf) {
  const std::shared_ptr<Codec>& codec = GetCodec();
  if (!codec)
    return base::Fail(
        base::Error::Wrap("failed to encode message", base::Error("codec undefined")));
  base::Result<std::string> header = codec->Encode(ConstRecord(*msg.Header));
  if (!header) return base::Fail(base::Error::Wrap("failed to encode message", header.error()));
  // The total length must fit its 32 bits; a larger frame would go out with a wrong length.
  uint64_t total = kPrefixSize + header->size() + msg.Data.size();
  if (total > std::numeric_limits<uint32_t>::max()) {
    return base::Fail(base::Error::Wrap(
        "failed to encode message",
        base::Error(base::Sprintf("frame of %d bytes exceeds 32-bit length", total))));
  }
  buf.reserve(buf.size() + total);
  buf.push_back(static_cast<char>(magic[0]));
  buf.push_back(static_cast<char>(magic[1]));
  buf.push_back(0);  // protocol type: RPC message
  buf.push_back(0);  // reserved
  AppendBigEndian32(buf, static_cast<uint32_t>(total));
  AppendBigEndian32(buf, static_cast<uint32_t>(header->size()));
  buf.append(*header);
  buf.append(msg.Data);
  return {};
}

base::Result<std::unique_ptr<Message>> TCPProtocol::DecodeMessage(Reader& r) {
  const std::shared_ptr<Codec>& codec = GetCodec();
  if (!codec) return base::Fail("codec undefined");
  auto* buffered = dynamic_cast<BufferedReader*>(&r);
  char p[4];
  if (base::Status st = read4(r, buffered, p); !st) {
    if (st.error().Is(base::ErrEOF())) return base::Fail(st.error());
    return base::Fail(base::Error::Wrap("failed to read tcp message prefix", st.error()));
  }
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  if (u[0] != magic[0] || u[1] != magic[1]) {
    return base::Fail(
        base::Sprintf("protocol invalid, %d, %v, %v", 4, unsigned{u[0]}, unsigned{u[1]}));
  }
  if (u[2] != 0) return base::Fail("protocol type invalid");
  if (base::Status st = read4(r, buffered, p); !st) return base::Fail(st.error());
  const uint32_t total = BigEndian32(p);
  if (total < kPrefixSize) return base::Fail("message length invalid");
  if (total > max_frame_size_) {
    return base::Fail(ErrFrameTooLarge().WithText(base::Sprintf(
        "message length %d exceeds the maximum frame size %d", total, max_frame_size_)));
  }
  std::unique_ptr<Message> msg = GetMessage();
  const size_t rest_len = total - 8;
  // Through a buffer holding the whole rest, the header is decoded where it lies and the body
  // copied once into the message; else the rest is read into the body storage, the header
  // decoded from it and the body moved to the front.
  if (buffered != nullptr && rest_len <= buffered->Size()) {
    base::Result<std::string_view> rest = buffered->Peek(rest_len);
    if (!rest) {
      PutMessage(std::move(msg));
      return base::Fail(rest.error());
    }
    base::Status st = decodeRest(*rest, *msg, *codec);
    buffered->Discard(rest_len);
    if (!st) {
      PutMessage(std::move(msg));
      return base::Fail(st.error());
    }
    msg->Data.assign(rest->substr(4 + BigEndian32(rest->data())));
    return msg;
  }
  if (base::Status st = readRest(r, rest_len, msg->Data); !st) {
    PutMessage(std::move(msg));
    return base::Fail(st.error());
  }
  std::string& rest = msg->Data;
  if (base::Status st = decodeRest(rest, *msg, *codec); !st) {
    PutMessage(std::move(msg));
    return base::Fail(st.error());
  }
  rest.erase(0, 4 + size_t{BigEndian32(rest.data())});
  return msg;
}

bool TCPProtocol::HoldsFrame(std::string_view bytes) const {
  return bytes.size() >= 8 && BigEndian32(bytes.data() + 4) <= bytes.size();
}

void Init(uint32_t max_frame_size) {
  size4bp();
  RegisterProtocol(std::make_shared<TCPProtocol>(max_frame_size));
}

}  // namespace pelmar::protocol::tcp
