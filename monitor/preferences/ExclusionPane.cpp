/*
 * Lets the user edit two exclusion lists, full paths and partial names, and a switch for hidden
 * files, all kept in one property list file. Two vectors of rows hold the current lists; the
 * tables are only redrawn from them, row for row, so a table row number is also a vector index.
 * loadExcludeSet has to run before the lists are used, since the constructor only builds the
 * widgets. An edit then changes a vector, redraws both tables and saves, and list changes made in
 * the pane are also announced through post when it is set. Each save reads the file again and
 * replaces only this pane's keys.
 */
#include "monitor/preferences/ExclusionPane.h"

#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include <algorithm>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

using platform::Value;

namespace {

// This key sits at the top level of the store and so applies to all its users. The three keys
// below sit inside each user's own dictionary.
constexpr const char* kHiddenKey = "enableExcludeHiddenFilesKey";
constexpr const char* kDefaultKey = "Default Exclusion";
constexpr const char* kUserKey = "User specified Exclusion";
constexpr const char* kPartialKey = "Partial File Exclusion";

// The system locations always listed. "/home" is left out: here it holds the users' own homes.
const std::vector<std::string> kDefaultPaths = {
    "/Desktop DB", "/Desktop DF", "/Network", "/Temporary Items", "/TheVolumeSettingsFolder", "/Trash",
    "/Volumes",    "/automount",  "/bin",     "/cores",           "/dev",                     "/etc",
    "/net",        "/mach",       "/mach.sym", "/mach_kernel",    "/mach_kernel.ctfsys",      "/private",
    "/sbin",       "/tmp",        "/usr",     "/var",             "/System"};

bool isFolder(const std::string& path) { return platform::fileio::isDirectory(path); }

// Column 0 is the check box and column 1 the name; the itemChanged handler relies on this order.
// With single selection, selectedRow can take the first selected item as the answer.
KeyDownInTableView* listTable() {
  auto* t = new KeyDownInTableView(0, 2);
  t->setHorizontalHeaderLabels({QStringLiteral("State"), QStringLiteral("Path")});
  t->horizontalHeader()->setStretchLastSection(true);
  t->verticalHeader()->hide();
  t->setSelectionBehavior(QAbstractItemView::SelectRows);
  t->setSelectionMode(QAbstractItemView::SingleSelection);
  t->setColumnWidth(0, 50);
  return t;
}

}  // namespace

