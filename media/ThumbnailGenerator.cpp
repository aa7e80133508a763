#include "media/ThumbnailGenerator.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace {

const char* const kPrlimit = "/usr/bin/prlimit";
const char* const kVipsHeader = "/usr/bin/vipsheader";
const char* const kVipsThumbnail = "/usr/bin/vipsthumbnail";

const std::set<std::string>& acceptedExtensions() {
  static const std::set<std::string> set = {"tif", "tiff", "bmp", "dib", "rle", "gif", "jpg",
                                            "jpeg", "jpe", "jfif", "png", "jp2", "psd", "tga"};
  return set;
}

void traceLine(const std::string& line) { platform::trace(platform::TraceKind::Operation, line); }

// Runs an image tool under the address-space limit and the time-out.
platform::RunResult runTool(const std::string& tool, const std::vector<std::string>& toolArguments) {
  platform::ProcessOptions options;
  options.executable = kPrlimit;
  options.arguments = {"--as=" + std::to_string(ThumbnailGenerator::kToolAddressSpace), "--", tool};
  options.arguments.insert(options.arguments.end(), toolArguments.begin(), toolArguments.end());
  // Few malloc arenas, so the address-space limit measures the image and not idle threads.
  options.extraEnvironment = {{"MALLOC_ARENA_MAX", "2"}};
  return platform::runProcess(options, ThumbnailGenerator::kToolTimeout);
}

}  // namespace

ThumbnailGenerator::ThumbnailGenerator()
    : thumbNailOperatioQueue(std::make_unique<platform::SerialQueue>("thumbNailOperatioQueue")) {}

ThumbnailGenerator::~ThumbnailGenerator() { thumbNailOperatioQueue.reset(); }

bool ThumbnailGenerator::isSupportedExtension(const std::string& path) {
  std::string ext = platform::text::pathExtension(path);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return acceptedExtensions().count(ext) != 0;
}

bool ThumbnailGenerator::isSupportedFileType(const std::string& path) const { return isSupportedExtension(path); }

void ThumbnailGenerator::saveSourceFilesList(const std::string& path) {
  if (!isSupportedFileType(path)) return;
  filesListArray.push_back(path);
  if (filesListArray.size() == kBatchSize) writeSourceFilesList();
}

void ThumbnailGenerator::writeSourceFilesList() {
  if (filesListArray.empty()) return;
  platform::Array list;
  for (const std::string& p : filesListArray) list.emplace_back(p);
  std::string listPath = mDestinationFolder + "/" + kSourceListName;
  if (!platform::plist::writeFile(listPath, platform::Value(std::move(list)), platform::plist::Format::Xml, 0600))
    traceLine("Thumbnail source list not written: " + listPath);
  filesListArray.clear();
}

bool ThumbnailGenerator::calImageSize(const std::string& path, float& width, float& height) {
  width = height = 0;
  platform::RunResult r = runTool(kVipsHeader, {path});
  if (!r.started || r.timedOut || r.exitCode != 0) return false;
  // "<file>: <w>x<h> <format>, <bands> bands, <interpretation>, <loader>"; the name may hold anything.
  std::string out = r.standardOutput;
  std::size_t at = out.rfind(": ");
  if (at == std::string::npos) return false;
  unsigned long long w = 0, h = 0;
  if (std::sscanf(out.c_str() + at + 2, "%llux%llu", &w, &h) != 2) return false;
  width = static_cast<float>(w);
  height = static_cast<float>(h);
  return true;
}

std::string ThumbnailGenerator::createDestinationHeirarchy(const std::string& destination,
                                                           const std::string& source) {
  std::vector<std::string> components;
  for (const std::string& c : platform::text::split(source, "/"))
    if (!c.empty()) components.push_back(c);
  std::string current = destination;
  // Every component between the root and the file name, one level at a time.
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (!platform::text::isSafePathComponent(components[i])) return current + "/";
    ::mkdir(current.c_str(), 0700);
    current += "/" + components[i];
  }
  ::mkdir(current.c_str(), 0700);
  return current + "/";
}

