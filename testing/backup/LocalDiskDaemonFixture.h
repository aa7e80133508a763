#pragma once
// What the real-daemon tests of local-disk backups and restores share: a console user ("alice",
// or the account `profile` names when a test sets it before setUpDisk)
// signed in as "svc", a memory file system mounted as the destination disk, the account's
// settings files, and the daemon program started with the engine stand-in and the desktop
// application connected. Needs root (the daemon's own rule) and the right to mount.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "foundation/settings/DeploymentSettings.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/AccountFiles.h"
#include "testing/DaemonProcess.h"
#include "testing/FakePeer.h"
#include "testing/TempKeyTable.h"

#ifndef PLOMAR_DAEMON_PROGRAM
#error "PLOMAR_DAEMON_PROGRAM must name the daemon program"
#endif

namespace livewalktest {

class LocalDiskDaemonTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds kWait{60};

  // `passphrase` keys the destination index (the deployment's setting).
  void setUpDisk(const std::string& passphrase) {
    using platform::Value;
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
    home = keys.makeHome(profile);
    disk = keys.mediaRoot() + "/disk";
    ASSERT_TRUE(platform::fileio::createDirectories(disk, 0755));
    if (::mount("plomar-test", disk.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0) {
      GTEST_SKIP() << "a memory file system cannot be mounted here";
    }
    mounted = true;
    // The disk is the desktop account's, as the desktop mounts it for that account.
    const plomartest::AccountIds owner = plomartest::ownerOfHome(home);
    ASSERT_EQ(::chown(disk.c_str(), owner.uid, owner.gid), 0);
    ASSERT_TRUE(plomartest::recordRecentDaemonStart(keys));
    ASSERT_TRUE(platform::plist::writeFile(keys.value("DeploymentSettingsFile"),
                                           Value::dictionary({{"DatabasePassphrase", passphrase}}),
                                           platform::plist::Format::Xml, 0600));
    DeploymentSettings::reload();
    ASSERT_TRUE(platform::plist::writeFile(keys.value("FileEnumerationSettings"),
                                           Value::dictionary({{"filedelay", 0.0}, {"folderdelay", 0.0}})));
    ASSERT_TRUE(platform::plist::writeFile(
        keys.value("MultiplePCStateFilePath"),
        Value::dictionary({{"svc", Value::dictionary({{"MultipleMacFolderName", "Alice's Mac"}})}})));
    userPlist("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", "svc"}, {"serverName", "127.0.0.1"}}));
    src = home + "/Docs";
    userPlist("LocalBackupsetPath", Value::array({src}));
    userFile("DestinationDrivePath", disk + "\n");
    userFile("DestinationDrivePermissionCheck", "");
  }

  void TearDown() override {
    if (daemon && daemon->isRunning()) {
      daemon->kill(9);
      daemon->wait(std::chrono::milliseconds(5000));
    }
    if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
  }

  std::string userPath(const std::string& key) const { return platform::text::format(keys.value(key), {home, "svc"}); }
  void userFile(const std::string& key, const std::string& content) {
    ASSERT_TRUE(platform::fileio::createDirectories(platform::text::deletingLastPathComponent(userPath(key)), 0755));
    ASSERT_TRUE(platform::fileio::atomicWrite(userPath(key), content));
  }
  // The desktop application's request for a backup of the backup set to the local drive.
  platform::Value localBackupRequest() const {
    return platform::Value::dictionary({{"userName", "svc"},
                                        {"profileName", profile},
                                        {"operationType", 1},
                                        {"operationDetailedType", 8},
                                        {"operationStartType", 0},
                                        {"serverType", 0},
                                        {"actionType", 0}});
  }

  void userPlist(const std::string& key, const platform::Value& v) {
    ASSERT_TRUE(platform::fileio::createDirectories(platform::text::deletingLastPathComponent(userPath(key)), 0755));
    ASSERT_TRUE(platform::plist::writeFile(userPath(key), v));
  }

  // Starts the daemon and connects the desktop application to it.
  bool start(const std::map<std::string, std::string>& engineEnvironment = {}) {
    std::map<std::string, std::string> environment = engineEnvironment;
    environment.emplace("ENGINE_SIM_STORE", keys.engineStore());
    std::string error;
    daemon = plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, environment, &error);
    if (!daemon) {
      ADD_FAILURE() << error;
      return false;
    }
    if (!app.connectWhenListening(keys.value("TCPPortFile"), kWait)) {
      ADD_FAILURE() << "the daemon did not open its port";
      return false;
    }
    return app.ping("svc", profile, false);
  }

  plomartest::TempKeyTable keys;
  std::string profile = "alice";
  std::string home, disk, src;
  bool mounted = false;
  std::unique_ptr<platform::Process> daemon;
  plomartest::FakePeer app;
};

}  // namespace livewalktest
