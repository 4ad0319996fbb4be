// The response codes the service answers with, and their texts.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace configs {

// Code to text: 0 "ok", 1025 "PARAMETER INTERGER ERROR", 1026 "JSON ERR", 1045 "DATABASE ERROR".
// Filled before main runs and only read afterwards.
extern const std::map<int64_t, std::string>& mRsp;

// The text of a code, "unknow" for a code not in mRsp.
std::string Msg(int64_t code);

}  // namespace configs