bool ThumbnailGenerator::makeRendition(const std::string& source, ThumbnailSize size, const std::string& quality,
                                       bool crop, const std::string& output) {
  // The tool reads options from "[...]" in file names, so it only ever sees names of our own:
  // the source through a link in a private folder, the output written there and moved into place.
  std::string workDir = mDestinationFolder + "/.render-XXXXXX";
  std::vector<char> tmpl(workDir.begin(), workDir.end());
  tmpl.push_back('\0');
  char* made = ::mkdtemp(tmpl.data());
  if (!made) return false;
  std::string dir = made;
  std::string link = dir + "/source";
  std::string rendered = dir + "/rendition.jpg";
  bool ok = false;
  if (::symlink(source.c_str(), link.c_str()) == 0) {
    char box[64];
    std::snprintf(box, sizeof box, "%.0fx%.0f>", std::max(1.0, size.width), std::max(1.0, size.height));
    std::vector<std::string> args = {link, "--size", box};
    if (crop) args.insert(args.end(), {"--smartcrop", "centre"});
    args.insert(args.end(), {"-o", rendered + "[Q=" + quality + ",strip]"});
    platform::RunResult r = runTool(kVipsThumbnail, args);
    // The tool fills a cut-off image with grey and says so only in a warning: such a file is damaged.
    const std::string& warnings = r.standardError;
    bool damaged = warnings.find("read gave") != std::string::npos ||
                   warnings.find("Premature end") != std::string::npos ||
                   warnings.find("truncated") != std::string::npos;
    if (r.started && !r.timedOut && r.exitCode == 0 && !damaged && platform::fileio::exists(rendered)) {
      ok = ::rename(rendered.c_str(), output.c_str()) == 0;
    } else if (r.timedOut) {
      traceLine("Thumbnail tool timed out on " + source);
    } else if (damaged) {
      traceLine("Thumbnail refused for " + source + ": the image is damaged");
    }
  }
  platform::fileio::removeAll(dir);
  if (!ok) ::unlink(output.c_str());  // a stale file from an earlier run never counts as made
  return ok;
}

void ThumbnailGenerator::generateThumbnailsSync() { start(); }

void ThumbnailGenerator::start() {
  failedRenditions_.clear();
  madeRenditions_ = 0;
  if (thumbnailDelegate) thumbnailDelegate->didThumbnailGeneratorStarted(this);
  std::string listPath = mDestinationFolder + "/" + kSourceListName;
  std::vector<std::string> entries;
  if (auto list = platform::plist::readFile(listPath))
    for (const platform::Value& v : list->asArray()) entries.push_back(v.asString());

  struct Kind {
    const char* suffix;
    ThumbnailSize size;
    const char* quality;
    bool mayCrop;
  };
  const Kind kinds[] = {{"_THINT", mIntermediateSize1, "62", false},
                        {"_THSML", mIntermediateSize2, "62", true},
                        {"_THTIN", mIntermediateSize3, "80", true}};
  bool complete = true;
  for (const std::string& source : entries) {
    if (source.empty()) continue;
    if (!platform::fileio::exists(source)) {
      complete = false;
      break;
    }
    float w = 0, h = 0;
    calImageSize(source, w, h);
    std::string folder = createDestinationHeirarchy(mDestinationFolder, source);
    std::string name = platform::text::lastPathComponent(source);
    auto refuse = [&](const std::string& why) {
      traceLine("Thumbnail refused for " + source + ": " + why);
      for (const Kind& k : kinds) failedRenditions_.push_back(folder + name + k.suffix);
    };
    if (w <= 0 || h <= 0) {
      refuse("not an image the tool can read");
      continue;
    }
    if (static_cast<double>(w) * static_cast<double>(h) > static_cast<double>(kMaxPixels)) {
      refuse(std::to_string(static_cast<long long>(w)) + "x" + std::to_string(static_cast<long long>(h)) +
             " is beyond the pixel limit");
      continue;
    }
    for (const Kind& k : kinds) {
      float shorter = std::min(w, h);
      bool crop = k.mayCrop && w != h && !(static_cast<float>(k.size.width) > shorter);
      std::string output = folder + name + k.suffix;
      if (makeRendition(source, k.size, k.quality, crop, output)) {
        ++madeRenditions_;
      } else {
        failedRenditions_.push_back(output);
        traceLine("Thumbnail not made: " + output);
      }
    }
  }
  platform::fileio::removeFile(listPath);
  Thumbnailhandler* delegate = thumbnailDelegate;
  thumbNailOperatioQueue->async([this, delegate, complete] {
    if (!delegate) return;
    if (complete)
      delegate->didThumbnailGeneratorFinished(this);
    else
      delegate->didThumbnailGenerationFailed(this);
  });
}
