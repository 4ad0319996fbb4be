// What a hostile client can put into the service's log file, end to end: values with control
// characters, bytes that are not UTF-8, a field of 5 MB and secret-like names, sent through the
// order routes, the partner route and the pay pages; the day file is read after the service ended.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "common/utils/utils.h"
#include "e2e/service_rig.h"
#include "platform/http/url.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

const platform::http::HeaderList kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

// A hostile value and how a log line must show it.
struct Hostile {
  std::string name;
  std::string value;
  std::string want;
};

const std::string kBig(5'000'000, 'x');
const std::string kBigCut = std::string(4096, 'x') + "...(+4995904 bytes)";

std::vector<Hostile> Values() {
  return {
      {"newline", "g\n2099/01/01 00:00:00 [ERR] FORGED LOG LINE",
       "g\\n2099/01/01 00:00:00 [ERR] FORGED LOG LINE"},
      {"carriage return", "g\r2099/01/01 [ERR] FORGED", "g\\r2099/01/01 [ERR] FORGED"},
      {"NUL", std::string("g\0h", 3), "g\\x00h"},
      {"line separator", "g\u2028h\u2029i", "g\\u2028h\\u2029i"},
      {"invalid UTF-8", "g\xff\xfe\xc3", "g\\xff\\xfe\\xc3"},
      {"5 MB", kBig, kBigCut},
  };
}

// The secret-like names, each with a value that must appear nowhere.
const std::vector<std::string> kSecretNames = {"password", "passwd", "secret",    "sign",
                                               "pwd",      "mytoken", "session_id", "authcode",
                                               "cookie",   "appKey"};
std::string SecretValue(const std::string& name) { return "hunter2-" + name; }

// Whether a working-set line holds the entry name:want ("map[a:1 name:want b:2]").
bool HasEntry(const std::string& line, const std::string& name, const std::string& want) {
  for (const char* before : {"[", " "}) {
    for (const char* after : {" ", "]"}) {
      if (line.find(before + name + ":" + want + after) != std::string::npos) return true;
    }
  }
  return false;
}

