// plomar-thumbnailer: makes the JPEG renditions of images for the daemon's thumbnail generator,
// in a process of its own so that a hostile image costs only this process.
//
//   plomar-thumbnailer --account=<uid>:<gid> <rendition>... -- <source>...
//
// Before it reads anything the tool takes the account's rights (its groups, group and user), so
// an image the account could not read itself is refused; a source is opened without following a
// link and must be a plain file. Its type is told by its first bytes (JPEG, PNG, GIF, TIFF, BMP,
// JPEG 2000, Photoshop, TGA with its version-2 footer), whatever its name says, and only the
// loaders of those types are allowed: the loader that takes the bytes must be the one of the type.
//
// A rendition is "<suffix>:<width>x<height>:<quality>:<may crop>" (for example
// "_THSML:135x135:62:1"): fit within the size, never enlarged, turned upright by the EXIF
// orientation; centre-cropped to a square first when cropping is allowed, the image is not square
// and its shorter side is at least the width. The tool writes no file: on standard output, for
// every rendition made, a line "<index> data <suffix> <length>" followed by that many bytes of
// JPEG, and for every image, when it is done, a line "<index> ok <made>" or "<index> refused
// <reason>". The caller writes the files.
// Limits: the address space (PLOMAR_THUMB_MAX_AS bytes, 2 GiB), the seconds per image
// (PLOMAR_THUMB_SECONDS, 30; the process ends when they are exceeded), the pixels of an image
// (PLOMAR_THUMB_MAX_PIXELS, 100 million) and the bytes of a source (PLOMAR_THUMB_MAX_BYTES, 256 MiB).

#include <vips/vips.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string_view>
#include <vector>

namespace {

struct Rendition {
  std::string suffix;
  int width = 0;
  int height = 0;
  int quality = 75;
  bool mayCrop = false;
};

bool parseRendition(const std::string& text, Rendition& r) {
  std::size_t a = text.find(':');
  if (a == std::string::npos || a == 0) return false;
  r.suffix = text.substr(0, a);
  int crop = 0;
  if (std::sscanf(text.c_str() + a + 1, "%dx%d:%d:%d", &r.width, &r.height, &r.quality, &crop) != 4) return false;
  r.mayCrop = crop != 0;
  return r.width > 0 && r.height > 0 && r.quality > 0 && r.quality <= 100;
}

unsigned long long envNumber(const char* name, unsigned long long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  return (end && *end == '\0' && n > 0) ? n : fallback;
}

std::string lastError() {
  std::string e = vips_error_buffer();
  vips_error_clear();
  for (char& c : e)
    if (c == '\n' || c == '\r') c = ' ';
  while (!e.empty() && e.back() == ' ') e.pop_back();
  return e.empty() ? "unreadable" : e;
}

// The loaders report a cut-off file only as a warning and fill the rest; such a file is refused.
bool gWarned = false;
void onWarning(const char*, GLogLevelFlags, const char* message, gpointer) {
  if (message && (std::strstr(message, "Premature end") || std::strstr(message, "truncated") ||
                  std::strstr(message, "read gave")))
    gWarned = true;
}

// The image types the thumbnails are made of, by their first bytes, with the loader each must meet.
struct ImageType {
  const char* name;
  const char* loader;
};

const ImageType* sniff(const std::string& bytes) {
  static const ImageType jpeg{"JPEG", "VipsForeignLoadJpegBuffer"}, png{"PNG", "VipsForeignLoadPngBuffer"},
      gif{"GIF", "VipsForeignLoadNsgifBuffer"}, tiff{"TIFF", "VipsForeignLoadTiffBuffer"},
      jp2{"JPEG 2000", "VipsForeignLoadJp2kBuffer"}, bmp{"BMP", "VipsForeignLoadMagickBuffer"},
      psd{"Photoshop", "VipsForeignLoadMagickBuffer"}, tga{"TGA", "VipsForeignLoadMagickBuffer"};
  auto starts = [&](std::string_view magic) { return bytes.compare(0, magic.size(), magic) == 0; };
  using namespace std::string_view_literals;
  if (starts("\xFF\xD8\xFF"sv)) return &jpeg;
  if (starts("\x89PNG\r\n\x1A\n"sv)) return &png;
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return &gif;
  if (starts("II*\0"sv) || starts("MM\0*"sv)) return &tiff;
  if (starts("\0\0\0\x0CjP  \r\n\x87\n"sv) || starts("\xFF\x4F\xFF\x51"sv)) return &jp2;
  if (starts("BM"sv) && bytes.size() > 26) return &bmp;
  if (starts("8BPS"sv)) return &psd;
  constexpr std::string_view tgaFooter = "TRUEVISION-XFILE.\0"sv;
  if (bytes.size() > 18 + tgaFooter.size() && bytes.compare(bytes.size() - tgaFooter.size(), tgaFooter.size(), tgaFooter) == 0)
    return &tga;
  return nullptr;
}

// Every loader but those of the types above is refused.
void allowOnlyImageLoaders() {
  vips_operation_block_set("VipsForeignLoad", TRUE);
  for (const char* allowed : {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadNsgif", "VipsForeignLoadTiff",
                              "VipsForeignLoadJp2k", "VipsForeignLoadMagickBuffer"})
    vips_operation_block_set(allowed, FALSE);
}

// The whole source, opened without following a link, when it is a plain file within the cap.
bool readSource(const std::string& path, std::size_t cap, std::string& bytes, std::string& why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) {
    why = errno == ELOOP ? "a link is not followed" : std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a plain file";
    ::close(fd);
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_size) > cap) {
    why = "the file is beyond the size limit";
    ::close(fd);
    return false;
  }
  bytes.clear();
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > cap) {
      why = "the file is beyond the size limit";
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

// Takes the account's groups, group and user for good; false when any step fails.
bool becomeAccount(uid_t uid, gid_t gid) {
  if (::getuid() == uid && ::geteuid() == uid && ::getgid() == gid && ::getegid() == gid) return true;
  const struct passwd* pw = ::getpwuid(uid);
  if (pw ? ::initgroups(pw->pw_name, gid) != 0 : ::setgroups(1, &gid) != 0) return false;
  if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) return false;
  // No way back.
  return uid == 0 || (::setuid(0) != 0 && ::geteuid() == uid);
}