ExcludeViewController::ExcludeViewController(std::string storePath, std::string userName, QWidget* parent)
    : QWidget(parent), storePath_(std::move(storePath)), userName_(std::move(userName)) {
  mDefaultExcludeFilesArray = kDefaultPaths;
  const std::string app = HVLocalizedString("ApplicationName");
  // The order matters: loadPartialExcludePreference picks these names by index. With an
  // application name "X" they are 0 "XLocal", 1 "XforMac", 2 "X-Sync" and 3 "X Downloads".
  for (const char* form : {"%@Local", "%@forMac", "%@-Sync", "%@ Downloads"})
    mPartialExludeFilesArray.push_back(platform::text::format(form, {app}));

  mExcludeFilesTableView = listTable();
  mPartialExcludeListTableView = listTable();
  excludeCheckbox = new QCheckBox(QStringLiteral("Exclude hidden files"));
  addToExclusionListButton = new QPushButton(QStringLiteral("+"));
  removeFromExclusionListButton = new QPushButton(QStringLiteral("-"));
  addToPartialExclusionListButton = new QPushButton(QStringLiteral("+"));
  removeFromPartialExclusionListButton = new QPushButton(QStringLiteral("-"));

  auto* layout = new QVBoxLayout(this);
  // The widgets are made without a parent; adding them to layouts under this pane makes Qt delete
  // them with it.
  const auto section = [&](const char* title, QTableWidget* table, QPushButton* add, QPushButton* remove) {
    auto* box = new QGroupBox(QString::fromUtf8(title));
    auto* v = new QVBoxLayout(box);
    v->addWidget(table);
    auto* h = new QHBoxLayout;
    h->addWidget(add);
    h->addWidget(remove);
    h->addStretch();
    v->addLayout(h);
    layout->addWidget(box);
  };
  section("Full path exclusion", mExcludeFilesTableView, addToExclusionListButton, removeFromExclusionListButton);
  section("Partial name exclusion", mPartialExcludeListTableView, addToPartialExclusionListButton,
          removeFromPartialExclusionListButton);
  layout->addWidget(excludeCheckbox);

  choosePaths = [this] {
    QFileDialog dialog(this, QStringLiteral("Exclude"));
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    std::vector<std::string> out;
    if (dialog.exec() == QDialog::Accepted)
      for (const QString& f : dialog.selectedFiles()) out.push_back(f.toStdString());
    return out;
  };

  // choosePaths is looked up at each click, so a chooser assigned after construction is the one
  // used.
  connect(addToExclusionListButton, &QPushButton::clicked, this, [this] { openPanelDidEnd(choosePaths()); });
  connect(removeFromExclusionListButton, &QPushButton::clicked, this, &ExcludeViewController::removeFilesFromExclusionList);
  connect(addToPartialExclusionListButton, &QPushButton::clicked, this,
          &ExcludeViewController::addPartialPathToExclusionList);
  connect(removeFromPartialExclusionListButton, &QPushButton::clicked, this,
          &ExcludeViewController::removePartialPathFromExclusionList);
  // clicked fires for the user's clicks but not for setChecked, so loading the stored value does
  // not start a save.
  connect(excludeCheckbox, &QCheckBox::clicked, this, &ExcludeViewController::ExcludeHiddenChanged);
  for (bool partial : {false, true}) {
    KeyDownInTableView* t = partial ? mPartialExcludeListTableView : mExcludeFilesTableView;
    // One signal per click: the check-box column flips a row once.
    connect(t, &QTableWidget::itemChanged, this, [this, partial](QTableWidgetItem* item) {
      // reloadTables changes items too, and each change raises this signal. Without the flag a
      // redraw would flip or rename the rows it is drawing.
      if (reloading_) return;
      if (item->column() == 0) toggleCheckBoxState(partial, item->row());
      else if (partial) renamePartial(item->row(), item->text().toStdString());
    });
    connect(t, &QTableWidget::itemSelectionChanged, this, &ExcludeViewController::selectionChanged);
    t->deleteItemFromTableView = [this, partial](KeyDownInTableView&) {
      deleteItemFromTableView(partial);
    };
  }
}

// Besides barring removal, this decides which stored dictionary a row is saved in. The comparison
// is exact, so "/usr/" is not the default "/usr".
bool ExcludeViewController::isDefaultPath(const std::string& name) const {
  return std::find(mDefaultExcludeFilesArray.begin(), mDefaultExcludeFilesArray.end(), name) !=
         mDefaultExcludeFilesArray.end();
}

bool ExcludeViewController::isDefaultPartial(const std::string& name) const {
  return std::find(mPartialExludeFilesArray.begin(), mPartialExludeFilesArray.end(), name) !=
         mPartialExludeFilesArray.end();
}

// A missing or unreadable file, or one whose root is not a dictionary, counts as an empty store,
// so callers can set keys without further checks.
Value ExcludeViewController::readStore() const {
  std::optional<Value> v = platform::plist::readFile(storePath_);
  return v && v->isDictionary() ? *v : Value::dictionary();
}

// The order counts: the defaults are written first so that the load finds them, and the tables are
// drawn once both lists are filled. The closing save stores what loading added, such as "/System"
// or the default partial names.
void ExcludeViewController::loadExcludeSet() {
  fetchPreferenceValuesFromFile();
  loadExcludePreference();
  loadPartialExcludePreference();
  reloadTables();
  removeFromExclusionListButton->setEnabled(false);
  removeFromPartialExclusionListButton->setEnabled(false);
  saveExcludePreference();
}

void ExcludeViewController::fetchPreferenceValuesFromFile() {
  if (userName_.empty()) return;
  Value store = readStore();
  Value user = store[userName_].isDictionary() ? store[userName_] : Value::dictionary();
  // Only a missing key is filled. A dictionary already there is kept with its unchecked states,
  // even if it is empty.
  if (user.contains(kDefaultKey)) return;
  Value defaults = Value::dictionary();
  for (const std::string& p : mDefaultExcludeFilesArray) defaults.set(p, true);
  user.set(kDefaultKey, defaults);
  store.set(userName_, user);
  // The folder may not exist yet for a new profile, so it is made before the write. The modes give
  // access to the owner alone.
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(storePath_), 0700);
  platform::plist::writeFile(storePath_, store, platform::plist::Format::Xml, 0600);
}