// Lines that contain text.
std::vector<std::string> With(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(LogLinesTest, HostileValuesStayOneEscapedCutMaskedLinePerCall) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.File("fresh/log");  // made by the service
  ServiceRig rig;
  rig.config()["logs"]["dir"] = dir;
  rig.config()["logs"]["file"] = "pay";
  rig.config()["logs"]["level"] = 2;
  rig.config()["logs"]["savefile"] = true;
  // The 5 MB values must reach the handlers, past the default body limit of 1 MiB.
  rig.config()["deploy"]["http_max_body_bytes"] = 8 << 20;
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const std::string order = "/order/new/1001/5/1.0.0/0";
  const std::vector<Hostile> values = Values();

  // The order route logs its working set twice (no token: exit 121, then the reply line); the
  // partner route logs its fields when the signature fails.
  for (size_t i = 0; i < values.size(); ++i) {
    const Hostile& h = values[i];
    const std::string mark = "case" + std::to_string(i);
    auto r = rig.Request("POST", order,
                         platform::http::EncodeForm({{"mark", {mark}}, {"goods", {h.value}}}),
                         kForm);
    ASSERT_TRUE(r) << h.name << ": " << r.error().Text();
    r = rig.Request("POST", order,
                    platform::http::EncodeForm({{"mark", {mark + "u"}}, {"junk", {h.value}}}),
                    kForm);
    ASSERT_TRUE(r) << h.name << ": " << r.error().Text();
    r = rig.Request("POST", "/yxpay/notify",
                    platform::http::EncodeForm(
                        {{"orderNo", {h.value}}, {"money", {"600"}}, {"sign", {"bad\nsign"}}}),
                    kForm);
    ASSERT_TRUE(r) << h.name << ": " << r.error().Text();
    EXPECT_EQ(r->body, "验证签名失败") << h.name;
  }
  // Secret-like names in the form, in the headers of the header route, and in the query.
  {
    platform::http::Values form = {{"mark", {"secrets"}}};
    for (const std::string& n : kSecretNames) form[n] = {SecretValue(n)};
    ASSERT_TRUE(rig.Request("POST", order, platform::http::EncodeForm(form), kForm));
    platform::http::HeaderList headers = kForm;
    headers.push_back({"X-Passwd", SecretValue("X-Passwd")});
    headers.push_back({"Cookie", SecretValue("Cookie")});
    headers.push_back({"Authorization", SecretValue("Authorization")});
    ASSERT_TRUE(rig.Request("POST", "/place/order", "mark=headers", headers));
    form["mark"] = {"query"};
    ASSERT_TRUE(rig.Request("GET", order + "?" + platform::http::EncodeForm(form)));
  }
  // The pay pages log their targets with the query's secrets masked.
  ASSERT_TRUE(rig.Request("GET", "/open/dorun7?x=1&token=" + SecretValue("open")));
  ASSERT_TRUE(rig.Request(
      "GET", "/pay/link?url=" + platform::http::QueryEscape(common::utils::Base64Encode(
                                    "ftp://h/p?a=1&sign=" + SecretValue("link")))));

  rig.Signal(SIGTERM);  // the exit flushes the queued lines into the day file
  EXPECT_EQ(rig.WaitExit(), 0);

  std::string text;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(Mode(e.path()), 0640u) << e.path();
    text += testsupport::ReadFile(e.path());
  }
  EXPECT_EQ(Mode(tmp.File("fresh")), 0750u);
  EXPECT_EQ(Mode(dir), 0750u);
  std::vector<std::string> lines = base::Split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  ASSERT_FALSE(lines.empty());

  // Every line is one of the logger's: it starts with the time and carries a level tag.
  for (const std::string& l : lines) {
    ASSERT_LE(l.size() + 1, 65536u);
    ASSERT_TRUE(l.size() > 30 && l[4] == '/' && l[7] == '/' && l[13] == ':' && l[27] == '[')
        << l.substr(0, 200);
    ASSERT_NE(l.substr(0, 4), "2099") << l.substr(0, 200);
  }

  for (size_t i = 0; i < values.size(); ++i) {
    const Hostile& h = values[i];
    SCOPED_TRACE(h.name);
    const std::string mark = "case" + std::to_string(i);
    for (const auto& [m, field] : {std::pair{mark, "goods"}, std::pair{mark + "u", "junk"}}) {
      std::vector<std::string> ws = With(lines, "mark:" + m + " ");
      ASSERT_EQ(ws.size(), 2u) << field;
      EXPECT_NE(ws[0].find("请求用户信息为空: map["), std::string::npos) << ws[0].substr(0, 200);
      EXPECT_NE(ws[1].find("请求参数:map["), std::string::npos) << ws[1].substr(0, 200);
      for (const std::string& l : ws) EXPECT_TRUE(HasEntry(l, field, h.want)) << l.substr(0, 300);
    }
    std::vector<std::string> partner =
        With(lines, "验证签名失败 failed:map[money:600 orderNo:" + h.want + " sign:******]");
    EXPECT_EQ(partner.size(), 1u);
  }

  std::vector<std::string> stdoutLines = rig.Lines();
  for (const char* mark : {"secrets", "headers", "query"}) {
    SCOPED_TRACE(mark);
    std::vector<std::string> ws = With(lines, std::string("mark:") + mark + " ");
    ASSERT_EQ(ws.size(), 2u);
    if (std::string(mark) == "headers") {
      for (const char* n : {"X-Passwd", "Cookie", "Authorization"}) {
        EXPECT_TRUE(HasEntry(ws[1], n, "******")) << n << " " << ws[1];
      }
    } else {
      for (const std::string& n : kSecretNames) EXPECT_TRUE(HasEntry(ws[1], n, "******")) << n;
    }
  }
  EXPECT_EQ(With(stdoutLines, "GET     \"" + order + "?appKey=******&authcode=******&cookie=******")
                .size(),
            1u);
  EXPECT_EQ(With(lines, "/open/dorun7?x=1&token=******  url为空！").size(), 1u);
  EXPECT_EQ(With(lines, "pay link: not a web address: ftp://h/p?a=1&sign=******").size(), 1u);
  // No secret value reached the day file or the standard output.
  std::vector<std::string> secrets = {"X-Passwd", "Cookie", "Authorization", "open", "link"};
  secrets.insert(secrets.end(), kSecretNames.begin(), kSecretNames.end());
  for (const std::string& n : secrets) {
    EXPECT_EQ(text.find(SecretValue(n)), std::string::npos) << n;
    EXPECT_TRUE(With(stdoutLines, SecretValue(n)).empty()) << n;
  }
}

}  // namespace
}  // namespace e2e
