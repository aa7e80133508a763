/*
 * Runs ThumbnailGenerator on real image files in a temporary folder and checks which renditions
 * appear, at what size and with what trace lines. GeneratorRun sets up a generator with three
 * sizes, a destination and an account; its generate() collects the sources, writes the list file,
 * starts the run and waits for the verdict that Outcome receives as delegate. The tests then look
 * for the renditions below the destination. The account test changes file owners, so it needs
 * root.
 */
#include "media/ThumbnailGenerator.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "media/TestImages.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/TestSupport.h"
#include "testing/TraceCapture.h"

namespace {

// Turns the closing notice, which arrives on the generator's queue, into a value the test thread
// can wait for. The verdict is never reset, so one Outcome serves one run: a second wait() would
// return the earlier verdict at once.
class Outcome : public Thumbnailhandler {
 public:
  // Ignored on purpose: if the start were recorded, wait() would return before the run has ended.
  void didThumbnailGeneratorStarted(ThumbnailGenerator*) override {}
  void didThumbnailGeneratorFinished(ThumbnailGenerator*) override { set("finished"); }
  void didThumbnailGenerationFailed(ThumbnailGenerator*) override { set("failed"); }
  std::string wait() {
    std::unique_lock lock(m_);
    // The predicate also covers a notice that came before the wait began; what_ is then already
    // set and the call returns without sleeping.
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

// The order of the members matters. They are destroyed from the last to the first, so the
// generator goes first and drains its queue while the outcome it reports to and the folder it
// writes in still exist.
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
    generator.setAccount(::getuid(), ::getgid());  // the images are this process's own
  }
  std::string image(const std::string& name, int w, int h, int orientation = 0) {
    std::string p = dir / ("src/" + name);
    std::filesystem::create_directories(dir / "src");
    // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(mediatest::writeImage(p, w, h, orientation));
    return p;
  }
  // The source is an absolute path, so its leading slash joins it to dest, and the suffix follows
  // the extension: dest "/t/dest" and source "/t/src/a.png" give "/t/dest/t/src/a.png_THINT".
  std::string rendition(const std::string& source, const std::string& suffix) { return dest + source + suffix; }
  std::string generate(const std::vector<std::string>& sources) {
    for (const auto& s : sources) generator.saveSourceFilesList(s);
    // Fewer than 25 sources are not written out by collecting them alone; without this call a
    // short batch would leave no list for the run to read.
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
  // The last case shows both rules. For _THINT the width decides: 3000 shrinks to 1280, and 600 *
  // 1280 / 3000 is 256. For _THSML, bounding without a crop would give 135x27, so 135x135 proves
  // that the square was cut first. Likewise 100x80 would end as 40x32 in _THTIN without the crop.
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
  // Four images with three renditions each make 12; a rendition counted twice or left out would
  // show here.
  EXPECT_EQ(run.generator.madeRenditions(), 3 * std::size(cases));
  // The run uses up the list file, so a later run cannot take the same images again.
  EXPECT_FALSE(platform::fileio::exists(run.dest + "/source.hvthmtxt"));
}

TEST(ThumbnailGenerator, ExifOrientationTurnsTheRenditionsUpright) {
  GeneratorRun run;
  std::string rotated = run.image("turned.jpg", 300, 200, 6);  // stored landscape, shown portrait
  ASSERT_EQ(run.generate({rotated}), "finished");
  // Both sides are below 1280x960, so no scaling takes place and the swap from 300x200 to 200x300
  // can only come from the orientation.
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
    // The first third keeps the opening bytes, so the content still looks like a JPEG while the
    // rest of the picture is absent.
    platform::fileio::atomicWrite(truncated, bytes->substr(0, bytes->size() / 3));
  }
  std::string huge = run.dir / "src/huge.png";
  // 30000 x 30000 is 900,000,000 pixels, nine times kMaxPixels, yet the file stays tiny because
  // only a header is written.
  mediatest::writePngHeaderOnly(huge, 30000, 30000);
  std::string text = run.dir / "src/notes.png";
  platform::fileio::atomicWrite(text, "these are words, not pixels\n");

