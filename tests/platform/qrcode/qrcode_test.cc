/*
 * Checks the header of the PNGs drawn for several sizes, without decoding the image, and the
 * inputs that must be refused.
 */
#include "platform/qrcode/qrcode.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::qrcode {
namespace {

uint32_t BigEndian(const std::string& b, size_t at) {
  uint32_t v = 0;
  // The cast keeps bytes above 127 from being sign-extended into the higher bits.
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

TEST(QrCodeTest, DrawsAPngOfTheAskedSize) {
  for (int size : {37, 256, 301}) {
    auto png = EncodePNG("weixin://wxpay/bizpayurl?pr=abc", Level::kM, size);
    ASSERT_TRUE(png) << png.error().Text();
    EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png->substr(12, 4), "IHDR");
    // Eight bytes of signature, four of chunk length and four of type come first, so the width
    // starts at 16 and the height at 20.
    EXPECT_EQ(BigEndian(*png, 16), static_cast<uint32_t>(size));
    EXPECT_EQ(BigEndian(*png, 20), static_cast<uint32_t>(size));
  }
}

TEST(QrCodeTest, RefusesWhatCannotBeDrawn) {
  EXPECT_FALSE(EncodePNG("", Level::kM, 256));
  EXPECT_FALSE(EncodePNG(std::string(3000, 'x'), Level::kM, 256));  // beyond version 40 at M
  EXPECT_FALSE(EncodePNG("abc", Level::kM, 20));  // version 1 with its quiet zone is 29 modules
}

}  // namespace
}  // namespace platform::qrcode
