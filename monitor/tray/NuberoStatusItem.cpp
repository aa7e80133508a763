/*
 * Turns backup and sync status texts, shared flags and a few files on disk into the tray icon's
 * picture and tooltip. A new text is stored in the optional fields and queues icon state 4, which
 * either starts the sync animation or queues state 0 to settle on a still image. Look, pause and
 * account sync settings are read again at each change, so the result depends on what the files
 * hold when the queued change runs. Tooltip text passes through one setter that masks secrets
 * before it is kept or handed to the tray.
 */
#include "monitor/tray/NuberoStatusItem.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QSystemTrayIcon>
#include <QThread>

#include <algorithm>
#include <cctype>
#include <string>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/settings/SettingsFileWriter.h"
#include "monitor/ui/MonitorIcons.h"
#include "schedule/SchedulesSwitch.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

using platform::Value;
namespace text = platform::text;

namespace {

// Taking each byte as unsigned char matters: tolower is undefined for negative values, which bytes
// of non-ASCII names can be where char is signed.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// An absent text matches no prefix, so callers may pass the optional fields without testing them
// first.
bool beginsWith(const std::optional<std::string>& s, std::string_view prefix) {
  return s && text::startsWith(*s, prefix);
}

bool is(const std::optional<std::string>& s, std::string_view value) { return s && *s == value; }

// A file that can't be read, or whose root isn't a dictionary, yields an empty dictionary, so
// callers look up keys without a separate error path.
Value readPlist(const std::string& path) {
  std::optional<Value> v = platform::plist::readFile(path);
  return v && v->isDictionary() ? *v : Value::dictionary();
}

// These are compared whole and case-sensitively with the incoming sync text. If the sender's
// wording changed, say to "Paused.", applySyncState would take it for activity.
constexpr std::string_view kUpToDate = "All files are up to date";
constexpr std::string_view kPaused = "Paused";
constexpr std::string_view kCancelled = "The account has been cancelled";


}  // namespace

// Members are built in the order the header declares them, so mImage exists when both animators
// receive its address. Keep its declaration above theirs.
NuberoStatusItem::NuberoStatusItem(QSystemTrayIcon* tray, Context context, QObject* parent)
    : QObject(parent),
      mContext(std::move(context)),
      mImage(tray),
      mSyncMenuAnimator(&mImage, this),
      mSyncBWMenuAnimator(&mImage, this) {}

// ---- look ------------------------------------------------------------------------------------

bool NuberoStatusItem::isMonochrome() const {
  // Calling an empty std::function throws, so each Context callback is tested before use; an unset
  // one counts as no user.
  const std::string user = mContext.accountUser ? mContext.accountUser() : std::string();
  if (user.empty()) return false;
  const Value settings = readPlist(text::standardizePath(text::format(HVLocalizedString("AppDefaultSettings"), {"%@"})));
  // The user's entry is looked up as spelled here, whereas isSyncEnabledForAccount lower-cases the
  // name for its own list.
  return settings[user]["MonochromeMenuIcon"].toBool();
}

// Only ready-made animation frames need rebuilding. Still images look up mDarkMode whenever they
// are set, and frames not built yet will pick it up on the first sync activity.
void NuberoStatusItem::setDarkModeEnabled(bool dark) {
  if (dark == mDarkMode) return;
  mDarkMode = dark;
  if (mSyncAnimationsBuilt) buildSyncAnimations();
}

QString NuberoStatusItem::monochromeNameForKey(const std::string& key) const {
  return MonitorIcons::nameForKey(key, mDarkMode);
}

