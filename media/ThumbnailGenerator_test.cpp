#include "media/ThumbnailGenerator.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>

#include "media/TestImages.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "testing/TestSupport.h"
#include "testing/TraceCapture.h"

namespace {

class Outcome : public Thumbnailhandler {
 public:
  void didThumbnailGeneratorStarted(ThumbnailGenerator*) override {}
  void didThumbnailGeneratorFinished(ThumbnailGenerator*) override { set("finished"); }
  void didThumbnailGenerationFailed(ThumbnailGenerator*) override { set("failed"); }
  std::string wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !what_.empty(); });
    return what_;
  }

 private:
  void set(const char* w) {
    std::lock_guard lock(m_);
    what_ = w;
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::string what_;
};

struct GeneratorRun {
  plomartest::TempDir dir{"media-gen"};
  std::string dest = dir / "dest";
  Outcome outcome;
  ThumbnailGenerator generator;
  GeneratorRun() {
    std::filesystem::create_directories(dest);
    generator.setInternediateSize1({1280, 960});
    generator.setIntermediateSize2({135, 135});
    generator.setIntermediateSize3({40, 40});
    generator.setDestinationFolder(dest);
    generator.setDelegate(&outcome);
  }
  std::string image(const std::string& name, int w, int h, int orientation = 0) {
    std::string p = dir / ("src/" + name);
    std::filesystem::create_directories(dir / "src");
    EXPECT_TRUE(mediatest::writeImage(p, w, h, orientation));
    return p;
  }
  std::string rendition(const std::string& source, const std::string& suffix) { return dest + source + suffix; }
  std::string generate(const std::vector<std::string>& sources) {
    for (const auto& s : sources) generator.saveSourceFilesList(s);
    generator.writeSourceFilesList();
    generator.generateThumbnailsSync();
    return outcome.wait();
  }
};

TEST(ThumbnailGenerator, RenditionSizesAndCropsFollowTheImageShape) {
  struct Case {
    int w, h;
    std::pair<int, int> intermediate, small, tiny;
  };
  const Case cases[] = {
      {4000, 3000, {1280, 960}, {135, 135}, {40, 40}},  // cropped square, then bounded
      {100, 80, {100, 80}, {100, 80}, {40, 40}},        // never enlarged; too small to crop for _THSML
      {500, 500, {500, 500}, {135, 135}, {40, 40}},     // square: bounded only
      {3000, 600, {1280, 256}, {135, 135}, {40, 40}},
  };
  GeneratorRun run;
  std::vector<std::string> sources;
  for (const Case& c : cases)
    sources.push_back(run.image("p" + std::to_string(c.w) + "x" + std::to_string(c.h) + ".jpg", c.w, c.h));
  ASSERT_EQ(run.generate(sources), "finished");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(sources[i]);
    EXPECT_EQ(mediatest::imageSize(run.rendition(sources[i], "_THINT")), cases[i].intermediate);
    EXPECT_EQ(mediatest::imageSize(run.rendition(sources[i], "_THSML")), cases[i].small);
    EXPECT_EQ(mediatest::imageSize(run.rendition(sources[i], "_THTIN")), cases[i].tiny);
    EXPECT_TRUE(mediatest::isJpeg(run.rendition(sources[i], "_THTIN")));
  }
  EXPECT_EQ(run.generator.madeRenditions(), 3 * std::size(cases));
  EXPECT_FALSE(platform::fileio::exists(run.dest + "/source.hvthmtxt"));
}

TEST(ThumbnailGenerator, ExifOrientationTurnsTheRenditionsUpright) {
  GeneratorRun run;
  std::string rotated = run.image("turned.jpg", 300, 200, 6);  // stored landscape, shown portrait
  ASSERT_EQ(run.generate({rotated}), "finished");
  EXPECT_EQ(mediatest::imageSize(run.rendition(rotated, "_THINT")), std::make_pair(200, 300));
}

