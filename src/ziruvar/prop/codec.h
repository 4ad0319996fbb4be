// Writing prop messages as frames (splitting large ones into parts) and reading them back
// (reassembling split messages), on top of the body packing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ziruvar/prop/message.h"
#include "ziruvar/protocol/uuid.h"

namespace ziruvar::prop {

// Bodies up to this size, header part included, leave in one frame.
inline constexpr size_t kMaxSingleFrame = 8192;
// Packed bytes per part of a split message.
inline constexpr size_t kSubpackPartSize = 6000;

// Where Decode reads frames from: the connection, or bytes in memory.
class StreamReader {
 public:
  virtual ~StreamReader() = default;
  // Reads exactly n bytes into dst. Fails with base::ErrEOF() when the stream ends before the
  // first byte, base::ErrUnexpectedEOF() when it ends within the n bytes, or the source's own
  // error (a read time-out, a closed connection).
  virtual base::Status ReadFull(char* dst, size_t n) = 0;
  // Called by Decode before it reads the header of each frame, so that a source can tell a
  // pause between frames (also between the parts of a split message) from one inside a frame.
  virtual void FrameStart() {}
};

// A StreamReader over bytes in memory; the bytes must outlive it.
class StringStreamReader : public StreamReader {
 public:
  explicit StringStreamReader(std::string_view data) : data_(data) {}
  base::Status ReadFull(char* dst, size_t n) override;
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Reassembly state of split messages: the parts of one message at a time. A part with index 0
// starts a message (abandoning an unfinished one); further parts must carry its GUID and are
// appended in arrival order. Used by one receiving task.
class subMsgBuffer {
 public:
  // Messages announcing more than max_message_size body bytes are rejected.
  explicit subMsgBuffer(uint32_t max_message_size = kDefaultMaxMessageSize);
  ~subMsgBuffer();
  subMsgBuffer(const subMsgBuffer&) = delete;
  subMsgBuffer& operator=(const subMsgBuffer&) = delete;

  uint32_t MaxMessageSize() const { return max_message_size_; }
  void SetMaxMessageSize(uint32_t n) { max_message_size_ = n; }

  // A message is being collected: its first part came and its last has not.
  bool Collecting() const { return collecting_; }
  const protocol::UUID& GUID() const { return guid_; }
  // Bytes collected so far, and the packed size being collected (0 before the first message).
  size_t Collected() const { return static_cast<size_t>(offset_); }
  uint32_t Target() const { return length_; }

 private:
  friend base::Result<std::optional<Message>> Decode(StreamReader& r, subMsgBuffer& state);

  protocol::UUID guid_;
  std::string buffer_;  // from bpWrite, at least length_ bytes
  int64_t offset_ = 0;
  uint32_t length_ = 0;
  bool collecting_ = false;
  uint32_t max_message_size_;
};

// The process-wide reassembly state.
subMsgBuffer& subBuf();

// Appends the frame or frames of msg to buf. The body is packed in place (unless it is already
// packed), and msg's header is left as the last frame was written. Messages whose unpacked body
// plus header part exceeds kMaxSingleFrame are split into parts of kSubpackPartSize packed bytes,
// each followed by a trailer carrying one GUID for the whole message.
void Encode(Message& msg, std::string& buf);

// Reads frames from r until one whole message is read and returns it unpacked. A part announcing
// a zero size gives no message and no error (the caller reads on). Parts of a split message are
// collected in state; a frame of another message that arrives between them is returned as it
// comes and the collection goes on with the next call.
base::Result<std::optional<Message>> Decode(StreamReader& r, subMsgBuffer& state);
inline base::Result<std::optional<Message>> Decode(StreamReader& r) { return Decode(r, subBuf()); }

}  // namespace ziruvar::prop
