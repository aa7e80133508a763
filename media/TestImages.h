#pragma once
// Images made at run time for the media tests, written with libvips itself.

#include <vips/vips.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <zlib.h>

namespace mediatest {

inline void startVips() {
  static bool started = VIPS_INIT("media_tests") == 0;
  (void)started;
}

// A noisy RGB picture (JPEG or PNG by the extension), optionally with an EXIF orientation.
inline bool writeImage(const std::string& path, int width, int height, int orientation = 0) {
  startVips();
  VipsImage* noise = nullptr;
  if (vips_gaussnoise(&noise, width, height, nullptr)) return false;
  VipsImage* rgb = nullptr;
  VipsImage* bands[3] = {noise, noise, noise};
  int failed = vips_bandjoin(bands, &rgb, 3, nullptr);
  g_object_unref(noise);
  if (failed) return false;
  VipsImage* bytes = nullptr;
  failed = vips_cast_uchar(rgb, &bytes, nullptr);
  g_object_unref(rgb);
  if (failed) return false;
  if (orientation) vips_image_set_int(bytes, VIPS_META_ORIENTATION, orientation);
  failed = vips_image_write_to_file(bytes, path.c_str(), nullptr);
  g_object_unref(bytes);
  return failed == 0;
}

// Width and height of an image file as stored (-1 x -1 when unreadable).
inline std::pair<int, int> imageSize(const std::string& path) {
  startVips();
  VipsImage* im = vips_image_new_from_file(path.c_str(), nullptr);
  if (!im) {
    vips_error_clear();
    return {-1, -1};
  }
  std::pair<int, int> size{vips_image_get_width(im), vips_image_get_height(im)};
  g_object_unref(im);
  return size;
}

inline bool isJpeg(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char b[3] = {};
  in.read(reinterpret_cast<char*>(b), 3);
  return b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}

// A PNG signature and header announcing width x height, and no picture data.
inline void writePngHeaderOnly(const std::string& path, std::uint32_t width, std::uint32_t height) {
  auto be32 = [](std::string& s, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string chunk = "IHDR";
  be32(chunk, width);
  be32(chunk, height);
  chunk += std::string("\x08\x02\x00\x00\x00", 5);
  be32(out, 13);
  out += chunk;
  be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size())));
  std::ofstream(path, std::ios::binary) << out;
}

}  // namespace mediatest
