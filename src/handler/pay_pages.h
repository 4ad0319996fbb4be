// The browser side of a payment: the QR-code page for paying by scanning, the pay link that
// leaves the in-app browser of the chat app, the open link back into the game app, and the three
// images of the pay-link page (read from image/ of the working directory). Public routes.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/server.h"

namespace handler {

// GET /open/:dorun: 302 to "<n>://" when the query field n is a URI scheme (a letter, then
// letters, digits, "+", "-", "."); without n, or with anything else, 200 "page doesn't exist".
void Open(platform::http::Context& c);
// Whether s is a URI scheme: a letter, then letters, digits, "+", "-" and ".".
bool IsSchemeToken(std::string_view s);

// POST /qrcode/pay/:app_id: the page with the QR code (level M, 256 by 256 PNG, as a data
// address) of the body's form field code_url, captioned "使用微信扫描二维码支付"; without
// code_url in the body the page without image, captioned "下单失败，请重试！".
void QrcCode(platform::http::Context& c);

// GET /pay/link: inside the chat app's browser (User-Agent with "MicroMessenger") the page asking
// to open the link in a browser; elsewhere a script sending the browser to the Base64-decoded
// query field url. Only an http or https address gets the script: any other (a javascript:
// address would run on this service's origin) gets a page without script.
void LinkHandler(platform::http::Context& c);

// Every method /image/arrow, /image/tips, /image/menu: the bytes of image/arrow.png,
// image/tips.png and image/menu.png as a text/plain answer; an unreadable file gives an empty body.
void ArrowHandler(platform::http::Context& c);
void TipsHandler(platform::http::Context& c);
void MenuHandler(platform::http::Context& c);

// The pages themselves, for the handlers and their tests.
// The QR-code page; an empty png leaves the image empty, a failed order shows the failure text.
std::string QrCodePage(bool ordered, std::string_view png);
// The open-in-browser page.
std::string OpenInBrowserPage();
// <script> setting the location to address, written as a JavaScript string literal in which
// quotes, backslashes, angle brackets, ampersands, line ends and other control characters are
// escaped, so it can end neither the string nor the script.
std::string RedirectScript(std::string_view address);
// Whether address begins with http:// or https:// (any case).
bool IsWebAddress(std::string_view address);

}  // namespace handler