void NuberoStatusItem::buildSyncAnimations() {
  std::vector<MenuIconAnimation::Frame> colour, mono;
  // Frames are stored from image 5 down to image 1, and that is the order handed to the animators.
  for (int i = 5; i >= 1; --i) {
    const QString c = QStringLiteral("sync_menucol%1").arg(i);
    colour.push_back({c, MonitorIcons::imageNamed(c)});
    QString m = QStringLiteral("sync_menubw%1").arg(i);
    QIcon icon;
    // The dark variant is tried first, and the name gains its suffix only if that image loads, so
    // name and picture stay in step. For i = 3 in dark mode the frame is "sync_menubw3_alt", or
    // "sync_menubw3" when the former is missing.
    if (mDarkMode) icon = MonitorIcons::imageNamed(m + "_alt");
    if (!icon.isNull()) m += "_alt";
    else icon = MonitorIcons::imageNamed(m);
    mono.push_back({m, icon});
  }
  mSyncMenuAnimator.setAnimatingIcons(std::move(colour));
  mSyncBWMenuAnimator.setAnimatingIcons(std::move(mono));
  mSyncAnimationsBuilt = true;
}

// ---- shared files ----------------------------------------------------------------------------

bool NuberoStatusItem::readBoolText(const std::string& path) {
  std::optional<std::string> t = platform::fileio::readFile(path, 64);
  if (!t) return false;
  const std::string v = lower(text::trim(*t));
  // Anything else, an empty file or "0" included, means false; " TRUE " counts as true after
  // trimming and lower-casing.
  return v == "1" || v == "true" || v == "yes";
}

std::string NuberoStatusItem::pauseFilePath() const {
  const std::string user = mContext.currentscheduleuser ? mContext.currentscheduleuser() : std::string();
  // The user name becomes part of a path, so a name that isn't a safe single component gives no
  // path at all. isPauseFileSet skips an empty path.
  if (user.empty() || !text::isSafePathComponent(user)) return {};
  const std::string bandwidth = text::standardizePath(text::format(HVLocalizedString("BandwidthThrottleFilePathForQarn"), {user}));
  // Only the folder of the bandwidth path is used: "/a/u/bw.txt" would give "/a/u/pause.txt".
  return text::appendingPathComponent(text::deletingLastPathComponent(bandwidth), "pause.txt");
}

std::string NuberoStatusItem::operationPauseFilePath() const {
  const std::string user = mContext.currentscheduleuser ? mContext.currentscheduleuser() : std::string();
  if (user.empty() || !text::isSafePathComponent(user)) return {};
  return text::appendingPathComponent(text::standardizePath(text::format(HVLocalizedString("RootUserFolder"), {user})), "pause.txt");
}

// The answer is stored with the user it was given for, because isPauseFileSet honours it only
// while that same user's job is current. An answer recorded with no user is never used, as that
// method returns before comparing names.
bool NuberoStatusItem::setPauseState(bool paused) {
  mConfirmedPause = paused;
  mConfirmedPauseUser = mContext.currentscheduleuser ? mContext.currentscheduleuser() : std::string();
  return true;
}

bool NuberoStatusItem::isPauseFileSet() const {
  const std::string user = mContext.currentscheduleuser ? mContext.currentscheduleuser() : std::string();
  if (user.empty()) return false;
  // The first test asks whether an answer exists, not whether it is true: a confirmed "not paused"
  // also ends here and the files aren't consulted.
  if (mConfirmedPause && mConfirmedPauseUser == user) return *mConfirmedPause;
  // Both files are the daemon's; the one written last says how the job stands.
  std::string newest;
  std::optional<std::pair<long long, long>> newestTime;
  for (const std::string& path : {pauseFilePath(), operationPauseFilePath()}) {
    struct stat st {};
    // Missing files and anything other than a regular file drop out, so one valid file is enough
    // to decide.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::pair<long long, long> t{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    // Pairs compare seconds first, then nanoseconds: (100, 5) is newer than (99, 900). On an exact
    // tie the first path, from pauseFilePath, is kept.
    if (!newestTime || t > *newestTime) {
      newestTime = t;
      newest = path;
    }
  }
  return !newest.empty() && readBoolText(newest);
}

bool NuberoStatusItem::isSyncEnabledForAccount() const {
  const std::string user = mContext.accountUser ? mContext.accountUser() : std::string();
  if (user.empty()) return false;
  return readPlist(text::standardizePath(HVLocalizedString("SyncStateFilePath")))[lower(user)].toBool();
}

Value NuberoStatusItem::syncDetails() const {
  return readPlist(text::standardizePath(HVLocalizedString("LoggedSyncDetailsUserPath")));
}

