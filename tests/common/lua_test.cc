/*
 * Checks the Lua table text that BuildLuaResponse makes from a LuaValue. Each case pairs an input
 * with the exact expected string, so brackets, quotes, commas and dropped entries all count. The
 * kinds of key and value decide whether an entry is written and in which form.
 */
#include "common/utils/lua.h"

#include <gtest/gtest.h>

namespace common::utils {
namespace {

using AnyMap = LuaValue::AnyMap;

// A plain int key is written in brackets, while entries with an int64_t or bool key vanish. Lists
// count from 0, so {5, 6} becomes {[0]=5,[1]=6}. Values in a TextMap are turned into their default
// text and quoted, whereas those in a TextTextMap stay unquoted. At the top level only an AnyMap
// yields entries; a TextMap or a number gives {}.
TEST(BuildLuaResponse, KindRules) {
  struct Case {
    const char* name;
    LuaValue in;
    const char* out;
  } cases[] = {
      {"goods list reply", AnyMap{{"status", 0}, {"msg", "done"}, {"data", LuaValue::TextMap{}}},
       R"({status=0,msg="done",data={}})"},
      {"a goods entry as its default text form",
       AnyMap{{"data",
               LuaValue::TextMap{
                   {"goods1", base::Value(base::Map{
                                  {base::Value("name"), base::Value("Gold \"x\"")},
                                  {base::Value("price"), base::Value(6)},
                                  {base::Value("prop"),
                                   base::Value(std::map<std::string, int64_t>{{"15", 1000}})},
                                  {base::Value("ratio"), base::Value(1e6)}})}}}},
       R"({data={goods1="map[name:Gold \"x\" price:6 prop:map[15:1000] ratio:1e+06]"}})"},
      {"texts escape only quotes", AnyMap{{"a", "x\"y\\"}, {"b", ""}, {"c", "l\nm"}},
       "{a=\"x\\\"y\\\",b=\"\",c=\"l\nm\"}"},
      {"false, floats, absent values and other kinds drop the entry",
       AnyMap{{"f", false}, {"d", 1.5}, {"n", LuaValue()}, {"o", LuaValue::Other{}}, {"t", true}},
       "{t=true}"},
      {"integer widths", AnyMap{{"a", int8_t{-8}}, {"b", int64_t{-64}}, {"c", uint16_t{16}}},
       "{a=-8,b=-64,c=16}"},
      {"plain int keys only", AnyMap{{7, "p"}, {int64_t{8}, "q"}, {true, "r"}}, R"({[7]="p"})"},
      {"lists by position", AnyMap{{"l", LuaValue::List{5, 6}}, {"e", LuaValue::List{}}},
       "{l={[0]=5,[1]=6},e={}}"},
      {"nested maps", AnyMap{{"m", AnyMap{{"x", AnyMap{}}}}}, "{m={x={}}}"},
      {"map from text to text", AnyMap{{"s", LuaValue::TextTextMap{{"k", "v\"w"}, {"z", ""}}}},
       "{s={k=v\\\"w,z=}}"},
      {"keys are written bare", AnyMap{{"not a name", 1}}, "{not a name=1}"},
      {"a map from text to any kind at the top", LuaValue::TextMap{{"a", base::Value(1)}}, "{}"},
      {"not a map", LuaValue(3), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildLuaResponse(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace common::utils
