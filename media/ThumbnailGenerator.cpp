/*
 * Makes three renditions of each listed image by running a separate tool under the rights of a
 * local account. Paths are gathered into a property list in the destination folder, and start()
 * reads that list back, asks the tool for the images and stores the bytes it prints. Each image
 * ends either as answered or as refused, and the counters and the failed list record which. Image
 * data is decoded in the tool's process, so a damaged picture ends that process and not this one.
 * The delegate hears of the end on the generator's serial queue.
 */
#include "media/ThumbnailGenerator.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/text/HVLocalizedString.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/SafeFile.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace {

// Lower case and without the dot, as isSupportedExtension() looks them up.
const std::set<std::string>& acceptedExtensions() {
  static const std::set<std::string> set = {"tif", "tiff", "bmp", "dib", "rle", "gif", "jpg",
                                            "jpeg", "jpe", "jfif", "png", "jp2", "psd", "tga"};
  return set;
}

void traceLine(const std::string& line) { platform::trace(platform::TraceKind::Operation, line); }

// One path for the whole process: setToolPath() changes the tool of all generators. Empty means
// not set.
std::string& setPath() {
  static std::string path;
  return path;
}

// The tool set by a test, else the one the key table names ("ThumbnailToolPath"; a test's table
// names the build's copy), else the installed one.
std::string toolPath() {
  // A path set in code wins over the key table. A table value that is not absolute is ignored in
  // favour of the built-in path.
  if (!setPath().empty()) return setPath();
  const std::string fromTable = HVLocalizedString("ThumbnailToolPath");
  return platform::text::startsWith(fromTable, "/") ? fromTable : std::string(PLOMAR_THUMBNAILER);
}

}  // namespace

ThumbnailGenerator::ThumbnailGenerator()
    : thumbNailOperatioQueue(std::make_unique<platform::SerialQueue>("thumbNailOperatioQueue")) {}

// Blocks queued by start() capture this, so the queue is dropped before the other members are
// destroyed.
ThumbnailGenerator::~ThumbnailGenerator() { thumbNailOperatioQueue.reset(); }

// Goes by the name alone and ignores case, so "A.JPG" is accepted. Whether the content is an image
// shows only when the tool reads it.
bool ThumbnailGenerator::isSupportedExtension(const std::string& path) {
  std::string ext = platform::text::pathExtension(path);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return acceptedExtensions().count(ext) != 0;
}

bool ThumbnailGenerator::isSupportedFileType(const std::string& path) const { return isSupportedExtension(path); }

// Unsupported files are dropped without a trace or an entry in the failed list. A full batch is
// written at once, which also empties the array.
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
  // Emptied even when the write failed, so those paths are not carried into the next batch.
  filesListArray.clear();
}

void ThumbnailGenerator::setToolPath(const std::string& path) { setPath() = path; }
std::string ThumbnailGenerator::getToolPath() { return toolPath(); }

namespace {

// The folders between "/" and the file name of `source`.
std::vector<std::string> folderComponents(const std::string& source) {
  // "/home/a/x.png" gives {"home", "a"}: empty parts from leading or double slashes are dropped,
  // then the file name.
  std::vector<std::string> components;
  for (const std::string& c : platform::text::split(source, "/"))
    if (!c.empty()) components.push_back(c);
  if (!components.empty()) components.pop_back();
  return components;
}

}  // namespace

// Mirrors the source's folders below the destination: "/t/run" and "/home/a/x.png" give
// "/t/run/home/a/". Returns an empty string when the destination cannot be opened or a folder
// cannot be made.
std::string ThumbnailGenerator::createDestinationHeirarchy(const std::string& destination,
                                                           const std::string& source) {
  platform::fileio::UniqueFd root = platform::safefile::openFolder(destination);
  if (!root.valid()) return "";
  const std::vector<std::string> components = folderComponents(source);
  if (!platform::safefile::makeOwnFoldersBelow(root.get(), components, 0700).valid()) return "";
  std::string current = destination;
  for (const std::string& c : components) current += "/" + c;
  return current + "/";
}

void ThumbnailGenerator::generateThumbnailsSync() { start(); }

