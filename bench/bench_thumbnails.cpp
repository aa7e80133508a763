// The three thumbnail renditions of 12-megapixel photos made by ThumbnailGenerator (batches of
// 25, as the thumbnail queue runs them) beside `vipsthumbnail` making the same three sizes of the
// same photos in the same run. The photos are made once in a temporary folder; BENCH_THUMB_PHOTOS
// sets how many: 60 by default, because 200 takes some four minutes on a busy shared machine
// (about two 12-megapixel photos a second for either side); the last line names the count.
#include <benchmark/benchmark.h>

#include "bench/BenchRatio.h"
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "media/ThumbnailGenerator.h"
#include "platform/FileIO.h"
#include "platform/Process.h"

namespace {

namespace fs = std::filesystem;

struct Photos {
  std::string root;
  std::vector<std::string> paths;
  // The account the photos belong to, whose rights the generator reads them with: nobody when
  // the bench runs as root (as the daemon does), else the user running it.
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
};

int photoCount() {
  const char* v = std::getenv("BENCH_THUMB_PHOTOS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 60;
}

// Eight different 4000 x 3000 pictures (smooth shapes with a little grain, like a photo), copied
// to the number of photos asked for.
Photos& photos() {
  static Photos p = [] {
    Photos p;
    std::string templ = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/bench-thumbs-XXXXXX");
    if (!::mkdtemp(templ.data())) std::abort();
    p.root = templ;
    fs::create_directories(p.root + "/photos");
    if (VIPS_INIT("bench_thumbnails")) std::abort();
    std::vector<std::string> bases;
    for (int b = 0; b < 8; ++b) {
      VipsImage *zone = nullptr, *noise = nullptr, *sum = nullptr, *rgb = nullptr, *bytes = nullptr;
      vips_sines(&zone, 4000, 3000, "hfreq", 0.5 + b, "vfreq", 1.0 + b * 0.5, nullptr);
      vips_gaussnoise(&noise, 4000, 3000, "mean", 0.0, "sigma", 8.0, nullptr);
      VipsImage* scaled = nullptr;
      vips_linear1(zone, &scaled, 100.0, 128.0, nullptr);
      vips_add(scaled, noise, &sum, nullptr);
      VipsImage* bands[3] = {sum, sum, sum};
      vips_bandjoin(bands, &rgb, 3, nullptr);
      vips_cast_uchar(rgb, &bytes, nullptr);
      std::string path = p.root + "/base" + std::to_string(b) + ".jpg";
      if (vips_jpegsave(bytes, path.c_str(), "Q", 85, nullptr)) std::abort();
      for (VipsImage* im : {zone, noise, scaled, sum, rgb, bytes}) g_object_unref(im);
      bases.push_back(path);
    }
    if (::geteuid() == 0) {
      p.uid = 65534;
      p.gid = 65534;
    }
    ::chmod(p.root.c_str(), 0755);
    for (int i = 0; i < photoCount(); ++i) {
      std::string path = p.root + "/photos/IMG_" + std::to_string(1000 + i) + ".jpg";
      fs::copy_file(bases[i % bases.size()], path);
      if (::chown(path.c_str(), p.uid, p.gid) != 0) std::abort();
      p.paths.push_back(path);
    }
    if (::chown((p.root + "/photos").c_str(), p.uid, p.gid) != 0) std::abort();
    return p;
  }();
  return p;
}

double gOurs = 0;
double gTheirs = 0;

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_ThumbnailGenerator(benchmark::State& state) {
  Photos& p = photos();
  class Quiet : public Thumbnailhandler {
    void didThumbnailGeneratorStarted(ThumbnailGenerator*) override {}
    void didThumbnailGeneratorFinished(ThumbnailGenerator*) override {}
    void didThumbnailGenerationFailed(ThumbnailGenerator*) override {}
  } quiet;
  for (auto _ : state) {
    std::string dest = p.root + "/ours";
    platform::fileio::removeAll(dest);
    fs::create_directories(dest);
    auto start = std::chrono::steady_clock::now();
    std::size_t made = 0;
    for (std::size_t at = 0; at < p.paths.size(); at += ThumbnailGenerator::kBatchSize) {
      ThumbnailGenerator g;
      g.setInternediateSize1({1280, 960});
      g.setIntermediateSize2({135, 135});
      g.setIntermediateSize3({40, 40});
      g.setDestinationFolder(dest);
      g.setDelegate(&quiet);
      g.setAccount(p.uid, p.gid);
      for (std::size_t i = at; i < std::min(p.paths.size(), at + ThumbnailGenerator::kBatchSize); ++i)
        g.saveSourceFilesList(p.paths[i]);
      g.writeSourceFilesList();
      g.generateThumbnailsSync();
      made += g.madeRenditions();
    }
    gOurs = seconds(start);
    if (made != 3 * p.paths.size()) state.SkipWithError("renditions missing");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(p.paths.size()));
}
BENCHMARK(BM_ThumbnailGenerator)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_vipsthumbnail(benchmark::State& state) {
  Photos& p = photos();
  for (auto _ : state) {
    std::string dest = p.root + "/theirs";
    platform::fileio::removeAll(dest);
    fs::create_directories(dest);
    auto start = std::chrono::steady_clock::now();
    struct Size {
      const char* box;
      const char* out;
      bool crop;
    };
    for (const Size& s : {Size{"1280x960>", "%s_THINT.jpg[Q=62,strip]", false},
                          Size{"135x135>", "%s_THSML.jpg[Q=62,strip]", true},
                          Size{"40x40>", "%s_THTIN.jpg[Q=80,strip]", true}}) {
      std::vector<std::string> args = {"--size", s.box, "-o", dest + "/" + s.out};
      if (s.crop) args.insert(args.end(), {"--smartcrop", "centre"});
      args.insert(args.end(), p.paths.begin(), p.paths.end());
      if (platform::runProcess("/usr/bin/vipsthumbnail", args).exitCode != 0) state.SkipWithError("vipsthumbnail failed");
    }
    gTheirs = seconds(start);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(p.paths.size()));
}
BENCHMARK(BM_vipsthumbnail)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ThumbnailGenerator::setToolPath(PLOMAR_THUMBNAILER_BUILT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const bool ran = plomarbench::runChecked("bench_thumbnails");
  const std::string root = photos().root;
  const double n = static_cast<double>(photos().paths.size());
  platform::fileio::removeAll(root);
  if (!ran) return 1;
  if (gOurs > 0 && gTheirs > 0)
    std::printf("photos %.0f: ThumbnailGenerator %.1f images/s, vipsthumbnail %.1f images/s, ratio %.2fx\n", n,
                n / gOurs, n / gTheirs, gOurs / gTheirs);
  return 0;
}
