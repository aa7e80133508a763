/*
 * Shows and stores an account's sync settings and its choice of Time Machine folders. Settings go
 * from the property list into the widgets and back on each change, while the folder table is
 * rebuilt from the mounted candidates and the saved set whenever the mount table changes. The node
 * list is the truth behind the table, and the table is repainted from it. A shared reloading flag
 * marks changes made by the code, so that the widgets' signals do not save or toggle in response.
 */
#include "monitor/preferences/AdvancedPane.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFormLayout>
#include <QHeaderView>
#include <QSocketNotifier>
#include <QVBoxLayout>

#include <algorithm>

#include "foundation/utility/HVUtility.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

using platform::Value;

AdvanceViewController::AdvanceViewController(std::string storePath, std::string setPath, std::string userName,
                                             bool qarnAccount, std::string planType, QWidget* parent)
    : QWidget(parent),
      storePath_(std::move(storePath)),
      setPath_(std::move(setPath)),
      userName_(std::move(userName)),
      planType_(std::move(planType)),
      qarn_(qarnAccount) {
  automaticSyncButtonForQarn = new QCheckBox(QStringLiteral("Remove files deleted from this computer from the server"));
  automaticSyncButton = new QCheckBox(QStringLiteral("Automatic sync"));
  numberOfDaysField = new QSpinBox;
  numberOfDaysField->setRange(1, 3650);
  percentageOfFilesField = new QSpinBox;
  percentageOfFilesField->setRange(1, 100);
  mTableView = new QTableWidget(0, 2);
  mTableView->setHorizontalHeaderLabels({QStringLiteral("Time Machine"), QString()});
  mTableView->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  mTableView->verticalHeader()->hide();
  mDefaultLabel = new QLabel;

  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  form->addRow(automaticSyncButtonForQarn);
  form->addRow(automaticSyncButton);
  form->addRow(QStringLiteral("After days"), numberOfDaysField);
  form->addRow(QStringLiteral("Unless more than (%) of files"), percentageOfFilesField);
  layout->addLayout(form);
  layout->addWidget(mTableView);
  layout->addWidget(mDefaultLabel);
  // A row's label goes with its field.
  form->setRowVisible(automaticSyncButtonForQarn, qarn_);
  // All the fields exist for both kinds of account, so other code can use the pointers freely;
  // just the rows differ.
  form->setRowVisible(numberOfDaysField, qarn_);
  form->setRowVisible(percentageOfFilesField, qarn_);
  form->setRowVisible(automaticSyncButton, !qarn_);

  // The kernel marks the mount table changed (a volume mounted or unmounted): the Time Machine
  // folders offered follow it.
  mountTable_ = ::open(kMountTable, O_RDONLY | O_CLOEXEC);
  // If the table cannot be opened the pane still works, but the folder list then changes only when
  // it is loaded again.
  if (mountTable_ >= 0) {
    // A changed mount table shows up as an exceptional condition on the descriptor, not as new
    // data to read, so a read notifier would not serve here.
    auto* notifier = new QSocketNotifier(mountTable_, QSocketNotifier::Exception, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
      // Reading the table again acknowledges the change.
      char buf[4096];
      ::lseek(mountTable_, 0, SEEK_SET);
      while (::read(mountTable_, buf, sizeof buf) > 0) {
      }
      mountTableChanged();
    });
  }

  timeMachineFolders = [] { return HVUtility::timeMachineFolders(); };
  // clicked comes from the user and not from setChecked, so loading needs no guard for these
  // boxes. The spin boxes below do signal on setValue, hence their check of the flag.
  for (QCheckBox* b : {automaticSyncButtonForQarn, automaticSyncButton})
    connect(b, &QCheckBox::clicked, this, &AdvanceViewController::savePreferences);
  connect(numberOfDaysField, &QSpinBox::valueChanged, this, [this](int v) {
    // The value is taken over even while loading, which keeps the member equal to what the box
    // shows; only the saving is held back.
    mNumberOfDays = v;
    if (!reloading_) savePreferences();
  });
  connect(percentageOfFilesField, &QSpinBox::valueChanged, this, [this](int v) {
    mPercentageOfFiles = v;
    if (!reloading_) savePreferences();
  });
  connect(mTableView, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
    // itemChanged also fires when the code sets a text, flag or check state; without the guard,
    // filling the table would toggle its own rows.
    if (!reloading_ && item->column() == 1) toggleCheckBoxSate(item->row());
  });
}

AdvanceViewController::~AdvanceViewController() {
  if (mountTable_ >= 0) ::close(mountTable_);
}

void AdvanceViewController::mountTableChanged() { loadTimeMachineBackupSet(); }

void AdvanceViewController::loadPrefrences() {
  const std::optional<Value> store = platform::plist::readFile(storePath_);
  const Value user = store && !userName_.empty() ? (*store)[userName_] : Value();
  reloading_ = true;
  if (qarn_ && !userName_.empty()) {
    automaticSyncButtonForQarn->setChecked(user["AutomaticSync"].toBool());
    mNumberOfDays = user["mNumberOfDays"].toInt();
    mPercentageOfFiles = user["mPercentageOfFiles"].toInt();
    // A missing or non-positive number becomes a usable default: a new account starts with 30 days
    // and 5 percent.
    if (mNumberOfDays <= 0) mNumberOfDays = 30;
    if (mPercentageOfFiles <= 0) mPercentageOfFiles = 5;
    numberOfDaysField->setValue(static_cast<int>(mNumberOfDays));
    percentageOfFilesField->setValue(static_cast<int>(mPercentageOfFiles));
  } else {
    automaticSyncButton->setChecked(user["AutomaticSync"].toBool());
  }
  // Must be lowered before the table is loaded, because reloadTable raises the same flag and
  // clears it at its end.
  reloading_ = false;
  loadTimeMachineBackupSet();
  // Writes the values back at once, so defaults filled in above are in the store even if the user
  // changes nothing.
  savePreferences();
}

