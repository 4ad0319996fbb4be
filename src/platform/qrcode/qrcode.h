// QR codes as PNG images: the text encoded in byte mode at a chosen error-correction level and
// drawn black on white, with a quiet zone of four modules, scaled to a square of the given size.
//
//   auto png = platform::qrcode::EncodePNG("weixin://wxpay/...", platform::qrcode::Level::kM, 256);
//   if (png) page += common::utils::Base64Encode(*png);
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform::qrcode {

enum class Level { kL, kM, kQ, kH };

// The PNG file (8-bit grey) of the QR code of text, size by size pixels. Fails for an empty text,
// a text too long for any QR version at that level, or a size smaller than the code's modules.
base::Result<std::string> EncodePNG(std::string_view text, Level level, int size);

}  // namespace platform::qrcode