  // The good image stands last, so its renditions prove that the run went on after three refusals.
  // Refused images do not turn the verdict into "failed".
  ASSERT_EQ(run.generate({truncated, huge, text, good}), "finished");
  for (const std::string& bad : {truncated, huge, text}) {
    SCOPED_TRACE(bad);
    for (const char* suffix : {"_THINT", "_THSML", "_THTIN"})
      EXPECT_FALSE(platform::fileio::exists(run.rendition(bad, suffix)));
    EXPECT_TRUE(traces.anyContains("Thumbnail refused for " + bad));
  }
  // Failures are counted per rendition, not per image: three refused files times three suffixes.
  EXPECT_EQ(run.generator.failedRenditions().size(), 9u);
  EXPECT_EQ(run.generator.madeRenditions(), 3u);
  EXPECT_EQ(mediatest::imageSize(run.rendition(good, "_THINT")), std::make_pair(64, 48));
}

TEST(ThumbnailGenerator, AMissingImageStopsTheRunAndEmptyEntriesAreSkipped) {
  GeneratorRun run;
  std::string first = run.image("a.png", 30, 20);
  std::string second = run.image("b.png", 30, 20);
  std::string fourth = run.image("d.png", 30, 20);
  // The list is written by hand to place an empty entry and a path without a file among real
  // images. The images before the gap must be done and the one after it must not, which shows
  // where the run stopped.
  platform::Array list = {platform::Value(first), platform::Value(""), platform::Value(second),
                          platform::Value(std::string(run.dir / "src/gone.png")), platform::Value(fourth)};
  ASSERT_TRUE(platform::plist::writeFile(run.dest + "/source.hvthmtxt", platform::Value(list)));
  run.generator.generateThumbnailsSync();
  EXPECT_EQ(run.outcome.wait(), "failed");
  EXPECT_TRUE(platform::fileio::exists(run.rendition(first, "_THTIN")));
  EXPECT_TRUE(platform::fileio::exists(run.rendition(second, "_THTIN")));
  EXPECT_FALSE(platform::fileio::exists(run.rendition(fourth, "_THINT")));
  // The list is removed after a failed run too.
  EXPECT_FALSE(platform::fileio::exists(run.dest + "/source.hvthmtxt"));
}

TEST(ThumbnailGenerator, OnlyAcceptedExtensionsAreCollectedAndTheListIsWrittenAtTheTwentyFifth) {
  GeneratorRun run;
  EXPECT_TRUE(run.generator.isSupportedFileType("/x/PHOTO.JPG"));
  EXPECT_FALSE(run.generator.isSupportedFileType("/x/photo.heic"));
  EXPECT_FALSE(run.generator.isSupportedFileType("/x/README"));
  std::string list = run.dest + "/source.hvthmtxt";
  for (int i = 0; i < 24; ++i) run.generator.saveSourceFilesList("/p/" + std::to_string(i) + ".png");
  // This path must not count: with 24 accepted ones before it, counting it would make 25 and write
  // the list too early.
  run.generator.saveSourceFilesList("/p/skip.heic");
  EXPECT_FALSE(platform::fileio::exists(list));
  run.generator.saveSourceFilesList("/p/24.TIFF");
  auto written = platform::plist::readFile(list);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->asArray().size(), 25u);
  // After the automatic write the collection starts again from empty, so the next write replaces
  // the file with one entry instead of adding a 26th.
  run.generator.saveSourceFilesList("/p/25.gif");
  run.generator.writeSourceFilesList();
  EXPECT_EQ(platform::plist::readFile(list)->asArray().size(), 1u);
}

TEST(ThumbnailGenerator, RenditionFolderRepeatsTheImageFolderUnderTheDestination) {
  plomartest::TempDir dir;
  // An image directly under the root has no folder to repeat, so the result is the destination
  // itself with a single slash at the end.
  EXPECT_EQ(ThumbnailGenerator::createDestinationHeirarchy(dir.path(), "/a.jpg"), dir.path() + "/");
  EXPECT_EQ(ThumbnailGenerator::createDestinationHeirarchy(dir.path(), "/Users/ann/Pictures/x.jpg"),
            dir.path() + "/Users/ann/Pictures/");
  EXPECT_TRUE(platform::fileio::isDirectory(dir.path() + "/Users/ann/Pictures"));
}