void ExcludeViewController::loadExcludePreference() {
  mExcludeFileDataSource.clear();
  const Value store = readStore();
  // Hidden files count as excluded until the user has stored a choice.
  excludeCheckbox->setChecked(store.contains(kHiddenKey) ? store[kHiddenKey].toBool() : true);
  const Value& user = store[userName_];
  if (!user.isDictionary()) return;
  Value defaults = user[kDefaultKey].isDictionary() ? user[kDefaultKey] : Value::dictionary();
  // A stored dictionary may lack "/System"; it is added to the rows here and reaches the file with
  // the next save.
  if (!defaults.contains("/System")) defaults.set("/System", 1);
  // The defaults come from the local copy, which may have gained "/System". A user dictionary that
  // is absent is skipped.
  for (const Value* dict : std::initializer_list<const Value*>{&defaults, &user[kUserKey]}) {
    if (!dict->isDictionary()) continue;
    // The state is read as a number because the first fill writes true while later saves write 0
    // or 1. Whether a row is a file is not stored but looked up on disk at each load.
    for (const auto& [path, state] : dict->asDictionary())
      mExcludeFileDataSource.push_back({path, static_cast<long>(state.toInt()), !isFolder(path)});
  }
  sortRows();
}

void ExcludeViewController::loadPartialExcludePreference() {
  partialExcludeTagValueArr.clear();
  const Value store = readStore();
  const Value& partial = store[userName_][kPartialKey];
  bool found = false;
  if (partial.isDictionary()) {
    for (const auto& [name, state] : partial.asDictionary()) {
      partialExcludeTagValueArr.push_back({name, static_cast<long>(state.toInt()), true});
      // Either of these two names shows that the defaults were stored before. Default names cannot
      // be renamed or removed in the pane, so they stay once saved.
      if (name == mPartialExludeFilesArray[1] || name == mPartialExludeFilesArray[2]) found = true;
    }
  }
  if (!found || partialExcludeTagValueArr.empty()) {
    // The defaults go after the stored rows, all checked. With "foo" stored and application name
    // "X", the list becomes foo, XforMac, X-Sync, XLocal, X Downloads.
    for (int i : {1, 2, 0, 3}) partialExcludeTagValueArr.push_back({mPartialExludeFilesArray[i], 1, true});
  }
}

// Works on a fresh read of the file, so keys it does not set, such as the advanced pane's
// mNumberOfDays in the same user entry, are written back as they were.
void ExcludeViewController::saveExcludePreference() {
  if (userName_.empty()) return;
  Value store = readStore();
  store.set(kHiddenKey, excludeCheckbox->isChecked());
  Value defaults = Value::dictionary(), user = Value::dictionary(), partial = Value::dictionary();
  // Unchecked rows are saved as well, with state 0, so they stay listed after the next load. The
  // name alone picks the dictionary: "/usr" goes to the defaults, "/home/a" to the user's own.
  for (const SourceListNode& n : mExcludeFileDataSource) (isDefaultPath(n.name) ? defaults : user).set(n.name, n.state);
  for (const SourceListNode& n : partialExcludeTagValueArr) partial.set(n.name, n.state);
  Value entry = store[userName_].isDictionary() ? store[userName_] : Value::dictionary();
  entry.set(kDefaultKey, defaults);
  entry.set(kUserKey, user);
  entry.set(kPartialKey, partial);
  store.set(userName_, entry);
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(storePath_), 0700);
  platform::plist::writeFile(storePath_, store, platform::plist::Format::Xml, 0600);
}

// Puts folders before files and otherwise keeps the order: file /a, folder /b, folder /c becomes
// /b, /c, /a.
void ExcludeViewController::sortRows() {
  std::stable_sort(mExcludeFileDataSource.begin(), mExcludeFileDataSource.end(),
                   [](const SourceListNode& a, const SourceListNode& b) { return !a.isAFile && b.isAFile; });
}

