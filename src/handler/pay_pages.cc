/*
 * Serves small HTML pages and images that carry a player from a payment to the right app or
 * browser. Values from the request pass a check or an encoding before they reach a header or page:
 * the open link takes only a bare scheme, the QR content is drawn into a PNG, and the pay link
 * must pass IsWebAddress before RedirectScript quotes it. The page builders are pure string
 * functions without a request context, and the handlers share no mutable state.
 */
#include "handler/pay_pages.h"

#include <cstdio>

#include "common/logs/logs.h"
#include "common/utils/utils.h"
#include "handler/working_set.h"
#include "platform/qrcode/qrcode.h"

namespace handler {
namespace {

// Equals the 256px width and height that kQrPageHead gives the image, so the browser need not
// scale the code; change them together.
constexpr int kQrSize = 256;

// Ends inside an open body element; QrCodePage appends the content and the closing tags.
constexpr std::string_view kQrPageHead = R"html(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>微信支付</title>
<style>
body{margin:0;text-align:center;font-family:sans-serif;background:#fff}
.qr{margin-top:100px}
.qr img{display:block;width:256px;height:256px;margin:0 auto}
.caption{display:inline-block;margin-top:24px;padding:10px 24px;border-radius:10px;background:#8a8a8a;color:#fff;font-size:16px}
</style>
</head>
<body>
)html";

// Its three background addresses are the routes answered by ArrowHandler, TipsHandler and
// MenuHandler.
constexpr std::string_view kOpenInBrowserPage = R"html(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=750, user-scalable=no">
<title>请使用浏览器打开</title>
<style>
html,body{margin:0;min-height:100%}
body{background:rgba(0,0,0,0.85);width:750px}
.arrow{height:200px;margin-right:30px;background:url(/image/arrow) no-repeat right top}
.tips{height:200px;background:url(/image/tips) no-repeat center top}
.menu{height:420px;background:url(/image/menu) no-repeat center top}
.back{display:block;width:600px;height:90px;margin:40px auto 0;border:0;border-radius:45px;background:#fff;color:#333;font-size:34px}
</style>
</head>
<body>
<div class="arrow"></div>
<div class="tips"></div>
<div class="menu"></div>
<button class="back" onclick="history.back()">返回</button>
</body>
</html>
)html";

// The page of /pay/link for an address that is not a web address.
constexpr std::string_view kNoPage = "page doesn't exist";

void SendImage(platform::http::Context& c, const char* path) {
  c.String(200, common::utils::ReadFileBytes(path));
}

}  // namespace

bool IsSchemeToken(std::string_view s) {
  // Plain ASCII ranges keep the test independent of the locale and reject bytes of multi-byte
  // characters.
  auto letter = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); };
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  // The empty test must come first, since front() on an empty view is undefined. "app3" passes,
  // "3app" does not.
  if (s.empty() || !letter(s.front())) return false;
  for (char ch : s) {
    if (!letter(ch) && !digit(ch) && ch != '+' && ch != '-' && ch != '.') return false;
  }
  return true;
}

void Open(platform::http::Context& c) {
  // Only an app's scheme: a value that adds a host or a path ("https://evil.example/x#") would
  // make this an open redirect to any web site.
  std::string n = c.Query("n");
  if (IsSchemeToken(n)) return c.Redirect(302, n + "://");
  c.String(200, "page doesn't exist");
  common::logs::Error(MaskedTarget(c.Target()), "  url为空！");
}

std::string QrCodePage(bool ordered, std::string_view png) {
  std::string page(kQrPageHead);
  if (ordered) {
    page += "<div class=\"qr\"><img alt=\"\" src=\"data:image/png;base64,";
    // Base64 has no quotes or angle brackets, so the image bytes cannot end the src attribute.
    page += common::utils::Base64Encode(png);
    page += "\"></div>\n<div class=\"caption\">使用微信扫描二维码支付</div>\n";
  } else {
    page += "<div class=\"qr\"></div>\n<div class=\"caption\">下单失败，请重试！</div>\n";
  }
  page += "</body>\n</html>\n";
  return page;
}

void QrcCode(platform::http::Context& c) {
  std::string code_url = c.PostForm("code_url");
  if (code_url.empty()) {
    c.SetHeader("Content-Type", "text/html");
    return c.HTML(200, QrCodePage(false, ""));
  }
  auto png = platform::qrcode::EncodePNG(code_url, platform::qrcode::Level::kM, kQrSize);
  if (!png) common::logs::Error("qrcode: ", png.error().Text());
  c.SetHeader("Content-Type", "text/html");
  c.HTML(200, QrCodePage(true, png ? *png : ""));
}

bool IsWebAddress(std::string_view address) {
  auto starts = [&](std::string_view prefix) {
    // Guards the indexing below against addresses shorter than the prefix.
    if (address.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char ch = address[i];
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if (ch != prefix[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

std::string RedirectScript(std::string_view address) {
  std::string out = "<script>window.location.href=\"";
  for (size_t i = 0; i < address.size(); ++i) {
    // Unsigned, because as a negative char a UTF-8 byte would pass the test below 0x20 and print
    // with too many hex digits.
    const unsigned char ch = static_cast<unsigned char>(address[i]);
    if (ch == '\\' || ch == '"' || ch == '\'') {
      out.push_back('\\');
      out.push_back(static_cast<char>(ch));
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      // Escaping "<" as \x3c keeps a "</script>" in the address from closing the element, while
      // the script still reads the original character.
      out += "\\r";
    } else if (ch < 0x20 || ch == 0x7f || ch == '<' || ch == '>' || ch == '&') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", ch);
      out += buf;
    } else if (address.substr(i, 3) == "\u2028" || address.substr(i, 3) == "\u2029") {
      // Line ends inside string literals of older engines.
      out += address[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // The separator takes three bytes in UTF-8; this skips two and the loop's own step the
      // third.
      i += 2;
    } else {
      out.push_back(static_cast<char>(ch));
    }
  }
  out += "\";</script>";
  return out;
}

std::string OpenInBrowserPage() { return std::string(kOpenInBrowserPage); }

void LinkHandler(platform::http::Context& c) {
  c.SetHeader("Content-Type", "text/html");
  // Tested before url is read, so the chat app's browser gets the same page whatever the link
  // holds.
  if (c.Header("User-Agent").find("MicroMessenger") != std::string::npos) {
    return c.HTML(200, OpenInBrowserPage());
  }
  std::string address = common::utils::Base64Decode(c.Query("url"));
  if (!IsWebAddress(address)) {
    // The decoded address, not its Base64 form, so that its secrets can be masked.
    common::logs::Waring("pay link: not a web address: ", MaskedTarget(address));
    return c.HTML(200, kNoPage);
  }
  // IsWebAddress looked only at the prefix, so the rest may hold any byte and needs the escaping.
  c.HTML(200, RedirectScript(address));
}

void ArrowHandler(platform::http::Context& c) { SendImage(c, "image/arrow.png"); }
void TipsHandler(platform::http::Context& c) { SendImage(c, "image/tips.png"); }
void MenuHandler(platform::http::Context& c) { SendImage(c, "image/menu.png"); }

}  // namespace handler