// Prepares a job for each image, refuses those that cannot be tried, then runs the tool until each
// job is done. Works on the caller's thread; only the closing callback is queued. An absent or
// unreadable list counts as an empty one and ends as finished with nothing made.
void ThumbnailGenerator::start() {
  failedRenditions_.clear();
  madeRenditions_ = 0;
  if (thumbnailDelegate) thumbnailDelegate->didThumbnailGeneratorStarted(this);
  std::string listPath = mDestinationFolder + "/" + kSourceListName;
  std::vector<std::string> entries;
  if (auto list = platform::plist::readFile(listPath))
    for (const platform::Value& v : list->asArray()) entries.push_back(v.asString());

  // One rendition to ask for: the suffix of its file name, its size, the quality as text and
  // whether the tool may crop.
  struct Kind {
    const char* suffix;
    ThumbnailSize size;
    const char* quality;
    bool mayCrop;
  };
  const Kind kinds[] = {{"_THINT", mIntermediateSize1, "62", false},
                        {"_THSML", mIntermediateSize2, "62", true},
                        {"_THTIN", mIntermediateSize3, "80", true}};
  // The images up to the first one that is gone, each with its opened rendition folder.
  struct Job {
    std::string source;
    std::string base;  // the rendition path without its suffix, for the lists and traces
    std::string name;  // the image's file name
    // Kept open so the renditions are written and removed relative to this folder, even if its
    // path is changed meanwhile.
    platform::fileio::UniqueFd folder;
    // Suffixes whose data has been stored. They count as made only when the tool's "ok" line
    // follows.
    std::set<std::string> written;
    bool done = false;
  };
  std::vector<Job> jobs;
  bool complete = true;
  platform::fileio::UniqueFd root = platform::safefile::openFolder(mDestinationFolder);
  for (const std::string& source : entries) {
    if (source.empty()) continue;
    struct stat st {};
    // Looks at the link itself, so a link with a missing target passes here. At the first missing
    // source the list is cut: the images before it are still made, but the run ends as a failed
    // generation.
    if (::lstat(source.c_str(), &st) != 0) {
      complete = false;
      break;
    }
    Job job;
    job.source = source;
    job.name = platform::text::lastPathComponent(source);
    std::string folder = mDestinationFolder;
    for (const std::string& c : folderComponents(source)) folder += "/" + c;
    job.base = folder + "/" + job.name;
    if (root.valid()) job.folder = platform::safefile::makeOwnFoldersBelow(root.get(), folderComponents(source), 0700);
    jobs.push_back(std::move(job));
  }
  std::vector<std::string> renditionArgs;
  // With a size of 1280 x 960 the first argument reads "_THINT:1280x960:62:0". A width or height
  // below 1 is raised to 1.
  for (const Kind& k : kinds) {
    char text[128];
    std::snprintf(text, sizeof text, "%s:%.0fx%.0f:%s:%d", k.suffix, std::max(1.0, k.size.width),
                  std::max(1.0, k.size.height), k.quality, k.mayCrop ? 1 : 0);
    renditionArgs.push_back(text);
  }
  // Fails an image as a whole: all three renditions are removed, even those already stored, and
  // all three go on the failed list.
  auto refuse = [&](Job& job, const std::string& why) {
    job.done = true;
    traceLine("Thumbnail refused for " + job.source + ": " + why);
    for (const Kind& k : kinds) {
      // A stale file from an earlier run, or what came before the tool ended, never counts.
      if (job.folder.valid()) ::unlinkat(job.folder.get(), (job.name + k.suffix).c_str(), 0);
      failedRenditions_.push_back(job.base + k.suffix);
    }
  };
  // Without an account each job is refused here, so the loop below finds nothing to ask and never
  // reads the empty account_.
  for (Job& job : jobs) {
    if (!job.folder.valid()) refuse(job, "its rendition folder could not be made");
    else if (!account_) refuse(job, "no account to read it as");
  }
  // One tool process for the images still to do; when an image ends it (a limit, a crash), that
  // image is refused and a fresh process takes the rest.
  std::size_t next = 0;
  // Each round finishes all jobs or refuses the first open one and moves next past it, so the loop
  // ends. If the tool dies on the third of five images, the first two keep their results, the
  // third is refused and a new process gets the last two.
  while (next < jobs.size()) {
    // The tool counts only the images it was given. With the second of four jobs refused, asked is
    // {0, 2, 3}, and the tool's index 1 means job 2.
    std::vector<std::size_t> asked;  // the tool's index -> job
    for (std::size_t j = next; j < jobs.size(); ++j)
      if (!jobs[j].done) asked.push_back(j);
    if (asked.empty()) break;
    platform::ProcessOptions options;
    options.executable = toolPath();
    options.arguments = {"--account=" + std::to_string(account_->first) + ":" + std::to_string(account_->second)};
    options.arguments.insert(options.arguments.end(), renditionArgs.begin(), renditionArgs.end());
    options.arguments.push_back("--");
    for (std::size_t j : asked) options.arguments.push_back(jobs[j].source);
    options.extraEnvironment = {{"MALLOC_ARENA_MAX", "2"},
                                {"PLOMAR_THUMB_MAX_AS", std::to_string(kToolAddressSpace)},
                                {"PLOMAR_THUMB_SECONDS", std::to_string(kToolTimeout.count())},
                                {"PLOMAR_THUMB_MAX_PIXELS", std::to_string(kMaxPixels)}};
    options.standardError = platform::ProcessOutput::null();
    // Time for one image more than was asked: three images get four times kToolTimeout.
    auto remaining = static_cast<long>(asked.size());
    platform::RunResult r = platform::runProcess(options, kToolTimeout * (remaining + 1));
    if (!r.started) {
      for (std::size_t j : asked) refuse(jobs[j], "the image tool could not be started");
      break;
    }
    const std::string& out = r.standardOutput;
    std::size_t pos = 0;
    // The output mixes text lines with raw bytes: "0 data _THINT 5000" is followed by 5000 bytes,
    // and an "ok" or "refused" line closes the image. An unfinished line or an index out of range
    // ends the reading, and images without an answer stay open.
    while (pos < out.size()) {
      const std::size_t eol = out.find('\n', pos);
      if (eol == std::string::npos) break;
      const std::string line = out.substr(pos, eol - pos);
      pos = eol + 1;
      char* end = nullptr;
      long at = std::strtol(line.c_str(), &end, 10);
      if (end == line.c_str() || at < 0 || static_cast<std::size_t>(at) >= asked.size()) break;
      Job& job = jobs[asked[static_cast<std::size_t>(at)]];
      std::string rest = platform::text::trim(std::string_view(end));
      if (platform::text::startsWith(rest, "data ")) {
        std::vector<std::string> fields = platform::text::split(rest.substr(5), " ");
        const unsigned long long length = fields.size() == 2 ? std::strtoull(fields[1].c_str(), nullptr, 10) : 0;
        const bool known = std::any_of(std::begin(kinds), std::end(kinds),
                                       [&](const Kind& k) { return fields.size() == 2 && fields[0] == k.suffix; });
        // Without a valid length the start of the next line is unknown, so reading stops.
        // Comparing with the bytes left avoids the overflow that adding a huge length to pos could
        // cause.
        if (!known || length == 0 || length > kMaxRenditionBytes || out.size() - pos < length) break;
        if (!job.done &&
            platform::safefile::writeAtomicallyAt(job.folder.get(), job.name + fields[0],
                                                  std::string_view(out).substr(pos, length), 0600))
          job.written.insert(fields[0]);
        // Skips the bytes even when they were not stored, or they would be read as the next line.
        pos += length;
      } else if (platform::text::startsWith(rest, "ok ")) {
        // A rendition whose data never came or could not be written is failed by itself; the
        // others of the image still count. The unlink removes a leftover of an earlier run.
        job.done = true;
        for (const Kind& k : kinds) {
          if (job.written.count(k.suffix)) {
            ++madeRenditions_;
          } else {
            ::unlinkat(job.folder.get(), (job.name + k.suffix).c_str(), 0);
            failedRenditions_.push_back(job.base + k.suffix);
            traceLine("Thumbnail not made: " + job.base + k.suffix);
          }
        }
      } else if (platform::text::startsWith(rest, "refused ")) {
        refuse(job, rest.substr(8));
      }
    }
    // Jobs are asked in order, so the first one still open is taken as the one the tool stopped
    // at.
    std::size_t first = next;
    while (first < jobs.size() && jobs[first].done) ++first;
    if (first == jobs.size()) break;
    bool normalEnd = !r.timedOut && r.exitCode == 0;
    refuse(jobs[first], normalEnd ? std::string("the image tool gave no answer")
                       : r.timedOut ? std::string("the image tool took too long")
                                    : std::string("the image tool ended on it (a limit or a damaged file)"));
    next = first + 1;
  }
  // Removed before the delegate is told, so the upload's walk of this folder does not meet the
  // list.
  platform::fileio::removeFile(listPath);
  Thumbnailhandler* delegate = thumbnailDelegate;
  // The callback comes from the queue and may run before or after start() returns. Failed
  // renditions do not matter here: only a source that was gone leads to the failure call.
  thumbNailOperatioQueue->async([this, delegate, complete] {
    if (!delegate) return;
    if (complete)
      delegate->didThumbnailGeneratorFinished(this);
    else
      delegate->didThumbnailGenerationFailed(this);
  });
}
