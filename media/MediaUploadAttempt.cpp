/*
 * Prepares one upload attempt: the key text goes to a secret file where one is needed, then the
 * uploader is made from the settings.
 */
#include "media/MediaUploadAttempt.h"

MediaUploadAttempt makeMediaUploadAttempt(EngineUploadSettings& settings, bool isDefaultKey, const std::string& keyText) {
  MediaUploadAttempt attempt;
  // The caller reuses the settings, so the path of an earlier attempt's key file must go first.
  settings.privateKeyPath.clear();
  if (!isDefaultKey && !keyText.empty()) {
    attempt.keyFiles = EngineSecretFiles::create();
    if (attempt.keyFiles) settings.privateKeyPath = attempt.keyFiles->writeSecret("private-key", keyText);
    if (settings.privateKeyPath.empty()) return attempt;
  }
  attempt.run = makeEngineUploadWrapper(settings);
  return attempt;
}
