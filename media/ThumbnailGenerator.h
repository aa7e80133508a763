#pragma once
// Makes the three JPEG renditions ("_THINT", "_THSML", "_THTIN") of up to 25 backed-up images in a
// copy of each image's folder hierarchy under a destination folder.
//
// The images are read, measured and scaled (libvips) by the rendition tool plomar-thumbnailer, one
// child process per batch that takes the account's rights before it reads anything, opens each
// image without following a link, tells its type by its content and uses only the loaders of the
// accepted types; it runs under an address-space limit and a time limit per image, so a hostile
// file (truncated, not an image, absurd dimensions) costs one refused image and a trace line; a
// fresh process takes the images after one that ended the tool. EXIF orientation is honoured.
// Without an account (setAccount) no image is read. The tool hands the renditions back on its
// output; the generator writes them into rendition folders it makes one level at a time below
// the destination folder it holds open, never through a link, and keeps them root's.
//
// One generator serves one batch on one thread: fill it (saveSourceFilesList), then
// generateThumbnailsSync(). The closing notice runs on the generator's own serial queue, which the
// destructor drains.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace platform {
class SerialQueue;
}

class ThumbnailGenerator;

class Thumbnailhandler {
 public:
  virtual ~Thumbnailhandler() = default;
  virtual void didThumbnailGeneratorStarted(ThumbnailGenerator* generator) = 0;
  virtual void didThumbnailGeneratorFinished(ThumbnailGenerator* generator) = 0;
  virtual void didThumbnailGenerationFailed(ThumbnailGenerator* generator) = 0;
};

struct ThumbnailSize {
  double width = 0;
  double height = 0;
};

class ThumbnailGenerator {
 public:
  static constexpr const char* kSourceListName = "source.hvthmtxt";
  static constexpr std::size_t kBatchSize = 25;
  // Images above this many pixels are refused before any tool reads them.
  static constexpr std::uint64_t kMaxPixels = 100'000'000;
  // Limits of every tool process.
  static constexpr std::uint64_t kToolAddressSpace = 2ull << 30;
  static constexpr std::chrono::seconds kToolTimeout{30};  // per image

  ThumbnailGenerator();
  ~ThumbnailGenerator();
  ThumbnailGenerator(const ThumbnailGenerator&) = delete;
  ThumbnailGenerator& operator=(const ThumbnailGenerator&) = delete;

  void setInternediateSize1(ThumbnailSize s) { mIntermediateSize1 = s; }
  void setIntermediateSize2(ThumbnailSize s) { mIntermediateSize2 = s; }
  void setIntermediateSize3(ThumbnailSize s) { mIntermediateSize3 = s; }
  ThumbnailSize intermediateSize1() const { return mIntermediateSize1; }
  ThumbnailSize intermediateSize2() const { return mIntermediateSize2; }
  ThumbnailSize intermediateSize3() const { return mIntermediateSize3; }
  void setDestinationFolder(const std::string& folder) { mDestinationFolder = folder; }
  const std::string& destinationFolder() const { return mDestinationFolder; }
  void setDelegate(Thumbnailhandler* delegate) { thumbnailDelegate = delegate; }
  // The account whose rights the images are read with (the profile that owns the backup).
  void setAccount(uid_t uid, gid_t gid) { account_ = std::make_pair(uid, gid); }

  void saveSourceFilesList(const std::string& path);
  void writeSourceFilesList();
  bool isSupportedFileType(const std::string& path) const;
  static bool isSupportedExtension(const std::string& path);

  void generateThumbnailsSync();

  // Renditions of the last run that were asked for and not made (full output paths).
  const std::vector<std::string>& failedRenditions() const { return failedRenditions_; }
  // Number of renditions the last run made.
  std::size_t madeRenditions() const { return madeRenditions_; }

  // The rendition tool (plomar-thumbnailer); tests point it at the build's copy.
  static void setToolPath(const std::string& path);
  static std::string getToolPath();
  // The image's rendition folder under `destination`, ending in "/"; "" when it cannot be made
  // (a link or another owner's item on the way, a name that is not one plain component).
  static std::string createDestinationHeirarchy(const std::string& destination, const std::string& source);
  // Largest rendition the tool may hand back.
  static constexpr std::size_t kMaxRenditionBytes = 32u << 20;

 private:
  void start();

  ThumbnailSize mIntermediateSize1;
  ThumbnailSize mIntermediateSize2;
  ThumbnailSize mIntermediateSize3;
  std::string mDestinationFolder;
  std::vector<std::string> filesListArray;
  Thumbnailhandler* thumbnailDelegate = nullptr;
  std::vector<std::string> failedRenditions_;
  std::size_t madeRenditions_ = 0;
  std::optional<std::pair<uid_t, gid_t>> account_;
  std::unique_ptr<platform::SerialQueue> thumbNailOperatioQueue;
};
