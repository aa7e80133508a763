#pragma once
// The exclusion rules of one service user and one profile: the default, user, partial-name and
// profile-default lists and the hidden-files switch from the user's entry of the application
// default settings file. Answers whether a path is excluded, which items of a list remain and
// whether a path may be backed up at all.
//
// Prefix rules compare whole path components ("/Library" leaves "/Library2" alone); "/Volumes"
// means the media mount roots of platform/HostPaths. A rule set takes no lock: load it before
// testing and never test while it reloads. Tests may run on any thread.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

class NuberoOperationFileExcludeController {
 public:
  using Strings = std::vector<std::string>;

  // `forEnumeration`: the enumeration's copy of the rules, whose default test excludes the media
  // roots themselves as soon as any default entry is selected.
  explicit NuberoOperationFileExcludeController(bool forEnumeration = false) : forEnumeration_(forEnumeration) {}

  void setUserName(std::string v) { userName_ = std::move(v); }
  void setProfileName(std::string v) { profileName_ = std::move(v); }
  const std::string& userName() const { return userName_; }
  const std::string& profileName() const { return profileName_; }

  void initializeExcludeDictionary();

  bool isPathExcluded(const std::string& path) const;
  // The items that remain, in input order, duplicates dropped. `excluded` (when given) receives
  // the items left out; `stop` (when given) ends the loop early, keeping what remains so far.
  Strings getBackupSetAfterFiltration(const Strings& items, Strings* excluded = nullptr,
                                      const std::function<bool()>& stop = {}) const;
  bool shouldConsiderForBackup(const std::string& path) const;
  // The same test for one item a walk has just read: `linkOrSocket` is what its attributes said,
  // so the item is not looked up again. True when the item is left out.
  bool excludesWalkedItem(const std::string& path, bool linkOrSocket) const;

  bool shouldExcludeUserFile(const std::string& path) const;
  bool shouldExcludeProfileUserDefaultFile(const std::string& path) const;
  bool shouldExcludeDefaultFile(const std::string& path) const;
  bool shouldExcludeHiddenFile(const std::string& path) const;
  static bool shouldExcludeSymbolicLink(const std::string& path);
  // Why a link or socket is left out when nothing but what it is keeps it out (no rule of the
  // user's, no hidden or default exclusion): "Reason: skipping symbolic link" or "Reason:
  // skipping non-regular file", for the backup to name it as skipped. Nothing otherwise.
  std::optional<std::string> uncopyableItemReason(const std::string& path) const;
  // Finder aliases have no Linux counterpart: never an alias.
  static bool isAlias(const std::string& path);

  bool EnableExcludeHiddenFiles() const;
  bool hasRootStarInExcludeList() const;
  void patternReformation();
  platform::Value getExcludeUserInfo() const;
  platform::Value getExcludeInfo() const;
  static Strings getProfileSpecificDefaultExclude(const std::string& home);

  bool isRootStarInExcludeList() const { return isRootStarInExcludeList_; }
  bool allExcludeCount() const { return allExcludeCount_; }
  bool shouldExcludeHiddenFiles() const { return mShouldExcludeHiddenFile_; }

  // True when `path` is `folder` or lies below it (whole components).
  static bool isAtOrBelow(const std::string& path, const std::string& folder);
  // The media mount roots ("/Volumes") and whether a path is one of them or lies below one.
  bool isMediaRoot(const std::string& path) const;
  bool isUnderMediaRoot(const std::string& path) const;

 private:
  using Selection = std::map<std::string, bool>;
  static Selection selection(const platform::Value& dict, bool selectedOnly);
  bool listTest(const Selection& list, const Strings& folders, const std::string& path) const;
  // `linkOrSocket`: the item's kind when known, else it is looked up.
  bool considered(const std::string& path, std::optional<bool> linkOrSocket) const;
  static Strings foldersOf(const Selection& list);
  bool partialNameTest(const std::string& path) const;
  bool unionExcludes(const std::string& path) const;
  std::string profileHome() const;

  bool forEnumeration_ = false;
  std::string userName_;
  std::string profileName_;
  Selection mDefaultDict_;  // as read, unselected entries kept
  bool defaultLoaded_ = false;
  Selection mUserDict_;
  Selection mUserPartialFilenameDict_;
  Strings mUserPartialFilenameDictEscaped_;
  Selection mprofileUserDefaultDict_;
  // Folders whose contents the user and profile-default lists exclude, found at load.
  Strings userFolders_;
  Strings profileFolders_;
  Strings mediaRoots_;
  bool mShouldExcludeHiddenFile_ = false;
  bool isRootStarInExcludeList_ = false;
  std::map<std::string, bool> allDictExcludeRecords_;
  bool allExcludeCount_ = false;
};
