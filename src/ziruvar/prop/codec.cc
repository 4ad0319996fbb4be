/*
 * Turns messages into frames and frames back into messages. A message that fits one frame is
 * written as header, optional route and body; a larger one is cut into parts, each repeating the
 * header and route and ending in a trailer with the shared GUID, the total sizes and the part's
 * index. Decoding takes one frame at a time and joins parts in arrival order in a subMsgBuffer
 * that outlives the call, so a stream must be decoded with the same state from call to call.
 */
#include "ziruvar/prop/codec.h"

#include <algorithm>
#include <cstring>

#include "base/no_destructor.h"
#include "base/sprintf.h"
#include "ziruvar/prop/pack.h"
#include "ziruvar/prop/pools.h"

namespace ziruvar::prop {
namespace {

// A GUID as a bracketed, blank-separated list of its byte values in decimal.
std::string GUIDText(const protocol::UUID& u) {
  std::string out = "[";
  for (size_t i = 0; i < u.Bytes().size(); ++i) {
    if (i != 0) out.push_back(' ');
    out += std::to_string(u.Bytes()[i]);
  }
  out.push_back(']');
  return out;
}

// Reads exactly width bytes through a buffer of the fixed-width pool.
template <class T>
base::Result<T> ReadFixed(StreamReader& r, RatedBytePool& pool, std::string_view what) {
  // The length of the pool's buffer is the number of bytes read.
  std::string b = pool.Get();
  base::Status st = r.ReadFull(b.data(), b.size());
  if (!st) {
    pool.Put(std::move(b));
    return base::Fail(base::Error::Wrap(what, st.error()));
  }
  // Parsed before Put, which gives the buffer away.
  T v = T::FromBytes(b);
  pool.Put(std::move(b));
  return v;
}

base::Error LengthError() { return base::Error("message length error"); }

}  // namespace

// Tells a clean end from a cut one. With 3 bytes left, a request for 8 copies the 3 and gives
// ErrUnexpectedEOF; with none left it gives ErrEOF. A request for 0 succeeds even at the end, so
// an empty body can be read there.
base::Status StringStreamReader::ReadFull(char* dst, size_t n) {
  if (n == 0) return {};
  size_t left = data_.size() - pos_;
  if (left == 0) return base::Fail(base::ErrEOF());
  size_t take = std::min(n, left);
  std::memcpy(dst, data_.data() + pos_, take);
  pos_ += take;
  if (take < n) return base::Fail(base::ErrUnexpectedEOF());
  return {};
}

subMsgBuffer::subMsgBuffer(uint32_t max_message_size) : max_message_size_(max_message_size) {}

subMsgBuffer::~subMsgBuffer() {
  // A length other than 0 means that buffer_ came from the pool and has to go back.
  if (length_ != 0) bpWrite().Put(std::move(buffer_));
}

subMsgBuffer& subBuf() {
  static base::NoDestructor<subMsgBuffer> state;
  return *state;
}

void Encode(Message& msg, std::string& buf) {
  MsgHeader& h = msg.GetHeader();
  const std::optional<MsgBaseRoute>& route = msg.GetRoute();
  h.Len = kMsgHeaderSize;
  // The header describes what is written, also for a received message sent on: the header part
  // is the one written (another Offset would misplace the body for the receiver), and only the
  // split path below marks a frame as a part of a split message.
  h.Offset = kMsgHeaderSize;
  h.Flag &= static_cast<uint8_t>(~kFlagSubpack);
  if (route) {
    h.Offset = kRoutedOffset;
    h.Flag |= kFlagRouteSent;
    h.Len = kRoutedOffset;
  }
  // Taken before PackBody, which receives the header and could change it.
  const uint16_t head_len = h.Len;
  std::string& body = msg.MutableBody();
  const size_t u = body.size();
  PackBody(body, &h);
  const size_t n = body.size();

  // The size before packing decides, not the packed size: a body that would pack into one frame is
  // still split when its original size does not fit.
  if (u + h.Offset <= kMaxSingleFrame) {
    // Len from what is written, also for a body that was packed already.
    h.Len = static_cast<uint16_t>(head_len + n);
    buf.reserve(buf.size() + head_len + n);
    h.AppendTo(buf);
    if (route) route->AppendTo(buf);
    buf.append(body);
    return;
  }

  // Both sizes count the header part once, although every frame repeats it; Decode subtracts
  // Offset again to get the body's size.
  MsgSubpackHeader trailer{.GUID = protocol::GetUUID(),
                           .MessageSize = static_cast<uint32_t>(n + h.Offset),
                           .RealSize = static_cast<uint32_t>(u + h.Offset),
                           .Index = 0};
  h.Flag |= kFlagSubpack;
  // Rounded up, so a body of two full parts and one byte more makes three parts.
  const size_t parts = (n + kSubpackPartSize - 1) / kSubpackPartSize;
  buf.reserve(buf.size() + n + parts * (head_len + kMsgSubpackHeaderSize));
  for (size_t at = 0; at < n; at += kSubpackPartSize) {
    const size_t len = std::min(kSubpackPartSize, n - at);
    // Covers this frame alone, trailer included; the size of the whole message is in the trailer.
    h.Len = static_cast<uint16_t>(h.Offset + len + kMsgSubpackHeaderSize);
    h.AppendTo(buf);
    if (route) route->AppendTo(buf);
    buf.append(body, at, len);
    trailer.AppendTo(buf);
    ++trailer.Index;
  }
}

base::Result<std::optional<Message>> Decode(StreamReader& r, subMsgBuffer& state) {
  // Each pass reads one frame. Only a part that leaves its message incomplete starts another pass;
  // a finished message, an empty trailer or an error returns.
  for (;;) {
    r.FrameStart();
    base::Result<MsgHeader> header =
        ReadFixed<MsgHeader>(r, bpMsgHeader(), "failed to reading message header");
    if (!header) return base::Fail(header.error());
    MsgHeader h = *header;
    if (h.Len == 0) return base::Fail(LengthError());

    std::optional<MsgBaseRoute> route;
    if ((h.Flag & kFlagHasRoute) || h.Offset > kMsgHeaderSize) {
      base::Result<MsgBaseRoute> read =
          ReadFixed<MsgBaseRoute>(r, bpMsgRouteHeader(), "failed to reading message route header");
      if (!read) return base::Fail(read.error());
      route = *read;
    }

    if (!(h.Flag & kFlagSubpack)) {
      // The route's bytes are already consumed, so the body length must leave them out even if the
      // sender set the route flag with the Offset of a bare header.
      if (route) h.Offset = kRoutedOffset;
      // A Len shorter than the header part would read a wrapped-around length.
      if (h.Len < h.Offset) return base::Fail(LengthError());
      std::string body(static_cast<uint16_t>(h.Len - h.Offset), '\0');
      if (base::Status st = r.ReadFull(body.data(), body.size()); !st) {
        return base::Fail(base::Error::Wrap("failed to reading body", st.error()));
      }
      if (base::Status st = unpackByHeader(&h, body, state.max_message_size_); !st) {
        return base::Fail(base::Error::Wrap("failed to unpack body", st.error()));
      }
      return Message(h, std::move(route), std::move(body));
    }

    if (h.Len < h.Offset + kMsgSubpackHeaderSize) return base::Fail(LengthError());
    const size_t part_len = static_cast<uint16_t>(h.Len - h.Offset - kMsgSubpackHeaderSize);
    std::string part = bpWrite().Get(static_cast<int64_t>(part_len));
    // Sets the exact length, whatever the pool returned, because ReadFull writes part_len bytes
    // into it.
    part.resize(part_len);
    if (base::Status st = r.ReadFull(part.data(), part_len); !st) {
      bpWrite().Put(std::move(part));
      return base::Fail(base::Error::Wrap("failed to reading subpack message", st.error()));
    }
    base::Result<MsgSubpackHeader> read_trailer =
        ReadFixed<MsgSubpackHeader>(r, bpMsgSubpack(), "failed to reading message subpack");
    if (!read_trailer) {
      bpWrite().Put(std::move(part));
      return base::Fail(read_trailer.error());
    }
    const MsgSubpackHeader& t = *read_trailer;

    if (t.MessageSize == 0 || t.RealSize == 0) {
      bpWrite().Put(std::move(part));
      // The frame has been read to its end, so the caller gets neither message nor error and the
      // stream stands at the next frame.
      return std::optional<Message>();
    }
    if (t.Index == 0) {
      // The first test protects the second: with MessageSize below Offset the unsigned difference
      // would wrap to a huge value.
      if (t.MessageSize < h.Offset || t.MessageSize - h.Offset > state.max_message_size_) {
        bpWrite().Put(std::move(part));
        return base::Fail(
            base::Sprintf("subpack message size error: %d with offset %d, maximum message size %d",
                          t.MessageSize, h.Offset, state.max_message_size_));
      }
      const uint32_t target = t.MessageSize - h.Offset;
      // A message of the same size as the last one reuses the buffer; any other size trades it for
      // a new one from the pool.
      if (target != state.length_) {
        if (state.length_ != 0) bpWrite().Put(std::move(state.buffer_));
        state.buffer_ = bpWrite().Get(target);
        state.length_ = target;
      }
      // Index 0 starts over, so an unfinished earlier message is dropped without an error.
      state.offset_ = 0;
      state.guid_ = t.GUID;
      state.collecting_ = true;
    } else if (!state.collecting_) {
      bpWrite().Put(std::move(part));
      return base::Fail(
          base::Sprintf("subpack %d arrived with no message being collected, "
                        "total length: %d",
                        t.Index, h.Len));
    } else if (t.GUID != state.guid_) {
      // Only this part is dropped. collecting_ stays set, so a later part with the kept GUID is
      // still joined.
      bpWrite().Put(std::move(part));
      return base::Fail(base::Sprintf("subpack guid error %v != %v, total length: %d",
                                      GUIDText(state.guid_), GUIDText(t.GUID), h.Len));
    }

    // offset_ does not pass length_, so the difference cannot wrap. At 8 of 10 bytes, a part of 3
    // exceeds the 2 left and is refused before the copy.
    if (part_len > state.length_ - static_cast<uint64_t>(state.offset_)) {
      // The parts carry more than the message announced: drop the whole message.
      state.collecting_ = false;
      bpWrite().Put(std::move(part));
      return base::Fail(base::Sprintf("subpack overflow: %d bytes at %d of a %d-byte message",
                                      part_len, state.offset_, state.length_));
    }
    std::memcpy(state.buffer_.data() + state.offset_, part.data(), part_len);
    bpWrite().Put(std::move(part));
    state.offset_ += static_cast<int64_t>(part_len);
    if (state.offset_ < static_cast<int64_t>(state.length_)) continue;

    state.collecting_ = false;
    // Copied out, so the pooled buffer stays with the state for the next split message.
    std::string body(state.buffer_.data(), state.length_);
    if (base::Status st = detail::UnpackBytes(&h, body, body.size(), state.max_message_size_);
        !st) {
      return base::Fail(base::Error::Wrap("failed to unpack body", st.error()));
    }
    h.Len = static_cast<uint16_t>(state.length_ + kMsgHeaderSize);
    return Message(h, std::move(route), std::move(body));
  }
}

}  // namespace ziruvar::prop