// ---- icon states -----------------------------------------------------------------------------

void NuberoStatusItem::setStatusMenuIconForState(int state) {
  // Passing this as the context makes Qt run the lambda in this object's thread and drop it if the
  // object is destroyed first. Queuing also lets states 5, 4 and 0 follow one another in separate
  // event loop turns instead of nesting.
  QMetaObject::invokeMethod(this, [this, state] { applyIconState(state); }, Qt::QueuedConnection);
}

void NuberoStatusItem::showPausedImage(bool monochrome) {
  if (monochrome) {
    const QString name = monochromeNameForKey("BlackAndWhitePauseMenuIcon");
    mImage.setImage(name, MonitorIcons::imageNamed(name));
  } else {
    const QString name = MonitorIcons::nameForKey("PauseMenuIcon");
    mImage.setImage(name, MonitorIcons::imageNamed(name));
  }
}

void NuberoStatusItem::showNormalImage(bool monochrome) {
  const QString name = monochrome ? monochromeNameForKey("BlackAndWhiteAppIcon") : MonitorIcons::nameForKey("ApplicationIcon");
  mImage.setImage(name, MonitorIcons::imageNamed(name));
  // Of the image changes in this class, only this one sets the alternate image; the paused, quota
  // and state 5 images leave it as it was.
  mImage.setAlternateImage(MonitorIcons::nameForKey(monochrome ? "BlackAndWhiteClickedMenuAppIcon" : "ApplicationAlternateIcon"));
}

void NuberoStatusItem::applyIconState(int state) {
  const bool monochrome = isMonochrome();
  switch (state) {
    case 1:
      return;
    case 2:
      if (isSyncEnabledForAccount()) return;  // sync keeps the icon
      showPausedImage(monochrome);
      return;
    case 3: {
      // While this flag is set, applySyncState starts no animation, so the upgrade image isn't
      // replaced by sync frames.
      mIsQuotaExceeded = true;
      if (isMenuIconForSyncAnimating) {
        isMenuIconForSyncAnimating = false;
        mSyncBWMenuAnimator.stopAnimation();
      }
      // Both animations are stopped whatever the current look, since the preference is read anew
      // each time and the running one may have started under the other look. This comes before the
      // still image is set, so no later frame replaces it.
      mSyncBWMenuAnimator.stopAnimation();
      mSyncMenuAnimator.stopAnimation();
      const QString name = monochrome ? monochromeNameForKey("BlackAndWhiteUpgradeMenuIcon") : MonitorIcons::nameForKey("UpgradeMenuIcon");
      mImage.setImage(name, MonitorIcons::imageNamed(name));
      return;
    }
    case 4:
      applySyncState();
      return;
    case 5: {
      mSyncMenuAnimator.stopAnimation();
      mSyncBWMenuAnimator.stopAnimation();
      isMenuIconForSyncAnimating = false;
      // The application icon has to be in place before state 4 runs, because applySyncState starts
      // an animation only from that image.
      const QString name = monochrome ? monochromeNameForKey("BlackAndWhiteAppIcon") : MonitorIcons::nameForKey("ApplicationIcon");
      mImage.setImage(name, MonitorIcons::imageNamed(name));
      setStatusMenuIconForState(4);
      return;
    }
    // State 0 and any number without its own case end up here.
    default:
      applyNormalState();
      return;
  }
}

