/*
 * Builds two sets of tabs in one stack and fills them from the log files named after a record's
 * details log. manageTabView picks the set and calls loadTextView, which decodes a file, sets the
 * text and turns parts of it into links. Clicks in all six views come back through followLink,
 * which passes internal targets and local files to the handler. A view has to be cleared before it
 * is loaded, because loadTextView keeps the old text when the file's size cannot be had.
 */
#include "monitor/logs/LogDetailsPane.h"

#include <QStackedWidget>
#include <QStringDecoder>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTextCursor>
#include <QUrl>
#include <QVBoxLayout>

#include <fstream>

#include "foundation/text/HVLocalizedString.h"
#include "platform/FileIO.h"
#include "platform/Text.h"

namespace {

namespace text = platform::text;

// With link opening off, a click only emits anchorClicked. Otherwise the browser would load the
// target itself and replace the log text.
QTextBrowser* makeView(QWidget* parent) {
  auto* v = new QTextBrowser(parent);
  v->setOpenLinks(false);
  v->setOpenExternalLinks(false);
  v->setReadOnly(true);
  return v;
}

// The target becomes a path with no leading slash: "FDA" gives "plomar-monitor:FDA", so followLink
// can compare url.path() with the bare word.
QUrl internalLink(const char* target) {
  QUrl u;
  u.setScheme(LogDetailsPane::kScheme);
  u.setPath(target);
  return u;
}

// Marks the text range as a link (blue, single underline).
void linkRange(QTextBrowser* view, int from, int length, const QUrl& url) {
  // A failed indexOf gives -1 and ends here, so callers may pass its result unchecked.
  if (from < 0 || length <= 0) return;
  QTextCursor c(view->document());
  c.setPosition(from);
  c.setPosition(from + length, QTextCursor::KeepAnchor);
  QTextCharFormat f;
  f.setAnchor(true);
  f.setAnchorHref(url.toString(QUrl::FullyEncoded));
  f.setForeground(Qt::blue);
  f.setFontUnderline(true);
  c.mergeCharFormat(f);
}

// Gives nullopt for malformed UTF-8. A character merely cut off at the end is held in the
// decoder's state and not counted as an error, so a clipped log still decodes when the cut falls
// inside a character.
std::optional<QString> decodeUtf8(const std::string& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8);
  QString s = decoder(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())));
  if (decoder.hasError()) return std::nullopt;
  return s;
}

// The first `n` bytes of a file of any size.
std::optional<std::string> firstBytes(const std::string& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  // A shorter file ends the read early; gcount trims the string to what was read, so no zero
  // padding remains.
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

}  // namespace

LogDetailsPane::LogDetailsPane(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  stack_ = new QStackedWidget(this);
  layout->addWidget(stack_);

  tabView_ = new QTabWidget(stack_);
  summaryView_ = makeView(tabView_);
  summaryView_->setObjectName("mSummaryView");
  summaryTab_ = summaryView_;
  detailView_ = makeView(tabView_);
  detailView_->setObjectName("mDetailView");
  tabView_->addTab(summaryView_, "Summary");
  tabView_->addTab(detailView_, "Details");
  stack_->addWidget(tabView_);

  syncTabView_ = new QTabWidget(stack_);
  // This order must match kSuffixes in manageTabView and the indexes of syncView.
  const char* names[4] = {"Upload", "Download", "Rename", "Delete"};
  for (int i = 0; i < 4; ++i) {
    syncViews_[i] = makeView(syncTabView_);
    syncViews_[i]->setObjectName(QString("m%1View").arg(names[i]));
    syncTabView_->addTab(syncViews_[i], names[i]);
  }
  stack_->addWidget(syncTabView_);
  stack_->setCurrentWidget(tabView_);

  auto follow = [this](const QUrl& url) { followLink(url); };
  for (QTextBrowser* v : {summaryView_, detailView_, syncViews_[0], syncViews_[1], syncViews_[2], syncViews_[3]})
    connect(v, &QTextBrowser::anchorClicked, this, follow);
}

QTextBrowser* LogDetailsPane::syncView(int index) const { return index >= 0 && index < 4 ? syncViews_[index] : nullptr; }

bool LogDetailsPane::showsSyncTabs() const { return stack_->currentWidget() == syncTabView_; }

void LogDetailsPane::clear() {
  for (QTextBrowser* v : {summaryView_, detailView_, syncViews_[0], syncViews_[1], syncViews_[2], syncViews_[3]}) v->clear();
}