TEST(ThumbnailGenerator, HostileFilesAreRefusedWithATraceLineAndTheRestGoesOn) {
  plomartest::TraceCapture traces;
  GeneratorRun run;
  std::string good = run.image("good.png", 64, 48);
  std::string whole = run.image("whole.jpg", 2000, 1500);
  std::string truncated = run.dir / "src/truncated.jpg";
  {
    auto bytes = platform::fileio::readFile(whole);
    ASSERT_TRUE(bytes);
    platform::fileio::atomicWrite(truncated, bytes->substr(0, bytes->size() / 3));
  }
  std::string huge = run.dir / "src/huge.png";
  mediatest::writePngHeaderOnly(huge, 30000, 30000);
  std::string text = run.dir / "src/notes.png";
  platform::fileio::atomicWrite(text, "these are words, not pixels\n");

  ASSERT_EQ(run.generate({truncated, huge, text, good}), "finished");
  for (const std::string& bad : {truncated, huge, text}) {
    SCOPED_TRACE(bad);
    for (const char* suffix : {"_THINT", "_THSML", "_THTIN"})
      EXPECT_FALSE(platform::fileio::exists(run.rendition(bad, suffix)));
    EXPECT_TRUE(traces.anyContains("Thumbnail refused for " + bad));
  }
  EXPECT_EQ(run.generator.failedRenditions().size(), 9u);
  EXPECT_EQ(run.generator.madeRenditions(), 3u);
  EXPECT_EQ(mediatest::imageSize(run.rendition(good, "_THINT")), std::make_pair(64, 48));
}

TEST(ThumbnailGenerator, AMissingImageStopsTheRunAndEmptyEntriesAreSkipped) {
  GeneratorRun run;
  std::string first = run.image("a.png", 30, 20);
  std::string second = run.image("b.png", 30, 20);
  std::string fourth = run.image("d.png", 30, 20);
  platform::Array list = {platform::Value(first), platform::Value(""), platform::Value(second),
                          platform::Value(std::string(run.dir / "src/gone.png")), platform::Value(fourth)};
  ASSERT_TRUE(platform::plist::writeFile(run.dest + "/source.hvthmtxt", platform::Value(list)));
  run.generator.generateThumbnailsSync();
  EXPECT_EQ(run.outcome.wait(), "failed");
  EXPECT_TRUE(platform::fileio::exists(run.rendition(first, "_THTIN")));
  EXPECT_TRUE(platform::fileio::exists(run.rendition(second, "_THTIN")));
  EXPECT_FALSE(platform::fileio::exists(run.rendition(fourth, "_THINT")));
  EXPECT_FALSE(platform::fileio::exists(run.dest + "/source.hvthmtxt"));
}

TEST(ThumbnailGenerator, OnlyAcceptedExtensionsAreCollectedAndTheListIsWrittenAtTheTwentyFifth) {
  GeneratorRun run;
  EXPECT_TRUE(run.generator.isSupportedFileType("/x/PHOTO.JPG"));
  EXPECT_FALSE(run.generator.isSupportedFileType("/x/photo.heic"));
  EXPECT_FALSE(run.generator.isSupportedFileType("/x/README"));
  std::string list = run.dest + "/source.hvthmtxt";
  for (int i = 0; i < 24; ++i) run.generator.saveSourceFilesList("/p/" + std::to_string(i) + ".png");
  run.generator.saveSourceFilesList("/p/skip.heic");
  EXPECT_FALSE(platform::fileio::exists(list));
  run.generator.saveSourceFilesList("/p/24.TIFF");
  auto written = platform::plist::readFile(list);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->asArray().size(), 25u);
  run.generator.saveSourceFilesList("/p/25.gif");
  run.generator.writeSourceFilesList();
  EXPECT_EQ(platform::plist::readFile(list)->asArray().size(), 1u);
}

TEST(ThumbnailGenerator, RenditionFolderRepeatsTheImageFolderUnderTheDestination) {
  plomartest::TempDir dir;
  EXPECT_EQ(ThumbnailGenerator::createDestinationHeirarchy(dir.path(), "/a.jpg"), dir.path() + "/");
  EXPECT_EQ(ThumbnailGenerator::createDestinationHeirarchy(dir.path(), "/Users/ann/Pictures/x.jpg"),
            dir.path() + "/Users/ann/Pictures/");
  EXPECT_TRUE(platform::fileio::isDirectory(dir.path() + "/Users/ann/Pictures"));
}

}  // namespace