void NuberoStatusItem::applySyncState() {
  const bool monochrome = isMonochrome();
  const std::optional<std::string>& s = syncDaemonTooltip;
  // Activity is defined by exclusion: with sync enabled, any text not listed counts, so "Uploading
  // 3 files" is busy while "" is not.
  const bool busy = mIsSyncEnabled && s && !is(s, kUpToDate) && !is(s, kPaused) && !s->empty() && !is(s, kCancelled) &&
                    !is(s, "No network connectivity") && !beginsWith(s, "You have exceeded the allocated");
  if (busy) {
    const QString colourName = MonitorIcons::nameForKey("ApplicationIcon");
    QString monoName = monochromeNameForKey("BlackAndWhiteAppIcon");
    if (MonitorIcons::imageNamed(monoName).isNull()) monoName = MonitorIcons::nameForKey("BlackAndWhiteAppIcon");
    const QString& shown = mImage.imageName();
    // An animation may replace only the plain application icon. If the paused image is showing,
    // sync activity leaves it alone until state 0 or 5 brings the application icon back. The flag
    // prevents a second start.
    if ((shown == colourName || shown == monoName) && !isMenuIconForSyncAnimating && !mIsQuotaExceeded) {
      isMenuIconForSyncAnimating = true;
      // Ten images the start need not wait for: they load when sync first shows activity.
      if (!mSyncAnimationsBuilt) buildSyncAnimations();
      (monochrome ? mSyncBWMenuAnimator : mSyncMenuAnimator).startAnimation();
    }
    return;
  }
  if (s && (is(s, kUpToDate) || beginsWith(s, "You have exceeded the allocated") || is(s, kPaused))) setStatusMenuIconForState(0);
}

void NuberoStatusItem::applyNormalState() {
  const bool monochrome = isMonochrome();
  const bool paused = isPauseFileSet();
  MenuIconAnimation& animator = monochrome ? mSyncBWMenuAnimator : mSyncMenuAnimator;
  const std::optional<std::string>& s = syncDaemonTooltip;
  if (s && (mSyncMenuAnimator.isAnimating() || mSyncBWMenuAnimator.isAnimating())) {
    // These texts mean the sync has nothing in progress, so a running animation gives way to a
    // still image.
    const bool idle = is(s, kUpToDate) || s->empty() || is(s, kCancelled) ||
                      (monochrome ? (is(s, kPaused) || beginsWith(s, "You have exceeded the"))
                                  : (*s == "Paused" || beginsWith(s, "You have exceeded")));
    if (idle) {
      isMenuIconForSyncAnimating = false;
      animator.stopAnimation();
      if (!monochrome || mIsQuotaExceeded) showNormalImage(monochrome);
    }
  }
  if (!mIsSyncEnabled) {
    animator.stopAnimation();
    isMenuIconForSyncAnimating = false;
  }
  if (!paused) {
    showNormalImage(monochrome);
    return;
  }
  // When sync is enabled for the account the paused image is withheld, as in state 2, but the
  // tooltip still reports the pause and replaces the backup and sync text.
  if (!isSyncEnabledForAccount()) showPausedImage(monochrome);
  setToolTip("Your Scheduled job is paused.");
}

// ---- tooltip ---------------------------------------------------------------------------------

void NuberoStatusItem::setStatusMenuToolTipWithMessage(std::optional<std::string> backup, std::optional<std::string> sync) {
  // On the object's own thread the tooltip is already updated when this returns. From another
  // thread the texts are moved into the queued lambda, so nothing refers to the caller's strings
  // afterwards.
  if (QThread::currentThread() == thread()) {
    setMenuToolTipWithMessage(std::move(backup), std::move(sync));
    return;
  }
  QMetaObject::invokeMethod(
      this, [this, backup = std::move(backup), sync = std::move(sync)] { setMenuToolTipWithMessage(backup, sync); },
      Qt::QueuedConnection);
}

