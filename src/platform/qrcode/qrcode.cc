/*
 * Turns a text into a QR symbol with libqrencode and writes it as a greyscale PNG with libpng, all
 * in memory. EncodePNG checks its input, gets the module grid, paints a square pixel buffer and
 * hands it to WriteGreyPNG. libpng reaches the strings there through two pointers: the output for
 * its write callback and the error text for its error callback.
 */
#include "platform/qrcode/qrcode.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace platform::qrcode {
namespace {

constexpr int kQuietZone = 4;

QRecLevel ToQr(Level level) {
  switch (level) {
    case Level::kL:
      return QR_ECLEVEL_L;
    case Level::kM:
      return QR_ECLEVEL_M;
    case Level::kQ:
      return QR_ECLEVEL_Q;
    case Level::kH:
      return QR_ECLEVEL_H;
  }
  return QR_ECLEVEL_M;
}

struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

void AppendToString(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void NoFlush(png_structp) {}

// libpng reports failures through a long jump; the message is kept for the error.
void OnPngError(png_structp png, png_const_charp message) {
  auto* text = static_cast<std::string*>(png_get_error_ptr(png));
  if (text != nullptr) *text = message;
  // libpng requires that an error handler does not return; this jumps to the setjmp branch in
  // WriteGreyPNG, which frees both structs and reports the copied text.
  png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

// Rows of grey pixels into a PNG file.
base::Result<std::string> WriteGreyPNG(const std::vector<std::vector<png_byte>>& rows, int size) {
  std::string out;
  std::string error;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, OnPngError, OnPngWarning);
  if (png == nullptr) return base::Fail("png: cannot create the writer");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return base::Fail("png: cannot create the header");
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return base::Fail("png: " + error);
  }
  png_set_write_fn(png, &out, AppendToString, NoFlush);
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (const auto& row : rows) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

base::Result<std::string> EncodePNG(std::string_view text, Level level, int size) {
  if (text.empty()) return base::Fail("qrcode: no text to encode");
  std::string data(text);
  errno = 0;
  // Version 0 lets the library pick the smallest version that fits. The length is passed
  // separately, so zero bytes in the text are encoded too.
  std::unique_ptr<QRcode, QrFree> code(
      QRcode_encodeData(static_cast<int>(data.size()),
                        reinterpret_cast<const unsigned char*>(data.data()), 0, ToQr(level)));
  if (!code) {
    return base::Fail(std::string("qrcode: ") +
                      (errno == ERANGE ? "text too long" : std::strerror(errno)));
  }
  const int modules = code->width + 2 * kQuietZone;
  if (size < modules) return base::Fail("qrcode: image smaller than the code");

  // Each pixel takes the module under it, so modules are 1 or 2 pixels wider apart where the
  // size is not a multiple of the module count.
  std::vector<std::vector<png_byte>> rows(size, std::vector<png_byte>(size, 0xff));
  for (int y = 0; y < size; ++y) {
    // Maps a pixel row to a module row; results below 0 or past the width lie in the quiet zone.
    // With a 21-module code and size 256, modules is 29: row 35 gives 1015 / 256 - 4 = -1 and
    // stays white, row 36 gives 1044 / 256 - 4 = 0, the first code row.
    const int my = y * modules / size - kQuietZone;
    if (my < 0 || my >= code->width) continue;
    for (int x = 0; x < size; ++x) {
      const int mx = x * modules / size - kQuietZone;
      if (mx < 0 || mx >= code->width) continue;
      // Only the lowest bit tells dark from light; the other bits of the byte describe the
      // module's role.
      if (code->data[my * code->width + mx] & 1) rows[y][x] = 0;
    }
  }
  return WriteGreyPNG(rows, size);
}

}  // namespace platform::qrcode