void AdvanceViewController::savePreferences() {
  if (userName_.empty()) return;
  // The whole store is read, changed and written back, so the entries of other users and this
  // user's other keys survive.
  Value store = platform::plist::readFile(storePath_).value_or(Value::dictionary());
  if (!store.isDictionary()) store = Value::dictionary();
  Value user = store[userName_].isDictionary() ? store[userName_] : Value::dictionary();
  user.set("AutomaticSync", syncBox()->isChecked());
  if (qarn_) {
    user.set("mNumberOfDays", mNumberOfDays);
    user.set("mPercentageOfFiles", mPercentageOfFiles);
  }
  store.set(userName_, user);
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(storePath_), 0700);
  platform::plist::writeFile(storePath_, store, platform::plist::Format::Xml, 0600);
}

// Sorts the saved choices by whether their folder is available now. With A and B saved and A and C
// mounted, the rows are A checked and C unchecked, and B goes to unmountedChoices_.
void AdvanceViewController::loadTimeMachineBackupSet() {
  mTimeMachineVolumes.clear();
  unmountedChoices_.clear();
  const std::vector<std::string> candidates = timeMachineFolders ? timeMachineFolders() : std::vector<std::string>{};
  const std::optional<Value> saved = platform::plist::readFile(setPath_);
  std::vector<std::string> chosen;
  if (saved)
    for (const Value& v : saved->asArray()) chosen.push_back(v.asString());
  for (const std::string& c : candidates)
    mTimeMachineVolumes.push_back({c, std::find(chosen.begin(), chosen.end(), c) != chosen.end()});
  for (const std::string& c : chosen)
    if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) unmountedChoices_.push_back(c);
  reloadTable();
  addRemoveDefaultMessage();
}

QString AdvanceViewController::rowTitle(int row) const {
  if (row == 0) return QStringLiteral("Time Machine backup");
  // The title takes the name of the folder's parent, so "/media/disk/folder" gives "disk". The row
  // must be a valid index; the first row is titled without looking at the nodes.
  const std::string volume =
      platform::text::lastPathComponent(platform::text::deletingLastPathComponent(mTimeMachineVolumes[static_cast<std::size_t>(row)].Path));
  return QStringLiteral("Time Machine backup - ") + QString::fromStdString(volume);
}

void AdvanceViewController::reloadTable() {
  reloading_ = true;
  mTableView->setRowCount(static_cast<int>(mTimeMachineVolumes.size()));
  for (int r = 0; r < static_cast<int>(mTimeMachineVolumes.size()); ++r) {
    QTableWidgetItem* name = mTableView->item(r, 0);
    // Existing items are reused, and a new one belongs to the table once it is set.
    if (!name) mTableView->setItem(r, 0, name = new QTableWidgetItem);
    name->setText(rowTitle(r));
    name->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    QTableWidgetItem* check = mTableView->item(r, 1);
    if (!check) mTableView->setItem(r, 1, check = new QTableWidgetItem);
    check->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
    check->setCheckState(mTimeMachineVolumes[static_cast<std::size_t>(r)].checkState ? Qt::Checked : Qt::Unchecked);
  }
  reloading_ = false;
}

void AdvanceViewController::addRemoveDefaultMessage() {
  // Time Machine means something here only while a drive holding its backups is mounted: without
  // one the pane shows nothing of it, neither an empty list nor a message about it.
  const bool any = !mTimeMachineVolumes.empty();
  mTableView->setVisible(any);
  mDefaultLabel->setVisible(false);
  mDefaultLabel->setText(QString::fromUtf8(planType_ == "Unlimited" ? kNotAllowed : kNoDrives));
}

void AdvanceViewController::toggleCheckBoxSate(int row) {
  if (row < 0 || row >= static_cast<int>(mTimeMachineVolumes.size())) return;
  TimeMachineNode& n = mTimeMachineVolumes[static_cast<std::size_t>(row)];
  // The node is flipped rather than read from the item. That stays right because the items are
  // painted from the nodes, so a user's click leaves the two exactly one step apart. The reference
  // stays valid because reloadTable does not alter the list.
  n.checkState = !n.checkState;
  reloadTable();
  if (post) post(n.checkState ? "add" : "Remove", n.Path);
  saveTimeMachineBackupSet();
}

void AdvanceViewController::saveTimeMachineBackupSet() {
  if (userName_.empty()) return;
  Value list = Value::array();
  for (const TimeMachineNode& n : mTimeMachineVolumes)
    if (n.checkState) list.push_back(n.Path);
  // Choices on drives not mounted now are written along, otherwise one click would lose them. With
  // A checked and B unmounted, unchecking A saves a list of just B.
  for (const std::string& p : unmountedChoices_) list.push_back(p);
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(setPath_), 0700);
  platform::plist::writeFile(setPath_, list, platform::plist::Format::Xml, 0600);
}