void NuberoStatusItem::setMenuToolTipWithMessage(std::optional<std::string> backup, std::optional<std::string> sync) {
  const Value details = syncDetails();
  const bool pauseSet = details["Pause"].toBool();
  const bool reinit = details["Re-initialize"].toBool();
  // The last backup text is kept, so a call that brings only a sync text can still show both.
  if (backup) nuberoDaemonTooltip = backup;
  if (!sync || sync->size() < 2) {
    // A leftover "Paused" is dropped once the details file no longer reports a pause, provided no
    // earlier text was set aside.
    if (is(syncDaemonTooltip, kPaused) && !syncDaemonPreviousToolTip && !pauseSet) syncDaemonTooltip.reset();
  }
  if (sync) {
    // During a pause or re-initialization the displayed sync text is held: a new text such as
    // "Uploading" is only set aside in syncDaemonPreviousToolTip.
    if (pauseSet || reinit) {
      if (*sync == kPaused) {
        if (!pauseSet && !syncDaemonPreviousToolTip) syncDaemonTooltip.reset();
      } else {
        syncDaemonPreviousToolTip = sync;
      }
    } else {
      // The current text must be saved before the next line overwrites it: going from "Uploading"
      // to "Paused" leaves "Uploading" as the previous text.
      if (*sync == kPaused) syncDaemonPreviousToolTip = syncDaemonTooltip;
      syncDaemonTooltip = sync;
      if (mContext.syncStatusChanged) mContext.syncStatusChanged(*syncDaemonTooltip);
    }
    setStatusMenuIconForState(4);
  }

  const std::string fullName = HVLocalizedString("ApplicationFullName");
  std::string t;
  // Both lines appear only when both texts are held and sync is enabled. Otherwise the backup text
  // stands alone, and the sync text is used only while no backup text is held.
  if (nuberoDaemonTooltip && syncDaemonTooltip && !syncDaemonTooltip->empty() && mIsSyncEnabled) {
    std::string b = *nuberoDaemonTooltip;
    const std::string& st = *syncDaemonTooltip;
    // The order of these branches sets the priority: a full sync quota is reported ahead of
    // schedule details and of a cancelled account.
    if (isSyncQuotaFull) {
      t = text::format(
          "Backup: %@\nSync: %@\nYou have exceeded the allocated quota limit. For further syncing you have to upgrade your "
          "account. Click the 'Upgrade Storage' menu item to upgrade your %@ account",
          {b, st, fullName});
    } else if (b == fullName) {
      if (schedulesswitch::offForThisAccount()) {
        b = "You have disabled all your scheduled job(s)";
      } else {
        // An unset callback reads as no scheduled jobs. A running job is reported before its time
        // text is considered, so timeText matters only when running is false.
        std::optional<Context::NextSchedule> next = mContext.nextScheduleForAccount ? mContext.nextScheduleForAccount() : std::nullopt;
        if (!next) b = "You have no scheduled jobs";
        else if (next->running) b = "Scheduled Backup is in progress.";
        else b = text::format("Your next scheduled job will start on %@", {next->timeText});
      }
      t = text::format("Backup: %@\nSync: %@", {b, st});
    } else if (st == kCancelled) {
      t = text::format("%@ \nYour account has been cancelled", {fullName});
      // The name goes into a file path, so the write happens only for a safe component. The file
      // gets no content and mode 0600, readable and writable by its owner alone.
      const std::string user = mContext.accountUser ? mContext.accountUser() : std::string();
      if (text::isSafePathComponent(user))
        SettingsFileWriter::writeBytes(text::standardizePath(text::format(HVLocalizedString("CancelledAccountInfoPath"), {user})), "", 0600);
    } else {
      t = text::format("Backup: %@\nSync: %@", {b, st});
    }
  } else if (nuberoDaemonTooltip) {
    t = *nuberoDaemonTooltip;
  } else if (sync && mIsSyncEnabled) {
    t = *sync;
  }
  // If no branch applied, t is empty and the tooltip is cleared. The queued icon change runs later
  // and may still replace this text with the pause notice.
  setToolTip(t);
}

void NuberoStatusItem::setSecrets(std::vector<std::string> secrets) {
  // The length filter protects shownText: an empty value matches at every position, so its loop
  // would insert asterisks without end, and one or two characters would blot out ordinary words.
  // The list takes effect at the next setToolTip, so set it before the text it should cover.
  secrets.erase(std::remove_if(secrets.begin(), secrets.end(), [](const std::string& s) { return s.size() < 3; }), secrets.end());
  mSecrets = std::move(secrets);
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The length of the marker word ("password", "pvt-key", ...) at `at`, any case; 0 when none.
std::size_t markerWordAt(const std::string& t, std::size_t at) {
  // Entries must be lower case, since only the text's side is lowered. None begins with another,
  // so the first match is the only one; an addition that starts with a listed word has to stand
  // before it.
  static const char* const words[] = {"password", "passwd", "pwd", "token", "pvt-key", "pvtkey", "secret"};
  for (const char* w : words) {
    const std::size_t n = std::char_traits<char>::length(w);
    // Skipping words that would run past the end keeps the character loop within the text.
    if (at + n > t.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n && same; ++i)
      same = std::tolower(static_cast<unsigned char>(t[at + i])) == static_cast<unsigned char>(w[i]);
    if (same) return n;
  }
  return 0;
}

}  // namespace