void LogDetailsPane::manageTabView(const std::string& logfile, bool sync) {
  if (sync) {
    static const char* kSuffixes[4] = {".sync-up", ".sync-down", ".rename", ".delete"};
    for (int i = 0; i < 4; ++i) {
      // A missing log empties its tab, so no tab shows the previous record's text.
      syncViews_[i]->clear();
      const std::string path = logfile + kSuffixes[i];
      if (platform::fileio::exists(path)) loadTextView(syncViews_[i], path);
    }
    stack_->setCurrentWidget(syncTabView_);
    return;
  }
  stack_->setCurrentWidget(tabView_);
  detailView_->clear();
  loadTextView(detailView_, logfile);
  const std::string summary = logfile + ".summary";
  const bool hasSummary = platform::fileio::exists(summary);
  const int at = tabView_->indexOf(summaryTab_);
  if (hasSummary) {
    if (at < 0) tabView_->insertTab(0, summaryTab_, "Summary");
    summaryView_->clear();
    loadTextView(summaryView_, summary);
  } else if (at >= 0) {
    // removeTab takes the page out without deleting it, so summaryTab_ can be inserted again for a
    // later record that has a summary.
    tabView_->removeTab(at);
    summaryView_->clear();
  }
  // Index 0 is Summary when the record has one, otherwise Details.
  tabView_->setCurrentIndex(0);
}

void LogDetailsPane::loadTextView(QTextBrowser* view, const std::string& path) {
  const std::optional<std::uint64_t> size = platform::fileio::fileSize(path);
  if (!size) return;
  // The limit is inclusive: 10,240 bytes are shown whole, 10,241 go to the clipped branch.
  if (*size <= kShownBytes) {
    const std::optional<std::string> bytes = platform::fileio::readFile(path, kShownBytes);
    const std::optional<QString> decoded = bytes ? decodeUtf8(*bytes) : std::nullopt;
    if (decoded && view != summaryView_) view->setPlainText(*decoded);
    if (decoded && view == summaryView_) {
      // The text is settled first and set once; the links are placed on it afterwards, for
      // setting the text again would drop them.
      QString t = *decoded;
      static const QString kMissing1 = "Reason: Missing permission for one or more files / folders in the backup set content.";
      static const QString kMissing2 = "Some files / folders could not be backed up due to missing permissions.";
      const QString grant = QString::fromStdString(text::format("Grant full disk access to %@.", {HVLocalizedString("ApplicationName")}));
      const bool missing = t.contains(kMissing1) || t.contains(kMissing2);
      if (missing) {
        const QString hint = QString::fromStdString(text::format(
            " To enable access, add %@ and %@ under Full Disk Access in Security and Privacy pane from System Preferences.",
            {HVLocalizedString("ApplicationExecName"), HVLocalizedString("DaemonExecName")}));
        // The hint must match to the letter, its leading space included, or it stays. The grant
        // sentence then goes behind the missing-permission sentences, where the link below looks
        // for it.
        t.remove(hint);
        t.replace(kMissing1, kMissing1 + " " + grant);
        t.replace(kMissing2, kMissing2 + " " + grant);
      }
      view->setPlainText(t);
      static const QString kExcluded = "Click here to view excluded files / folders";
      static const QString kCutOff = "Click here to edit the cut-off time";
      static const QString kClick = "Click here";
      // Both sentences begin with "Click here", so the link starts where the sentence does but
      // covers just those 10 characters.
      if (const int s = t.indexOf(kExcluded); s >= 0) linkRange(view, s, kClick.size(), internalLink("Preferences"));
      if (const int s = t.indexOf(kCutOff); s >= 0) linkRange(view, s, kClick.size(), internalLink("Scheduler"));
      if (missing) linkRange(view, t.indexOf(grant), grant.size(), internalLink("FDA"));
    }
  } else {
    const std::optional<std::string> bytes = firstBytes(path, kShownBytes);
    const std::string head = bytes.value_or("");
    const std::optional<QString> decoded = bytes ? decodeUtf8(head) : std::nullopt;
    if (!decoded) {
      view->setPlainText(" ");
    } else {
      const QString link = "View entire log";
      view->setPlainText(*decoded + kClipped + link);
      // characterCount includes the closing paragraph separator, hence the extra 1. For 10,280
      // characters of text it gives 10,281, and the link covers positions 10,265 to 10,279.
      linkRange(view, static_cast<int>(view->document()->characterCount()) - 1 - link.size(), link.size(),
                QUrl::fromLocalFile(QString::fromStdString(path)));
    }
  }
  view->moveCursor(QTextCursor::Start);
}

// Internal targets other than the three known words are dropped, as are URLs that are neither
// internal nor local files.
void LogDetailsPane::followLink(const QUrl& url) {
  if (!linkHandler_) return;
  if (url.scheme() == kScheme) {
    const std::string target = url.path().toStdString();
    if (target == "Preferences" || target == "Scheduler" || target == "FDA") linkHandler_(target, {});
    return;
  }
  if (url.isLocalFile()) linkHandler_("file", url.toLocalFile().toStdString());
}