void ExcludeViewController::reloadTables() {
  // Held for the whole redraw, since setting flags, check states and texts all raise itemChanged.
  reloading_ = true;
  for (bool partial : {false, true}) {
    QTableWidget* t = partial ? mPartialExcludeListTableView : mExcludeFilesTableView;
    const std::vector<SourceListNode>& rows = partial ? partialExcludeTagValueArr : mExcludeFileDataSource;
    t->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
      const SourceListNode& n = rows[static_cast<std::size_t>(r)];
      const bool fixed = partial ? isDefaultPartial(n.name) : isDefaultPath(n.name);
      // Items are updated in place: a check-box click reloads from within its own item's signal.
      QTableWidgetItem* check = t->item(r, 0);
      // Rows newly made by setRowCount have no items yet; existing ones are reused.
      if (!check) t->setItem(r, 0, check = new QTableWidgetItem);
      // A default full path stays listed and checked.
      Qt::ItemFlags checkFlags = Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
      // Without the enabled flag the box cannot be clicked. Default partial names keep it, so they
      // can be unchecked though not removed.
      if (partial || !fixed) checkFlags |= Qt::ItemIsEnabled;
      check->setFlags(checkFlags);
      check->setCheckState(n.state ? Qt::Checked : Qt::Unchecked);
      QTableWidgetItem* name = t->item(r, 1);
      if (!name) t->setItem(r, 1, name = new QTableWidgetItem);
      name->setText(QString::fromStdString(n.name));
      Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
      // Only partial names added by the user can be typed over; full paths are changed by adding
      // and removing.
      if (partial && !fixed) flags |= Qt::ItemIsEditable;
      name->setFlags(flags);
    }
  }
  reloading_ = false;
}

// Returns -1 when nothing is selected. Selecting a row selects its items in both columns, and any
// of them gives the row.
int ExcludeViewController::selectedRow(bool partial) const {
  const QTableWidget* t = partial ? mPartialExcludeListTableView : mExcludeFilesTableView;
  const QList<QTableWidgetItem*> items = t->selectedItems();
  return items.isEmpty() ? -1 : items.front()->row();
}

// Both remove buttons follow the selection: with "/usr" selected the button is off, with a path
// the user added it is on.
void ExcludeViewController::selectionChanged() {
  const int full = selectedRow(false);
  removeFromExclusionListButton->setEnabled(
      full >= 0 && !isDefaultPath(mExcludeFileDataSource[static_cast<std::size_t>(full)].name));
  const int part = selectedRow(true);
  removeFromPartialExclusionListButton->setEnabled(
      part >= 0 && !isDefaultPartial(partialExcludeTagValueArr[static_cast<std::size_t>(part)].name));
}

// Changes only the vector; the callers sort, redraw and save afterwards. A path already listed is
// checked again instead of getting a second row.
void ExcludeViewController::addToExclusionList(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    auto it = std::find_if(mExcludeFileDataSource.begin(), mExcludeFileDataSource.end(),
                           [&](const SourceListNode& n) { return n.name == path; });
    if (it != mExcludeFileDataSource.end()) it->state = 1;
    else mExcludeFileDataSource.push_back({path, 1, !isFolder(path)});
  }
}

void ExcludeViewController::openPanelDidEnd(const std::vector<std::string>& chosen) {
  // A cancelled chooser gives an empty list, and then nothing is announced or saved.
  if (chosen.empty()) return;
  addToExclusionList(chosen);
  sortRows();
  reloadTables();
  Value list = Value::array();
  for (const std::string& p : chosen) list.push_back(p);
  // One message carries all chosen paths as an array, including those that were already listed.
  // "Remove" messages carry a single string instead.
  if (post) post("add", Value::dictionary({{"add", list}}));
  saveExcludePreference();
}

void ExcludeViewController::removeFilesFromExclusionList() {
  const int row = selectedRow(false);
  if (row < 0) return;
  const std::string name = mExcludeFileDataSource[static_cast<std::size_t>(row)].name;
  // The delete key also ends up here and does not depend on the button being enabled, so the
  // default rows are guarded again.
  if (isDefaultPath(name)) return;
  if (post) post("Remove", Value::dictionary({{"Remove", name}}));
  mExcludeFileDataSource.erase(mExcludeFileDataSource.begin() + row);
  // The texts move up one row in the redraw, so a selection left in place would pass to the next
  // path. Clearing it also turns the remove button off through selectionChanged.
  mExcludeFilesTableView->clearSelection();
  reloadTables();
  saveExcludePreference();
}