// For example "token: abc&x=1" becomes "token: ****&x=1", and "pvt-key file = k1 done" becomes
// "pvt-key file = **** done". Words are tested at every position, so "mytoken=5" is caught as
// well.
std::string NuberoStatusItem::maskedText(const std::string& t) {
  // One pass: a value after "password=", "token:", "pvt-key file =" and the like is masked up to
  // the next blank or "&". Every character is looked at a bounded number of times, so a long
  // text costs no more than its length.
  std::string out;
  out.reserve(t.size());
  std::size_t at = 0;
  while (at < t.size()) {
    const std::size_t word = markerWordAt(t, at);
    if (word == 0) {
      out += t[at++];
      continue;
    }
    std::size_t p = at + word;
    const auto fileAt = [&](std::size_t q) {
      if (q + 4 > t.size()) return false;
      for (std::size_t i = 0; i < 4; ++i)
        if (std::tolower(static_cast<unsigned char>(t[q + i])) != "file"[i]) return false;
      return true;
    };
    // The step of 5 covers one separator plus "file"; the other branch takes "file" written
    // directly after the word.
    if (p < t.size() && (t[p] == '-' || t[p] == '_' || t[p] == ' ') && fileAt(p + 1)) p += 5;
    else if (fileAt(p)) p += 4;
    while (p < t.size() && t[p] == ' ') ++p;
    if (p >= t.size() || (t[p] != '=' && t[p] != ':')) {
      // Not a marker after all: the word's first character stands, the scan goes on after it.
      out += t[at++];
      continue;
    }
    ++p;
    while (p < t.size() && t[p] == ' ') ++p;
    std::size_t end = p;
    while (end < t.size() && !blank(t[end]) && t[end] != '&') ++end;
    // No value follows, as in "token=&x=1", so there is nothing to mask and the scan moves on by
    // one character.
    if (end == p) {
      out += t[at++];
      continue;
    }
    // The label, sign and spaces are copied unchanged. Scanning resumes at the blank or "&" that
    // ended the value, so that character is copied by the next round.
    out.append(t, at, p - at);
    out += "****";
    at = end;
  }
  return out;
}

std::string NuberoStatusItem::shownText(const std::string& raw, const std::vector<std::string>& secrets) {
  std::string t = raw;
  for (const std::string& secret : secrets) {
    // The search resumes after the four asterisks just written, so a secret made of asterisks
    // can't match its own replacement forever. With "abc" as the secret, "xabcabc" becomes
    // "x********".
    for (std::size_t at = t.find(secret); at != std::string::npos; at = t.find(secret, at + 4)) t.replace(at, secret.size(), "****");
  }
  // Cutting comes last: done earlier, it could leave the first half of a secret at the end, which
  // would no longer match.
  t = maskedText(t);
  // A tooltip is a few lines: what a peer sends beyond that is cut (at a character's start).
  if (t.size() > kMaxToolTipLength) {
    // In UTF-8 a byte of the form 10xxxxxx continues a character. If a three-byte character starts
    // at 2047, byte 2048 is such a byte, so the cut steps back to 2047 and drops the whole
    // character. The ellipsis is added on top of that length.
    std::size_t cut = kMaxToolTipLength;
    while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
    t.resize(cut);
    t += "\u2026";
  }
  return t;
}

void NuberoStatusItem::setToolTip(const std::string& raw) {
  // The masked form is what gets stored, so toolTip() never returns the raw text, and it is
  // available even without a tray icon.
  mToolTip = shownText(raw, mSecrets);
  if (mImage.tray()) mImage.tray()->setToolTip(QString::fromStdString(mToolTip));
}

QString NuberoStatusItem::toolTip() const { return QString::fromStdString(mToolTip); }
