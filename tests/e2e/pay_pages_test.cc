// The pay pages end to end: the open link, the QR-code page, the pay link's script and its
// open-in-browser page, and the images, through the pay-service binary.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/utils/utils.h"
#include "e2e/service_rig.h"
#include "platform/http/client.h"
#include "platform/http/url.h"

namespace e2e {
namespace {

constexpr char kWeChatUA[] =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 16_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Mobile/15E148 MicroMessenger/8.0.40(0x18002831) NetType/WIFI Language/zh_CN";

// A client that gives back redirects instead of following them.
platform::http::Client& Direct() {
  // Built on the first call and shared by the tests of this binary, so the timeout is fixed at
  // that moment.
  static platform::http::Client c([] {
    platform::http::ClientOptions o;
    o.timeout = Wait();
    o.max_redirects = 0;
    return o;
  }());
  return c;
}

// When no response came, this records a non-fatal failure and returns an empty response, so
// callers may read status and body without testing for an error.
platform::http::ClientResponse Get(ServiceRig& rig, const std::string& path,
                                   platform::http::HeaderList headers = {}) {
  platform::http::ClientRequest req;
  req.url = "http://" + rig.HttpAddress() + path;
  req.headers = std::move(headers);
  auto r = Direct().Do(req);
  if (!r) ADD_FAILURE() << path << ": " << r.error().Text();
  return r ? *r : platform::http::ClientResponse{};
}

// Base64 text can hold '+', '/' and '=', and a bare '+' in a query reads as a space, so the
// encoded address is escaped once more.
std::string LinkPath(const std::string& address) {
  return "/pay/link?url=" + platform::http::QueryEscape(common::utils::Base64Encode(address));
}

// The PNG inside the page's data address.
std::string PageImage(const std::string& page) {
  const std::string prefix = "data:image/png;base64,";
  size_t at = page.find(prefix);
  if (at == std::string::npos) return "";
  // The data runs to the next double quote, a character Base64 never uses. If there is no such
  // quote, substr clips the huge count and takes the rest of the page.
  at += prefix.size();
  return common::utils::Base64Decode(page.substr(at, page.find('"', at) - at));
}

// The caller must make sure that b holds at + 4 bytes. The casts keep bytes from 0x80 up from
// turning negative where char is signed; the bytes 00 00 01 00 give 256.
uint32_t BigEndian(const std::string& b, size_t at) {
  return (uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
         uint32_t{static_cast<unsigned char>(b[at + 3])};
}

TEST(PayPagesTest, OpenLinkRedirectsToTheAppSchemeOrSaysThePageIsMissing) {
  ServiceRig rig;
  rig.Start();
  // A fatal assertion inside Start() returns from that function alone, so the test has to stop
  // itself here.
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  // An app's scheme is followed; a web address, or anything else that is not a scheme, is
  // answered as a missing target.
  struct Case {
    std::string path, location;  // "" location: not redirected
  };
  // The values are query-decoded before they are judged: %2B comes back as '+', which a scheme may
  // contain, while "2fish" is refused because a scheme begins with a letter. The last value holds
  // an encoded line break, which would begin a new header if it reached Location.
  for (const Case& c : std::vector<Case>{
           {"/open/fish?n=weixin", "weixin://"},
           {"/open/fish?n=com.example.game-2%2Bx", "com.example.game-2+x://"},
           {"/open/fish", ""},
           {"/open/fish?n=", ""},
           {"/open/fish?n=https%3A%2F%2Fevil.example%2Fphish%23", ""},
           {"/open/fish?n=%2F%2Fevil.example%2F", ""},
           {"/open/fish?n=evil.example%2Fx", ""},
           {"/open/fish?n=2fish", ""},
           {"/open/fish?n=we%20ixin", ""},
           {"/open/fish?n=weixin%0d%0aSet-Cookie:%20a=1", ""},
       }) {
    SCOPED_TRACE(c.path);
    auto r = Get(rig, c.path);
    if (c.location.empty()) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "page doesn't exist");
      EXPECT_FALSE(r.Header("Location").has_value());
    } else {
      EXPECT_EQ(r.status, 302);
      EXPECT_EQ(r.Header("Location"), c.location);
    }
  }
  // The line comes through a pipe and the rig's reader thread and may arrive after the response,
  // so it is waited for.
  EXPECT_TRUE(rig.WaitForLine("  url为空！"));
}

TEST(PayPagesTest, QrPageShowsTheBodysCodeUrlAndOnlyTheBodys) {
  ServiceRig rig;
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const std::string base = "http://" + rig.HttpAddress() + "/qrcode/pay/264";

  auto ok = Direct().PostForm(
      base, "code_url=" + platform::http::QueryEscape("weixin://wxpay/bizpayurl?pr=abc123"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->Header("Content-Type"), "text/html");
  EXPECT_NE(ok->body.find("<title>微信支付</title>"), std::string::npos);
  EXPECT_NE(ok->body.find("使用微信扫描二维码支付"), std::string::npos);
  std::string png = PageImage(ok->body);
  // Fatal, because the checks below read the bytes up to offset 23.
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // The width follows the 8-byte signature, the 4-byte chunk length and the 4-byte chunk type, so
  // it starts at byte 16.
  EXPECT_EQ(BigEndian(png, 16), 256u);  // IHDR width
  EXPECT_EQ(BigEndian(png, 20), 256u);  // and height

  // The same address, now in the query with an empty body, must give the failure page: the handler
  // may not fall back to the query.
  auto failed =
      Direct().PostForm(base + "?code_url=weixin%3A%2F%2Fwxpay%2Fbizpayurl%3Fpr%3Dabc123", "");
  ASSERT_TRUE(failed) << failed.error().Text();
  EXPECT_EQ(failed->status, 200);
  EXPECT_NE(failed->body.find("下单失败，请重试！"), std::string::npos);
  EXPECT_EQ(failed->body.find("data:image/png"), std::string::npos);
  EXPECT_EQ(failed->body.find("使用微信扫描二维码支付"), std::string::npos);
}

TEST(PayPagesTest, PayLinkScriptKeepsTheAddressInsideItsString) {
  ServiceRig rig;
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  struct Case {
    std::string address, body;
  };
  for (
      const Case& c : std::vector<Case>{
          {"https://pay.example.com/h5?order=2101",
           R"(<script>window.location.href="https://pay.example.com/h5?order=2101";</script>)"},
          {"HTTP://pay.example.com/a'b",
           R"(<script>window.location.href="HTTP://pay.example.com/a\'b";</script>)"},
          {"https://x.test/\"</script><script>alert(1)</script>\\",
           R"(<script>window.location.href="https://x.test/\"\x3c/script\x3e\x3cscript\x3ealert(1)\x3c/script\x3e\\";</script>)"},
          {"https://x.test/a\nb&c\u2028d\x01",
           R"(<script>window.location.href="https://x.test/a\nb\x26c\u2028d\x01";</script>)"},
          // Not web addresses: a page without script.
          {"javascript:alert(document.cookie)", "page doesn't exist"},
          {" https://x.test/", "page doesn't exist"},
          {"weixin://wap/pay?prepayid=1", "page doesn't exist"},
          {"", "page doesn't exist"},
      }) {
    SCOPED_TRACE(c.address);
    auto r = Get(rig, LinkPath(c.address));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/html");
    EXPECT_EQ(r.body, c.body);
  }
  // Text that is not Base64 decodes to nothing.
  EXPECT_EQ(Get(rig, "/pay/link?url=%25%25%25").body, "page doesn't exist");
}

TEST(PayPagesTest, PayLinkInsideTheChatAppAsksForABrowserWhateverTheUrl) {
  ServiceRig rig;
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  // One address that would be followed elsewhere, one that would be refused, and no address at
  // all: the same page for the three shows that the user agent decides first.
  for (const std::string& path : {LinkPath("https://pay.example.com/h5"),
                                  LinkPath("javascript:alert(1)"), std::string("/pay/link")}) {
    SCOPED_TRACE(path);
    auto r = Get(rig, path, {{"User-Agent", kWeChatUA}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/html");
    EXPECT_NE(r.body.find("<title>请使用浏览器打开</title>"), std::string::npos);
    for (const char* part : {"url(/image/arrow)", "url(/image/tips)", "url(/image/menu)",
                             "history.back()", ">返回<", "width=750"}) {
      EXPECT_NE(r.body.find(part), std::string::npos) << part;
    }
    // The tag is left open in the search text so that a script element with attributes is found
    // too.
    EXPECT_EQ(r.body.find("<script"), std::string::npos);
  }
}

TEST(PayPagesTest, ImagesAreTheFilesBytesForEveryMethod) {
  ServiceRig rig;
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  for (const char* name : {"arrow", "tips", "menu"}) {
    const std::string want =
        common::utils::ReadFileBytes(std::string(PAY_SOURCE_DIR "/image/") + name + ".png");
    // Guards the comparison below, where an empty file and an empty body would count as equal.
    ASSERT_GT(want.size(), 8u) << name;
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
      SCOPED_TRACE(std::string(method) + " " + name);
      auto r = rig.Request(method, std::string("/image/") + name);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
      // Compared inside EXPECT_TRUE so that a mismatch prints the size and not the binary bytes.
      EXPECT_TRUE(r->body == want) << "body of " << r->body.size() << " bytes";
    }
  }
}

}  // namespace
}  // namespace e2e