void writeAll(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(5);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void writeLine(const std::string& line) { writeAll(line.data(), line.size()); }

// One rendition of the image in `bytes`, as JPEG data.
bool makeRendition(const std::string& bytes, const Rendition& r, bool crop, std::string& jpeg, std::string& why) {
  VipsImage* thumb = nullptr;
  int failed = crop ? vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &thumb, r.width, "height",
                                            r.height, "size", VIPS_SIZE_DOWN, "crop", VIPS_INTERESTING_CENTRE,
                                            "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr)
                    : vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &thumb, r.width, "height",
                                            r.height, "size", VIPS_SIZE_DOWN, "fail_on", VIPS_FAIL_ON_TRUNCATED,
                                            nullptr);
  if (failed) {
    why = lastError();
    return false;
  }
  void* out = nullptr;
  std::size_t length = 0;
  failed = vips_jpegsave_buffer(thumb, &out, &length, "Q", r.quality, "strip", TRUE, nullptr);
  g_object_unref(thumb);
  if (failed || gWarned) {
    why = failed ? lastError() : "the image is damaged";
    g_free(out);
    return false;
  }
  jpeg.assign(static_cast<const char*>(out), length);
  g_free(out);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  rlim_t as = envNumber("PLOMAR_THUMB_MAX_AS", 2ull << 30);
  struct rlimit limit = {as, as};
  ::setrlimit(RLIMIT_AS, &limit);
  const unsigned seconds = static_cast<unsigned>(envNumber("PLOMAR_THUMB_SECONDS", 30));
  const double maxPixels = static_cast<double>(envNumber("PLOMAR_THUMB_MAX_PIXELS", 100'000'000));
  const std::size_t maxBytes = envNumber("PLOMAR_THUMB_MAX_BYTES", 256ull << 20);

  int i = 1;
  unsigned long uid = 0, gid = 0;
  char tail = 0;
  if (i >= argc || std::sscanf(argv[i], "--account=%lu:%lu%c", &uid, &gid, &tail) != 2) {
    std::fprintf(stderr, "plomar-thumbnailer: the first argument names the account (--account=<uid>:<gid>)\n");
    return 2;
  }
  if (!becomeAccount(static_cast<uid_t>(uid), static_cast<gid_t>(gid))) {
    std::fprintf(stderr, "plomar-thumbnailer: cannot take the rights of account %lu\n", uid);
    return 4;
  }
  std::vector<Rendition> renditions;
  for (++i; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    Rendition r;
    if (!parseRendition(argv[i], r)) {
      std::fprintf(stderr, "plomar-thumbnailer: bad rendition %s\n", argv[i]);
      return 2;
    }
    renditions.push_back(r);
  }
  if (i >= argc || renditions.empty()) {
    std::fprintf(stderr, "usage: plomar-thumbnailer --account=<uid>:<gid> <rendition>... -- <source>...\n");
    return 2;
  }
  if (VIPS_INIT(argv[0])) return 3;
  vips_cache_set_max(0);
  allowOnlyImageLoaders();
  g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, onWarning, nullptr);

  int index = 0;
  for (++i; i < argc; ++i, ++index) {
    const std::string prefix = std::to_string(index) + " ";
    auto refuse = [&](const std::string& why) { writeLine(prefix + "refused " + why + "\n"); };
    ::alarm(seconds);
    gWarned = false;
    std::string bytes, why;
    if (!readSource(argv[i], maxBytes, bytes, why)) {
      refuse(why);
      continue;
    }
    const ImageType* type = sniff(bytes);
    if (!type) {
      refuse("not an image of the accepted types");
      continue;
    }
    const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    if (!loader || std::strcmp(loader, type->loader) != 0) {
      vips_error_clear();
      refuse(std::string("not a readable ") + type->name + " image");
      continue;
    }
    VipsImage* header = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (!header) {
      refuse(lastError());
      continue;
    }
    const int w = vips_image_get_width(header);
    const int h = vips_image_get_height(header);
    g_object_unref(header);
    if (static_cast<double>(w) * h > maxPixels) {
      refuse(std::to_string(w) + "x" + std::to_string(h) + " is beyond the pixel limit");
      continue;
    }
    std::string made;
    why.clear();
    for (const Rendition& r : renditions) {
      const int shorter = w < h ? w : h;
      const bool crop = r.mayCrop && w != h && r.width <= shorter;
      std::string jpeg, reason;
      if (makeRendition(bytes, r, crop, jpeg, reason)) {
        writeLine(prefix + "data " + r.suffix + " " + std::to_string(jpeg.size()) + "\n");
        writeAll(jpeg.data(), jpeg.size());
        made += made.empty() ? r.suffix : "," + r.suffix;
      } else if (why.empty()) {
        why = reason;
      }
    }
    if (made.empty())
      refuse(why);
    else
      writeLine(prefix + "ok " + made + "\n");
  }
  ::alarm(0);
  vips_shutdown();
  return 0;
}
