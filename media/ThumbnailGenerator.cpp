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

std::string& toolPath() {
  static std::string path = PLOMAR_THUMBNAILER;
  return path;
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

void ThumbnailGenerator::setToolPath(const std::string& path) { toolPath() = path; }
std::string ThumbnailGenerator::getToolPath() { return toolPath(); }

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
  // The images up to the first one that is gone, each with its rendition path base.
  struct Job {
    std::string source;
    std::string base;
    bool done = false;
  };
  std::vector<Job> jobs;
  bool complete = true;
  for (const std::string& source : entries) {
    if (source.empty()) continue;
    if (!platform::fileio::exists(source)) {
      complete = false;
      break;
    }
    jobs.push_back({source, createDestinationHeirarchy(mDestinationFolder, source) +
                                platform::text::lastPathComponent(source)});
  }
  std::vector<std::string> renditionArgs;
  for (const Kind& k : kinds) {
    char text[128];
    std::snprintf(text, sizeof text, "%s:%.0fx%.0f:%s:%d", k.suffix, std::max(1.0, k.size.width),
                  std::max(1.0, k.size.height), k.quality, k.mayCrop ? 1 : 0);
    renditionArgs.push_back(text);
  }
  auto refuse = [&](Job& job, const std::string& why) {
    job.done = true;
    traceLine("Thumbnail refused for " + job.source + ": " + why);
    for (const Kind& k : kinds) {
      ::unlink((job.base + k.suffix).c_str());  // a stale file from an earlier run never counts
      failedRenditions_.push_back(job.base + k.suffix);
    }
  };
  // One tool process for the images still to do; when an image ends it (a limit, a crash), that
  // image is refused and a fresh process takes the rest.
  std::size_t next = 0;
  while (next < jobs.size()) {
    platform::ProcessOptions options;
    options.executable = toolPath();
    options.arguments = renditionArgs;
    options.arguments.push_back("--");
    for (std::size_t j = next; j < jobs.size(); ++j) {
      options.arguments.push_back(jobs[j].source);
      options.arguments.push_back(jobs[j].base);
    }
    options.extraEnvironment = {{"MALLOC_ARENA_MAX", "2"},
                                {"PLOMAR_THUMB_MAX_AS", std::to_string(kToolAddressSpace)},
                                {"PLOMAR_THUMB_SECONDS", std::to_string(kToolTimeout.count())},
                                {"PLOMAR_THUMB_MAX_PIXELS", std::to_string(kMaxPixels)}};
    options.standardError = platform::ProcessOutput::null();
    auto remaining = static_cast<long>(jobs.size() - next);
    platform::RunResult r = platform::runProcess(options, kToolTimeout * (remaining + 1));
    if (!r.started) {
      for (std::size_t j = next; j < jobs.size(); ++j) refuse(jobs[j], "the image tool could not be started");
      break;
    }
    for (const std::string& line : platform::text::split(r.standardOutput, "\n")) {
      char* end = nullptr;
      long at = std::strtol(line.c_str(), &end, 10);
      if (end == line.c_str() || at < 0 || next + static_cast<std::size_t>(at) >= jobs.size()) continue;
      Job& job = jobs[next + static_cast<std::size_t>(at)];
      std::string rest = platform::text::trim(std::string_view(end));
      if (platform::text::startsWith(rest, "ok ")) {
        job.done = true;
        std::vector<std::string> made = platform::text::split(rest.substr(3), ",");
        for (const Kind& k : kinds) {
          std::string path = job.base + k.suffix;
          if (std::find(made.begin(), made.end(), k.suffix) != made.end() && platform::fileio::exists(path)) {
            ++madeRenditions_;
          } else {
            ::unlink(path.c_str());
            failedRenditions_.push_back(path);
            traceLine("Thumbnail not made: " + path);
          }
        }
      } else if (platform::text::startsWith(rest, "refused ")) {
        refuse(job, rest.substr(8));
      }
    }
    std::size_t first = next;
    while (first < jobs.size() && jobs[first].done) ++first;
    if (first == jobs.size()) break;
    bool normalEnd = !r.timedOut && r.exitCode == 0;
    refuse(jobs[first], normalEnd ? std::string("the image tool gave no answer")
                       : r.timedOut ? std::string("the image tool took too long")
                                    : std::string("the image tool ended on it (a limit or a damaged file)"));
    next = first + 1;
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