// Two accounts, root and 65534, and the images of the second one's folder: the tool reads with the
// rights of the account it is given, opens no link and takes only the accepted image types by
// their content, so the account gets no thumbnail of what it could not read itself.
TEST(ThumbnailGenerator, AnImageIsReadWithTheAccountsRightsOnlyAndNeverThroughALink) {
  constexpr uid_t kOther = 65534;
  plomartest::TraceCapture traces;
  GeneratorRun run;
  // The other account must be able to pass through the temporary folder; otherwise even its own
  // picture would be refused, and for the wrong reason.
  ASSERT_EQ(::chmod(run.dir.path().c_str(), 0755), 0);
  const std::string home = run.dir / "home";
  const std::string hidden = run.dir / "rootonly";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(hidden);
  ASSERT_EQ(::chown(home.c_str(), kOther, kOther), 0);
  // The picture inside is itself readable by everyone (0644), so only the closed folder keeps the
  // other account away from it.
  ASSERT_EQ(::chmod(hidden.c_str(), 0700), 0);
  auto picture = [&](const std::string& path, uid_t owner, mode_t mode) {
    EXPECT_TRUE(mediatest::writeImage(path, 48, 32));
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  const std::string own = picture(home + "/own.png", kOther, 0644);
  // The folder belongs to the other account but the file is root's with mode 0600, so owning the
  // folder must not be enough to get a thumbnail.
  const std::string rootOnly = picture(home + "/secret.png", 0, 0600);
  const std::string hiddenImage = picture(hidden + "/private.png", 0, 0644);
  const std::string link = home + "/link.png";
  ASSERT_EQ(::symlink(hiddenImage.c_str(), link.c_str()), 0);
  // lchown changes the link itself; chown would follow it and give the hidden picture away to the
  // other account.
  ASSERT_EQ(::lchown(link.c_str(), kOther, kOther), 0);
  // A picture in a format outside the accepted ones, named as a PNG.
  const std::string pixmap = home + "/pixmap.png";
  // Two by two pixels of three bytes each are the 12 bytes after the header, so the pixmap is
  // complete and is refused for its format, not for damage.
  platform::fileio::atomicWrite(pixmap, std::string("P6\n2 2\n255\n") + std::string(12, '\x7f'), 0644);
  ASSERT_EQ(::chown(pixmap.c_str(), kOther, kOther), 0);

  struct Case {
    const char* account;
    uid_t uid;
    std::vector<std::string> made, refused;
  };
  // Root could read the link's target, so the refusal in the second case comes from the link
  // itself and not from missing rights.
  const Case cases[] = {
      {"the folder's owner", kOther, {own}, {rootOnly, link, pixmap}},
      {"root", 0, {own, rootOnly}, {link, pixmap}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    // Each account gets a new destination, so renditions made for one cannot pass for those of the
    // other.
    GeneratorRun batch;
    batch.generator.setAccount(c.uid, c.uid);
    ASSERT_EQ(batch.generate({own, rootOnly, link, pixmap}), "finished");
    for (const std::string& image : c.made)
      for (const char* suffix : {"_THINT", "_THSML", "_THTIN"})
        EXPECT_TRUE(mediatest::isJpeg(batch.rendition(image, suffix))) << image << suffix;
    for (const std::string& image : c.refused) {
      for (const char* suffix : {"_THINT", "_THSML", "_THTIN"})
        EXPECT_FALSE(platform::fileio::exists(batch.rendition(image, suffix))) << image << suffix;
      EXPECT_TRUE(traces.anyContains("Thumbnail refused for " + image)) << image;
    }
    // That is 3 for the folder's owner and 6 for root.
    EXPECT_EQ(batch.generator.madeRenditions(), 3 * c.made.size());
  }
  // Without an account no image is read.
  GeneratorRun nobody;
  // Built by hand because GeneratorRun sets an account in its constructor; nobody lends only its
  // destination and outcome. The picture used is a readable one, so the absent account alone
  // explains why nothing is made.
  ThumbnailGenerator unset;
  unset.setInternediateSize1({1280, 960});
  unset.setIntermediateSize2({135, 135});
  unset.setIntermediateSize3({40, 40});
  unset.setDestinationFolder(nobody.dest);
  unset.setDelegate(&nobody.outcome);
  unset.saveSourceFilesList(own);
  unset.writeSourceFilesList();
  unset.generateThumbnailsSync();
  EXPECT_EQ(nobody.outcome.wait(), "finished");
  EXPECT_EQ(unset.madeRenditions(), 0u);
  EXPECT_FALSE(platform::fileio::exists(nobody.rendition(own, "_THINT")));
}

// A link planted among the rendition folders is never followed: nothing is made where it points.
TEST(ThumbnailGenerator, ALinkInTheRenditionFoldersIsNotFollowed) {
  GeneratorRun run;
  const std::string image = run.image("pic.png", 40, 30);
  const std::string elsewhere = run.dir / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // The first folder of the image's path, under the destination, points elsewhere.
  const std::string first = platform::text::split(image.substr(1), "/").front();
  ASSERT_EQ(::symlink(elsewhere.c_str(), (run.dest + "/" + first).c_str()), 0);
  EXPECT_EQ(ThumbnailGenerator::createDestinationHeirarchy(run.dest, image), "");
  // A folder that cannot be made costs the image its renditions but does not fail the run.
  ASSERT_EQ(run.generate({image}), "finished");
  EXPECT_EQ(run.generator.madeRenditions(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

}  // namespace
