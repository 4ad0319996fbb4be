// The RPC message (a header and an encoded body), its type and status values, and the
// process-wide message pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pelmar/header.h"

namespace pelmar {

// Header types.
inline constexpr uint32_t MessageTypeUnknown = 0;
inline constexpr uint32_t MessageTypeReserved1 = 1;
inline constexpr uint32_t MessageTypeReserved2 = 2;
inline constexpr uint32_t MessageTypeReserved3 = 3;
inline constexpr uint32_t MessageTypeReserved4 = 4;
inline constexpr uint32_t MessageTypeReserved5 = 5;
inline constexpr uint32_t MessageTypeReserved6 = 6;
inline constexpr uint32_t MessageTypeReserved7 = 7;
inline constexpr uint32_t MessageTypeReserved8 = 8;
inline constexpr uint32_t MessageTypeHeartbeat = 9;
inline constexpr uint32_t MessageTypeFilterError = 10;
inline constexpr uint32_t MessageTypeRequest = 11;
inline constexpr uint32_t MessageTypeResponse = 12;

// Header statuses of a reply.
inline constexpr uint32_t StatusOK = 0;
inline constexpr uint32_t StatusError = 1;

// One frame's content. Every header operation is also callable on the message and acts on its
// header. A message belongs to one task at a time.
struct Message {
  std::unique_ptr<::pelmar::Header> Header;
  // The encoded body; empty for heartbeats and error replies.
  std::string Data;

  // Resets the header and empties Data, keeping its storage.
  void Reset();

  const std::string& GetService() const { return Header->GetService(); }
  const std::string& GetMethod() const { return Header->GetMethod(); }
  const std::string& GetError() const { return Header->GetError(); }
  const MetaDataPtr& GetMetaData() const { return Header->GetMetaData(); }
  std::string GetMeta(std::string_view key) const { return Header->GetMeta(key); }
  bool MetaIsExist(std::string_view key) const { return Header->MetaIsExist(key); }
  uint64_t GetSeq() const { return Header->GetSeq(); }
  uint32_t GetType() const { return Header->GetType(); }
  uint32_t GetStatus() const { return Header->GetStatus(); }
  void SetService(std::string v) { Header->SetService(std::move(v)); }
  void SetMethod(std::string v) { Header->SetMethod(std::move(v)); }
  void SetError(std::string v) { Header->SetError(std::move(v)); }
  void SetMetaData(MetaDataPtr m) { Header->SetMetaData(std::move(m)); }
  void SetMeta(std::string key, std::string value) {
    Header->SetMeta(std::move(key), std::move(value));
  }
  void SetSeq(uint64_t v) { Header->SetSeq(v); }
  void SetType(uint32_t v) { Header->SetType(v); }
  void SetStatus(uint32_t v) { Header->SetStatus(v); }
};

// A message from the pool; a new one comes from the registered codec's NewMessage (an empty
// header and no body). Without a registered codec this is a start-up fault and raises
// base::Panic.
std::unique_ptr<Message> GetMessage();
// Resets m and gives it back to the pool. Null is ignored.
void PutMessage(std::unique_ptr<Message> m);
// A message from the pool carrying a clone of src's header (the metadata map shared with src)
// and an empty body.
std::unique_ptr<Message> CloneMessage(const Message& src);

}  // namespace pelmar
