// The header of an RPC message: service, method, error, metadata, sequence number, type and
// status, behind the interface the server and the client use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pelmar/record.h"

namespace pelmar {

// A message's metadata: text to text. It is shared by reference between call contexts and
// headers (SetMetaData, Clone, the context helpers), never copied by the framework, so one task
// at a time may write it.
using MetaData = std::map<std::string, std::string, std::less<>>;
using MetaDataPtr = std::shared_ptr<MetaData>;

// A header encodes itself (Marshaler); Reset sets every field to its zero value and forgets the
// metadata map without emptying it.
class Header : public Marshaler {
 public:
  // A new header with every field copied; the metadata map and the retained bytes of
  // unrecognised fields are shared with this one.
  virtual std::unique_ptr<Header> Clone() const = 0;
  virtual const std::string& GetError() const = 0;
  // The value of key; "" when it is absent or there is no map.
  virtual std::string GetMeta(std::string_view key) const = 0;
  // The map itself (nullptr until one is set).
  virtual const MetaDataPtr& GetMetaData() const = 0;
  virtual const std::string& GetMethod() const = 0;
  virtual uint64_t GetSeq() const = 0;
  virtual const std::string& GetService() const = 0;
  virtual uint32_t GetStatus() const = 0;
  virtual uint32_t GetType() const = 0;
  // True when key is present, also with an empty value; false without a map.
  virtual bool MetaIsExist(std::string_view key) const = 0;
  virtual void SetError(std::string v) = 0;
  // Sets one entry in the map in use, creating an empty map first when there is none.
  virtual void SetMeta(std::string key, std::string value) = 0;
  // Stores m itself: later SetMeta calls change the caller's map and the caller's changes show.
  virtual void SetMetaData(MetaDataPtr m) = 0;
  virtual void SetMethod(std::string v) = 0;
  virtual void SetSeq(uint64_t v) = 0;
  virtual void SetService(std::string v) = 0;
  virtual void SetStatus(uint32_t v) = 0;
  virtual void SetType(uint32_t v) = 0;
};

}  // namespace pelmar
