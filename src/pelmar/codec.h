// The two plug-ins that turn messages into bytes: the codec (headers and bodies) and the frame
// protocol (whole frames on a byte stream).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pelmar/message.h"
#include "pelmar/record.h"
#include "pelmar/stream.h"

namespace pelmar {

// Encodes and decodes records; makes the messages of the message pool. Called from many tasks.
class Codec {
 public:
  virtual ~Codec() = default;
  // Resets v, then fills it from data.
  virtual base::Status Decode(std::string_view data, Record v) = 0;
  virtual base::Result<std::string> Encode(ConstRecord v) = 0;
  // A message with a new, empty header and no body.
  virtual std::unique_ptr<Message> NewMessage() = 0;
};

// Writes and reads whole frames. Called from many tasks.
class Protocol {
 public:
  virtual ~Protocol() = default;
  // Reads exactly one frame; the message comes from the message pool.
  virtual base::Result<std::unique_ptr<Message>> DecodeMessage(Reader& r) = 0;
  // Appends one frame for msg to buf (never resets buf); the caller writes buf in one write.
  virtual base::Status EncodeMessage(const Message& msg, std::string& buf) = 0;
  // Whether bytes begin with a whole frame, so that DecodeMessage over them needs no further
  // read; false when the protocol cannot tell.
  virtual bool HoldsFrame(std::string_view) const { return false; }
};

}  // namespace pelmar
