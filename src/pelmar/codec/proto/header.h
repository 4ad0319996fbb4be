// PBHeader: the message header record ("proto.PBHeader" of the schema file "header.proto") with
// a hand-written proto3 encoder and decoder, so its bytes and decoder errors are fixed here and
// not by a runtime version.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pelmar/header.h"

namespace google::protobuf {
class Descriptor;
}  // namespace google::protobuf

namespace pelmar::codec::proto {

// Fields: 1 Service, 2 Method, 3 Error (strings), 4 MetaData (map<string, string>), 5 Seq
// (uint64), 6 Type, 7 Status (uint32). Fields of other numbers are kept as raw bytes and written
// back behind the known ones. Not synchronised: one task uses a header at a time.
class PBHeader final : public Header {
 public:
  PBHeader() = default;

  std::unique_ptr<Header> Clone() const override;
  const std::string& GetError() const override { return error_; }
  std::string GetMeta(std::string_view key) const override;
  const MetaDataPtr& GetMetaData() const override { return meta_data_; }
  const std::string& GetMethod() const override { return method_; }
  uint64_t GetSeq() const override { return seq_; }
  const std::string& GetService() const override { return service_; }
  uint32_t GetStatus() const override { return status_; }
  uint32_t GetType() const override { return type_; }
  bool MetaIsExist(std::string_view key) const override;
  void Reset() override;
  void SetError(std::string v) override { error_ = std::move(v); }
  void SetMeta(std::string key, std::string value) override;
  void SetMetaData(MetaDataPtr m) override { meta_data_ = std::move(m); }
  void SetMethod(std::string v) override { method_ = std::move(v); }
  void SetSeq(uint64_t v) override { seq_ = v; }
  void SetService(std::string v) override { service_ = std::move(v); }
  void SetStatus(uint32_t v) override { status_ = v; }
  void SetType(uint32_t v) override { type_ = v; }

  // Encoding: fields in ascending number, zero values left out (empty text, 0, no or an empty
  // map), each map entry with both key and value, then the retained unknown bytes.
  size_t Size() const;
  // Exactly Size() bytes.
  base::Result<std::string> Marshal() const override;
  // Encodes into the first Size() bytes of buf; gives the length.
  base::Result<size_t> MarshalTo(std::span<char> buf) const;
  // Encodes so that the encoding ends at the end of buf; gives the length.
  base::Result<size_t> MarshalToSizedBuffer(std::span<char> buf) const;
  // Decodes data into the header as it is: scalars take the last value, map entries are added,
  // unknown fields retained.
  base::Status Unmarshal(std::string_view data) override;

  // The raw bytes of the unrecognised fields decoded so far.
  std::string_view Unrecognized() const;
  // The runtime's compact text form.
  std::string String() const;
  // The header's descriptor in "header.proto" (message index 0).
  static const google::protobuf::Descriptor* descriptor();

 private:
  void WriteTo(char* p) const;

  std::string service_;
  std::string method_;
  std::string error_;
  MetaDataPtr meta_data_;
  uint64_t seq_ = 0;
  uint32_t type_ = 0;
  uint32_t status_ = 0;
  // Shared with clones; replaced, never changed in place.
  std::shared_ptr<const std::string> unrecognized_;
};

// The three fixed errors of the header decoder.
const base::Error& ErrIntOverflowHeader();           // "proto: integer overflow"
const base::Error& ErrInvalidLengthHeader();         // "proto: negative length found ..."
const base::Error& ErrUnexpectedEndOfGroupHeader();  // "proto: unexpected end of group"

}  // namespace pelmar::codec::proto
