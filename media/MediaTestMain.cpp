// Points the thumbnail generator at this build's rendition tool before any test runs, and makes
// the uploads run the daemon's engine upload once every library is initialised.
#include <gtest/gtest.h>

#include "media/ThumbnailGenerator.h"
#include "qarn/uploads/Backup.h"

namespace {

class EngineUploadEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Backup::registerAsEngineUpload(); }
  void TearDown() override { setEngineUploadFactory(nullptr); }
};

const bool kToolSet = [] {
  ThumbnailGenerator::setToolPath(PLOMAR_THUMBNAILER_BUILT);
  ::testing::AddGlobalTestEnvironment(new EngineUploadEnvironment);
  return true;
}();

}  // namespace
