#include "configs/msg.h"

#include "base/no_destructor.h"

namespace configs {
namespace {

// Never destroyed: request tasks may still look a code up while the process ends.
const std::map<int64_t, std::string>& Table() {
  static base::NoDestructor<const std::map<int64_t, std::string>> t(std::map<int64_t, std::string>{
      {0, "ok"},
      {1025, "PARAMETER INTERGER ERROR"},
      {1026, "JSON ERR"},
      {1045, "DATABASE ERROR"},
  });
  return *t;
}

}  // namespace

const std::map<int64_t, std::string>& mRsp = Table();

std::string Msg(int64_t code) {
  auto it = Table().find(code);
  return it == Table().end() ? "unknow" : it->second;
}

}  // namespace configs
