#pragma once
// One attempt of a thumbnail or attribute-list upload. The account's own key, held as text,
// reaches the engine only in a root-only file that lives exactly as long as the attempt.

#include <memory>
#include <string>

#include "engine/EngineSecretFiles.h"
#include "logging/EngineUploadWrapper.h"

struct MediaUploadAttempt {
  std::unique_ptr<EngineSecretFiles> keyFiles;  // declared first: outlives the run
  std::unique_ptr<EngineUploadWrapper> run;     // none when the key file or the uploader could not be made
};

// Sets `settings.privateKeyPath` for this attempt and makes the registered uploader for it.
MediaUploadAttempt makeMediaUploadAttempt(EngineUploadSettings& settings, bool isDefaultKey, const std::string& keyText);