// Flips the state in the vector and lets the redraw set the box to match. For a checked "/home/a":
// state 1 posts "Remove", becomes 0, the box is cleared and 0 is saved.
void ExcludeViewController::toggleCheckBoxState(bool partial, int row) {
  std::vector<SourceListNode>& rows = partial ? partialExcludeTagValueArr : mExcludeFileDataSource;
  if (row < 0 || row >= static_cast<int>(rows.size())) return;
  SourceListNode& n = rows[static_cast<std::size_t>(row)];
  if (!partial && post) {
    // This tests the state before the flip, so a checked row is the one being taken out of the
    // exclusions.
    if (n.state) post("Remove", Value::dictionary({{"Remove", n.name}}));
    else post("add", Value::dictionary({{"add", Value::array({Value(n.name)})}}));
  }
  n.state = n.state ? 0 : 1;
  reloadTables();
  // Sent after the flip because the message is built from the rows that are checked now.
  if (partial) sendPartialExcludeSetToMainApp();
  saveExcludePreference();
}

void ExcludeViewController::renamePartial(int row, const std::string& name) {
  if (row < 0 || row >= static_cast<int>(partialExcludeTagValueArr.size())) return;
  // A blank name keeps the old one, and the redraw below puts the old text back in the cell. Other
  // names are stored as typed, with any outer spaces.
  if (!platform::text::trim(name).empty()) partialExcludeTagValueArr[static_cast<std::size_t>(row)].name = name;
  // Adding is possible again once no row carries the placeholder name; leaving "New Item"
  // unchanged keeps the button off.
  addToPartialExclusionListButton->setEnabled(std::none_of(partialExcludeTagValueArr.begin(), partialExcludeTagValueArr.end(),
                                                           [](const SourceListNode& n) { return n.name == kNewItem; }));
  reloadTables();
  sendPartialExcludeSetToMainApp();
  saveExcludePreference();
}

// Appends a checked placeholder row and opens its name for typing. The redraw must come first, as
// it creates the item to edit.
void ExcludeViewController::addPartialPathToExclusionList() {
  partialExcludeTagValueArr.push_back({kNewItem, 1, true});
  reloadTables();
  const int last = mPartialExcludeListTableView->rowCount() - 1;
  mPartialExcludeListTableView->clearSelection();
  // The editor opens without waiting for the user, so the placeholder is saved and announced
  // below; renamePartial does both again with the typed name.
  mPartialExcludeListTableView->editItem(mPartialExcludeListTableView->item(last, 1));
  saveExcludePreference();
  sendPartialExcludeSetToMainApp();
  // Allows one placeholder at a time; renaming or removing it turns the button on again.
  addToPartialExclusionListButton->setEnabled(false);
}

void ExcludeViewController::removePartialPathFromExclusionList() {
  const int row = selectedRow(true);
  if (row < 0) return;
  const std::string name = partialExcludeTagValueArr[static_cast<std::size_t>(row)].name;
  if (isDefaultPartial(name)) return;
  // With the placeholder gone, a new row may be added again.
  if (name == kNewItem) addToPartialExclusionListButton->setEnabled(true);
  partialExcludeTagValueArr.erase(partialExcludeTagValueArr.begin() + row);
  reloadTables();
  saveExcludePreference();
  sendPartialExcludeSetToMainApp();
}

void ExcludeViewController::deleteItemFromTableView(bool partial) {
  if (partial) removePartialPathFromExclusionList();
  else removeFilesFromExclusionList();
}

// This switch is only saved; nothing is posted for it.
void ExcludeViewController::ExcludeHiddenChanged() { saveExcludePreference(); }

// Sends the full list of checked names each time, not the single change. With A checked, B
// unchecked and C checked it holds two entries, and with none checked an empty array. The names
// are escaped only in the message; the file keeps them as typed.
void ExcludeViewController::sendPartialExcludeSetToMainApp() {
  Value patterns = Value::array();
  for (const SourceListNode& n : partialExcludeTagValueArr)
    if (n.state) patterns.push_back(NSStringHalvernExtension::escapedPattern(n.name));
  if (post) post("PartialExcludeSet", Value::dictionary({{"PartialExcludeSet", patterns}}));
}

// Applies a change that was made elsewhere, so nothing is posted back. "add" holds one path as a
// string here, unlike the array this pane sends. Removing a path that is not listed leaves the
// rows as they are.
void ExcludeViewController::addRemoveFileToExclude(const Value& info) {
  if (info.contains("add")) {
    addToExclusionList({info["add"].asString()});
    sortRows();
  } else {
    const std::string path = info["remove"].asString();
    auto it = std::find_if(mExcludeFileDataSource.begin(), mExcludeFileDataSource.end(),
                           [&](const SourceListNode& n) { return n.name == path; });
    if (it != mExcludeFileDataSource.end()) mExcludeFileDataSource.erase(it);
  }
  reloadTables();
  saveExcludePreference();
}
