// Points the thumbnail generator at this build's rendition tool before any test runs.
#include "media/ThumbnailGenerator.h"

namespace {
const bool kToolSet = [] {
  ThumbnailGenerator::setToolPath(PLOMAR_THUMBNAILER_BUILT);
  return true;
}();
}  // namespace
