// plomar-thumbnailer: makes the JPEG renditions of images for the daemon's thumbnail generator,
// in a process of its own so that a hostile image costs only this process.
//
//   plomar-thumbnailer <rendition>... -- <source> <output base> [<source> <output base>]...
//
// A rendition is "<suffix>:<width>x<height>:<quality>:<may crop>" (for example
// "_THSML:135x135:62:1"). For every image the renditions are written to "<output base><suffix>"
// (fit within the size, never enlarged, turned upright by the EXIF orientation; centre-cropped
// to a square first when cropping is allowed, the image is not square and its shorter side is at
// least the width). One line per image on standard output, written when the image is done:
//   "<index> ok <made>" or "<index> refused <reason>"
// Limits: the address space (PLOMAR_THUMB_MAX_AS bytes, 2 GiB), the seconds per image
// (PLOMAR_THUMB_SECONDS, 30; the process ends when they are exceeded) and the pixels of an
// image (PLOMAR_THUMB_MAX_PIXELS, 100 million).

#include <vips/vips.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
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

VipsSource* openSource(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  VipsSource* s = vips_source_new_from_descriptor(fd);
  ::close(fd);  // the source keeps its own duplicate
  return s;
}

// One rendition into "<base><suffix>", written aside and moved into place.
bool makeRendition(const std::string& source, const Rendition& r, bool crop, const std::string& output,
                   std::string& why) {
  VipsSource* in = openSource(source);
  if (!in) {
    why = std::strerror(errno);
    return false;
  }
  VipsImage* thumb = nullptr;
  int failed = crop ? vips_thumbnail_source(in, &thumb, r.width, "height", r.height, "size", VIPS_SIZE_DOWN, "crop",
                                            VIPS_INTERESTING_CENTRE, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr)
                    : vips_thumbnail_source(in, &thumb, r.width, "height", r.height, "size", VIPS_SIZE_DOWN,
                                            "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
  g_object_unref(in);
  if (failed) {
    why = lastError();
    return false;
  }
  std::string part = output + ".part";
  ::unlink(part.c_str());
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    g_object_unref(thumb);
    why = std::strerror(errno);
    return false;
  }
  VipsTarget* target = vips_target_new_to_descriptor(fd);
  failed = vips_jpegsave_target(thumb, target, "Q", r.quality, "strip", TRUE, nullptr);
  g_object_unref(target);
  ::close(fd);
  g_object_unref(thumb);
  if (failed || gWarned) {
    why = failed ? lastError() : "the image is damaged";
    ::unlink(part.c_str());
    return false;
  }
  if (::rename(part.c_str(), output.c_str()) != 0) {
    why = std::strerror(errno);
    ::unlink(part.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  rlim_t as = envNumber("PLOMAR_THUMB_MAX_AS", 2ull << 30);
  struct rlimit limit = {as, as};
  ::setrlimit(RLIMIT_AS, &limit);
  const unsigned seconds = static_cast<unsigned>(envNumber("PLOMAR_THUMB_SECONDS", 30));
  const double maxPixels = static_cast<double>(envNumber("PLOMAR_THUMB_MAX_PIXELS", 100'000'000));

  std::vector<Rendition> renditions;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    Rendition r;
    if (!parseRendition(argv[i], r)) {
      std::fprintf(stderr, "plomar-thumbnailer: bad rendition %s\n", argv[i]);
      return 2;
    }
    renditions.push_back(r);
  }
  if (i >= argc || renditions.empty() || (argc - i - 1) % 2 != 0) {
    std::fprintf(stderr, "usage: plomar-thumbnailer <rendition>... -- <source> <output base>...\n");
    return 2;
  }
  if (VIPS_INIT(argv[0])) return 3;
  vips_cache_set_max(0);
  g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, onWarning, nullptr);

  int index = 0;
  for (++i; i + 1 < argc; i += 2, ++index) {
    std::string source = argv[i];
    std::string base = argv[i + 1];
    ::alarm(seconds);
    gWarned = false;
    VipsSource* in = openSource(source);
    VipsImage* header = in ? vips_image_new_from_source(in, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr) : nullptr;
    if (in) g_object_unref(in);
    if (!header) {
      std::printf("%d refused %s\n", index, in ? lastError().c_str() : std::strerror(errno));
      std::fflush(stdout);
      continue;
    }
    const int w = vips_image_get_width(header);
    const int h = vips_image_get_height(header);
    g_object_unref(header);
    if (static_cast<double>(w) * h > maxPixels) {
      std::printf("%d refused %dx%d is beyond the pixel limit\n", index, w, h);
      std::fflush(stdout);
      continue;
    }
    std::string made, why;
    for (const Rendition& r : renditions) {
      const int shorter = w < h ? w : h;
      const bool crop = r.mayCrop && w != h && r.width <= shorter;
      std::string reason;
      if (makeRendition(source, r, crop, base + r.suffix, reason)) {
        made += made.empty() ? r.suffix : "," + r.suffix;
      } else if (why.empty()) {
        why = reason;
      }
    }
    if (made.empty())
      std::printf("%d refused %s\n", index, why.c_str());
    else
      std::printf("%d ok %s\n", index, made.c_str());
    std::fflush(stdout);
  }
  ::alarm(0);
  vips_shutdown();
  return 0;
}
