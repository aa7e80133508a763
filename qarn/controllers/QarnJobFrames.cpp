/*
 * Builds the progress frames and the finished-file line and sorts engine messages by their reason
 * text. dueProgressFrame limits the rate against a time its caller keeps, then wraps the record's
 * dictionary form through progressFrame.
 */
#include "qarn/controllers/QarnJobFrames.h"

#include <cctype>

#include "foundation/utility/HVUtility.h"

namespace qarn {

namespace {

constexpr double kProgressInterval = 0.25;  // seconds between two "InProgress" frames

}  // namespace

platform::Value progressFrame(const char* jobType, const std::string& state, const std::string& user,
                              const platform::Value& data) {
  return platform::Value::dictionary(
      {{"type", "Progress"}, {"operation", jobType}, {"State", state}, {"UserName", user}, {"data", data}});
}

std::optional<platform::Value> dueProgressFrame(const char* jobType, const std::string& user,
                                                const QarnProgressRecord& progress, bool showPercentage,
                                                platform::Date& last, platform::Date now) {
  // Exactly 0.25 seconds still sends nothing; 0.26 does. `last` stays as it was on this path, so a
  // refused call does not push the next frame back.
  if (now.secondsSince1970 - last.secondsSince1970 <= kProgressInterval) return std::nullopt;
  // Only a frame sent needs the dictionary form.
  platform::Value data = progress.value();
  if (showPercentage) data.set("showPercentage", "Yes");
  last = now;
  return progressFrame(jobType, "InProgress", user, data);
}

std::string fileDoneLine(const std::string& mode, const std::string& name, const std::string& size) {
  std::string time = HVUtility::getSessionLogTime();
  // toupper is undefined for negative values other than EOF, which a plain char above 0x7f can be,
  // hence the cast.
  for (char& c : time) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return " " + mode + " [" + time + "] File: " + name + " File size: " + size;
}

bool isGoneFileError(const std::string& message) {
  return message.find("Reason: No such file or directory") != std::string::npos ||
         message.find("Reason: Path not Found") != std::string::npos;
}

}  // namespace qarn
