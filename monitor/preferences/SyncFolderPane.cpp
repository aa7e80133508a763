#include "monitor/preferences/SyncFolderPane.h"

#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>

#include <filesystem>

#include "foundation/text/HVLocalizedString.h"
#include "logging/HVLogger.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

using platform::Value;
namespace text = platform::text;

namespace {

std::string keyPath(const char* key) { return text::standardizePath(HVLocalizedString(key)); }

Value readDictionary(const std::string& path) {
  std::optional<Value> v = platform::plist::readFile(path);
  return v && v->isDictionary() ? *v : Value::dictionary();
}

bool writeOwn(const std::string& path, const Value& v) {
  platform::fileio::createDirectories(text::deletingLastPathComponent(path), 0700);
  return platform::plist::writeFile(path, v, platform::plist::Format::Xml, 0600);
}

}  // namespace

SyncViewController::SyncViewController(std::string home, QWidget* parent) : QWidget(parent), home_(std::move(home)) {
  sycnHomePathField = new QLineEdit;
  sycnHomePathField->setReadOnly(true);
  chooseButton = new QPushButton(QStringLiteral("Choose"));
  enableDisableSyncButton = new QCheckBox(QStringLiteral("Enable sync"));
  auto* form = new QFormLayout(this);
  auto* row = new QHBoxLayout;
  row->addWidget(sycnHomePathField);
  row->addWidget(chooseButton);
  form->addRow(QStringLiteral("Sync folder"), row);
  form->addRow(enableDisableSyncButton);
  chooseFolder = [this] {
    return QFileDialog::getExistingDirectory(this, QStringLiteral("Choose"), QString::fromStdString(home_))
        .toStdString();
  };
  connect(chooseButton, &QPushButton::clicked, this, [this] { openPanelDidEnd(chooseFolder()); });
  connect(enableDisableSyncButton, &QCheckBox::clicked, this, &SyncViewController::enableDisableSync);
}

std::string SyncViewController::syncDetailsPath() const {
  return text::standardizePath(text::format(HVLocalizedString("SyncDetailsUserPath"), {home_, mUserName}));
}

std::string SyncViewController::syncPlistPath() const {
  return text::deletingLastPathComponent(text::deletingLastPathComponent(syncDetailsPath())) + "/Sync.plist";
}

void SyncViewController::loadSyncPreference() {
  const Value refs = readDictionary(keyPath("SyncFolderReferenceInfoPath"));
  const std::string path = refs.contains(mUserName) ? refs[mUserName].asString() : home_ + "/NuberoSync";
  sycnHomePathField->setText(QString::fromStdString(path));
  const Value states = readDictionary(keyPath("SyncStateFilePath"));
  enableDisableSyncButton->setChecked(states.contains(mUserName) && states[mUserName].toBool());
}

void SyncViewController::openPanelDidEnd(const std::string& folder) {
  if (folder.empty() || mUserName.empty()) return;
  sycnHomePathField->setText(QString::fromStdString(folder));
  const std::string refPath = keyPath("SyncFolderReferenceInfoPath");
  Value refs = readDictionary(refPath);
  refs.set(mUserName, folder);
  writeOwn(refPath, refs);
  if (std::optional<Value> details = platform::plist::readFile(syncDetailsPath()); details && details->isDictionary()) {
    details->set("Sync container path", folder);
    writeOwn(syncDetailsPath(), *details);
    writeOwn(keyPath("LoggedSyncDetailsUserPath"), *details);
  }
}

void SyncViewController::enableDisableSync() {
  if (mUserName.empty()) return;
  const bool on = enableDisableSyncButton->isChecked();
  HVLogger::logMonitorTrace(text::format("%@ sync for the user %@", {on ? "Enabling" : "Disabling", mUserName}));
  const std::string copy = syncPlistPath();
  platform::fileio::removeFile(copy);
  if (on && platform::fileio::exists(syncDetailsPath())) {
    std::error_code ec;
    std::filesystem::copy_file(syncDetailsPath(), copy, ec);
    if (ec) HVLogger::logMonitorTrace(text::format("Sync file copy failed due to %@", {ec.message()}));
  }
  const std::string statePath = keyPath("SyncStateFilePath");
  Value states = readDictionary(statePath);
  states.set(mUserName, on);
  writeOwn(statePath, states);
}
