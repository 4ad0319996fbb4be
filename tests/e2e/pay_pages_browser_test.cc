// The pay pages in a real browser: headless Chromium renders the QR-code page and the
// open-in-browser page, the screenshots are kept in the build tree (test-artifacts/), and the QR
// code read back from its screenshot is the posted code_url.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/service_rig.h"
#include "platform/http/client.h"
#include "platform/http/url.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

constexpr char kWeChatUA[] =
    "Mozilla/5.0 (Linux; Android 13) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/116.0 "
    "Mobile Safari/537.36 MicroMessenger/8.0.40.2420(0x28002851) NetType/WIFI";

// Renders url into png; false (with the browser's output) when no screenshot came.
bool Screenshot(const testsupport::TempDir& dir, const std::string& url, const std::string& png,
                const std::string& userAgent = "") {
  std::vector<std::string> argv = {"chromium",
                                   "--headless",
                                   "--disable-gpu",
                                   "--hide-scrollbars",
                                   "--window-size=750,1334",
                                   "--user-data-dir=" + dir.File("profile"),
                                   "--screenshot=" + png};
  // The browser's own sandbox refuses to start as root.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  if (!userAgent.empty()) argv.push_back("--user-agent=" + userAgent);
  argv.push_back(url);
  std::filesystem::remove(png);
  testsupport::ProgramResult r = testsupport::RunProgram(argv, 6 * Wait());
  EXPECT_EQ(r.status, 0) << r.err;
  return std::filesystem::exists(png) && std::filesystem::file_size(png) > 0;
}

std::string ArtifactsDir() {
  std::filesystem::create_directories(PAY_TEST_ARTIFACTS);
  return PAY_TEST_ARTIFACTS;
}

TEST(PayPagesBrowserTest, QrCodeReadsBackAndTheOpenInBrowserPageRenders) {
  ServiceRig rig;
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  testsupport::TempDir dir;
  const std::string out = ArtifactsDir();

  // The QR page is answered to a POST: the page is saved and opened from the file (its image is
  // inline).
  const std::string code_url = "weixin://wxpay/bizpayurl?pr=Qm9vU2x6a";
  platform::http::Client http(Wait());
  auto page = http.PostForm("http://" + rig.HttpAddress() + "/qrcode/pay/264",
                            "code_url=" + platform::http::QueryEscape(code_url));
  ASSERT_TRUE(page) << page.error().Text();
  const std::string html = dir.File("qrcode.html");
  testsupport::WriteFile(html, page->body);
  const std::string qr_png = out + "/pay_qrcode_page.png";
  ASSERT_TRUE(Screenshot(dir, "file://" + html, qr_png));
  testsupport::ProgramResult read = testsupport::RunProgram({"zbarimg", "-q", qr_png}, Wait());
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "QR-Code:" + code_url + "\n");

  const std::string open_png = out + "/pay_open_in_browser_page.png";
  ASSERT_TRUE(Screenshot(dir, "http://" + rig.HttpAddress() + "/pay/link?url=aHR0cHM6Ly94LnRlc3Qv",
                         open_png, kWeChatUA));
  // The page loaded its three images from the service.
  for (const char* path : {"/image/arrow", "/image/tips", "/image/menu"}) {
    EXPECT_TRUE(rig.WaitForLine(std::string("\"") + path + "\"")) << path;
  }
}

}  // namespace
}  // namespace e2e
