#pragma once
// The system's utility class: class operations only, no instances. Both programs carry it and
// get the same results. Its members are grouped by role; each group lives in its own
// HVUtility*.cpp file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "platform/Value.h"

class HVUtility {
 public:
  HVUtility() = delete;

  // Files, folders, sizes and dates (HVUtilityFiles.cpp) ---------------------------------------

  // File and folder tests; no side effects.
  static bool isFileExists(const std::string& path);  // any kind of item (links followed)
  static bool isDirectory(const std::string& path);   // a link to a folder counts
  static bool isWritableFileAtPath(const std::string& path);  // writable and readable
  // False only for the empty path and for a path that is not found; any other outcome,
  // including other errors, counts as present.
  static bool isFileExistsForAutoSync(const std::string& path);
  static bool isSupportedImage(const std::string& path);
  static bool isSupportedImageFile(const std::string& path, bool isVideoFile);
  // False for no collection.
  static bool isSupportedImageFile(const std::string& path, const std::vector<std::string>* extensions);

  // Removal, creation and partial reads; errors are ignored. Removal goes through the safe-file
  // layer: a link on the path where others may write, or inside a removed folder, is never followed.
  static void removeFile(const std::string& path);
  static void removeFolder(const std::string& path);  // never for "." or ".."
  static void createDirectoryHierarchyAtPath(const std::string& path);
  // Drops every entry that contains ";", "=", ".." or "./".
  static void filterUndeletableFiles(std::vector<std::string>& paths);
  // The first `size` bytes (or fewer, at the end of the file); none when it cannot be opened.
  static std::optional<std::string> dataWithContentsOfFile(const std::string& path, std::size_t size);
  static std::optional<std::string> dataWithContentsOfFile(const std::string& path, std::uint64_t offset,
                                                           std::size_t size);

  // Sizes in bytes.
  static std::uint64_t formatedFileSize(std::uint64_t size) { return size; }
  // "/" and mounted volumes: used space; other folders: the files below; else the file's size.
  static std::uint64_t calculateSizeOfFile(const std::string& path);
  // As above for volumes; other folders by fastFolderSizeAtFSRef; none when the path is absent.
  static std::optional<std::uint64_t> getFolderSize(const std::string& path);
  // The data sizes of every file below the folder, read 256 entries at a time; 0 when it cannot
  // be opened.
  static std::uint64_t fastFolderSizeAtFSRef(const std::string& folder);
  // Sum of the selected entries of excluded[user]["Default Exclusion"] (path -> bool); 0 when
  // either argument is missing.
  static std::uint64_t totalSizeOfDefaultExclusionForUser(const std::string& user,
                                                          const platform::Value& excludedDictionary);

  // Size texts; no value gives the fixed text of each.
  static std::string formatedFileSizeAsString(std::optional<std::uint64_t> bytes);       // 1000-based
  static std::string quotaUsedFormatedSizeAsString(std::optional<std::uint64_t> bytes);  // 1024-based
  static std::string formatedFileSizeAsStringWithDecimalTruncated(std::optional<std::uint64_t> bytes);
  static std::string formatedFileSizeInBits(std::optional<std::uint64_t> bytes);

  // Date and duration texts (current locale, local time zone).
  static std::string getSessionLogTime();          // "MM-dd-yyyy HH:mm:ss"
  static std::string getLogTime();                 // "LL-dd-yyyy-HH-mm-ss"
  static std::string getLogTimeWithMiliSeconds();  // "LL-dd-yyyy-HH-mm-ss.SSS"
  // "HH:MM:SS" between two session-log times (hours not limited to 24); "--:--:--" when not positive.
  static std::string getSessionDurationWithStartDate(const std::string& start, const std::string& end);
  static std::string timeDisplayFormatHour(int hour, int minute, int seconds);
  // A session-log time as whole seconds since 1970 (64-bit); "0" when it cannot be read.
  static std::optional<std::string> convertDateFormatToUnix(const std::optional<std::string>& date);
  // Seconds since 1970 (fractions allowed; not a number counts as 0) as a session-log time.
  static std::optional<std::string> convertDateFormatToGMT(const std::optional<std::string>& seconds);
  // Two texts of nanoseconds since 1970 that denote the same instant; false when either is missing.
  static bool compareDates(const std::optional<std::string>& first, const std::optional<std::string>& second);
  // Left-padded with "0" to 20 characters; none for 20 or more.
  static std::optional<std::string> appendZeroesToString(const std::optional<std::string>& text);
  // Leading "0"s removed; "0" when nothing remains.
  static std::optional<std::string> removePrefixedZeroesFromString(const std::optional<std::string>& text);

  // Server snapshot paths ("BackUp_nightly.<label>_...").
  static std::string snapshotVersion(const std::string& path);
  // {label, path below the snapshot folder}; {"", "/" + path} without the marker.
  static std::pair<std::string, std::string> parentFolderAndFilePath(const std::string& path);

  // Text tests (HVUtilityText.cpp) --------------------------------------------------------------

  // Case-sensitive containment; false for an empty key.
  static bool isStringContainsKeyString(std::string_view text, std::string_view key);
  // Containment ignoring case; false when either text is empty.
  static bool isStringContainsKeyStringCaseInsesitive(std::string_view text, std::string_view key);
  // Shell wildcard ("*", "?", bracket classes) ignoring case; "*" also matches "/" and a leading
  // "." needs no explicit match.
  static bool isStringMatchesPattern(const std::string& text, const std::string& pattern);
  // One "@", and a host part whose first "."-separated piece is not empty and that has a ".".
  static bool isEmailID(std::string_view text);

  // Console user, processes, operating system and machine identity (HVUtilityMachine.cpp) ------

  // Where the machine facts are read. Tests point them at fixtures; $PLOMAR_LOGIN_RECORDS (a folder
  // with "utmp" and "wtmp") replaces the login records and logind from the start.
  struct MachineSources {
    std::string procRoot = "/proc";
    std::string machineIdPath = "/etc/machine-id";
    std::string dmiFolder = "/sys/class/dmi/id";
    std::string osReleasePath = "/etc/os-release";
    std::string machineInfoPath = "/etc/machine-info";     // PRETTY_HOSTNAME: the computer name
    std::string systemLocalePath = "/etc/default/locale";  // the system's LC_TIME / LANG
    std::string utmpPath = "/var/run/utmp";
    std::string wtmpPath = "/var/log/wtmp";
    bool askLogind = true;  // false: the login records only
    // The local host name; an empty function asks gethostname(). None stands for a failed lookup.
    std::function<std::optional<std::string>()> hostName;
  };
  static MachineSources machineSources();
  static void setMachineSourcesForTesting(MachineSources sources);  // MachineSources{}: the defaults

  // The user at the screen: the active session of seat0 (logind), else the newest live console
  // login of the login records; none when nobody is.
  static std::optional<std::string> currentConsoleUserName();
  // The console user when there is one with a home folder; otherwise lastConsoleUserName().
  static std::string getConsoleUserName();
  // The newest console login of the login history; "" when there is none.
  static std::string lastConsoleUserName();

  // Machine identity: a stored "machineId" of the machine settings file wins over the serial number.
  static std::optional<std::string> machineID();
  static std::optional<std::string> machineIDForRemoteMange();  // a serial number loses its "/"
  static std::string machineIDForNullCheck();                   // the serial number, or "null"
  // The serial number of this host: an id of this application derived from /etc/machine-id
  // (readable by every account, so the daemon and the monitor agree; the machine id itself never
  // leaves the machine), else the DMI serial where present.
  static std::optional<std::string> hardwareSerialNumber();
  // The application id the machine id is keyed over: HMAC-SHA256(machine id, this id), first 16
  // bytes, marked as a version-4 UUID, in 32 lowercase hex digits (as systemd derives
  // application-specific machine ids).
  static constexpr const char* kMachineAppId = "c9cb477bca214bb18f8401ec14d68e74";
  static std::optional<std::string> appSpecificMachineId(const std::string& machineIdHex);
  static std::string randomStringOfLength(std::size_t length);  // A-Z and 0-9, uniformly
  // The computer name cleaned to letters and digits, else the cleaned local host name.
  static std::string machineName();
  static std::string currentMachineName();  // the computer name as it is, else the host name
  static std::string mpcName();             // "/" + the stored multiple-machine folder name
  static std::string getIPAddress();        // the last IPv4 interface address; "error" without one
  static std::string modifyHalvernUserName(const std::string& user);
  static long randomNumberBetween(long min, long max);  // inclusive

  // Operating system and hardware.
  static std::string MacOSVersion();  // "major.minor" of the system release
  static bool isMojaveOrLaterOS();
  // Whether an item the daemon cannot read calls for a grant of full disk access. Never here: on
  // Linux the daemon reads what the account can read, and an item the account cannot read is one
  // of the run's failed files, named as such.
  static bool fullDiskAccessApplies();
  static std::string systemArchitecture();  // e.g. "x86_64"
  static bool optimizeCpuDefaultValue();
  static std::string machineDetails();  // model, processor and memory lines (cached)
  static bool is24HourTimeFormatEnabled();   // this process's time locale
  static bool is24HourFormatEnabledRoot();   // the console user's time locale

  // Processes.
  // The program names of the running processes (kernel threads have none), in process-table order.
  static std::vector<std::string> getBSDProcessList();
  // {"pid", "ppid", "uid", "CFBundleName" (the program name), "CFBundleExecutable" (its path when
  // readable)}; none when no such process runs or it is a kernel thread.
  static std::optional<platform::Value> infoForPID(int pid);

  // Volumes, backup disks and network drives (HVUtilityVolumes.cpp) ----------------------------

  // How a block device is attached: its protocol ("USB", "FireWire", "Secure Digital", "SAS",
  // "PCI-Express", "SATA", or another name) and whether the disk is built in.
  struct DiskAttachment {
    std::string protocol;
    bool internal = true;
  };
  // Where the volume facts are read. Tests point them at fixtures.
  struct VolumeSources {
    std::string mountInfoPath = "/proc/self/mountinfo";
    // The attachment of the block device (major, minor); an empty function asks libudev.
    std::function<std::optional<DiskAttachment>(unsigned major, unsigned minor)> diskAttachment;
  };
  static VolumeSources volumeSources();
  static void setVolumeSourcesForTesting(VolumeSources sources);  // VolumeSources{}: the defaults
  // USB, FireWire and Secure Digital always; SAS, PCI-Express and SATA when not built in.
  static bool isExternalAttachment(const DiskAttachment& attachment);
  // The udev answer for a block device; none when udev does not know it.
  static std::optional<DiskAttachment> udevDiskAttachment(unsigned major, unsigned minor);

  // "/" for the boot volume, then the mount points of the mounted volumes (under the media roots,
  // or disks and network shares mounted elsewhere outside the system folders), in mount order.
  static std::vector<std::string> listMountedVolumesPaths();
  // A path or "file://" URL that is a mount point of a disk, share or memory file system.
  static bool isVolume(const std::string& url);
  static bool isFATFileSystem(const std::string& path);
  // The external-drive set: network mounts as "<mount point>/", external disks as "<mount point>".
  static void updateListOfNetworkDevices();  // rebuilds the set
  static void listOfNetworkDevices();        // adds the network mounts
  static void getUsbDeviceList();            // adds the external disks
  static std::set<std::string> listOfNetworkDevice();  // a copy of the set
  // True when the path is an entry of the set or lies below one (whole path components).
  static bool IsNetworkDrive(const std::string& path);
  static std::vector<std::string> timeMachineFolders();
  static bool isTimeMachineFolderPresentLocallyAndInBackupSet(const std::vector<std::string>& backupSetPaths);
  // The user's destination volume is one of the console user's Wi-Fi drives (an older single-name
  // entry is rewritten as a list first).
  static bool isWifiDiskForUser(const std::string& user);
  // The profile's Wi-Fi device address file holds exactly the Wi-Fi storage device's address.
  static bool isNuberoWifiDiskForProfile(const std::string& profile);
  // Rewrites the partition list file with the mount points of the mounted disk partitions.
  static bool writeAppleFileSystemPartionDetails();

  // A file system mounted now: its mount point and what tells it apart from any other file
  // system mounted there before or later (the file system's UUID or source, the folder of it
  // mounted there and that folder's birth time; for a memory file system also the kernel's
  // mount number). The same disk or share mounted again, also after a restart, keeps it.
  struct MountedFileSystem {
    std::string target;
    std::string identity;
  };
  // Every mount of the mount table, in mount order; none when the table cannot be read.
  static std::optional<std::vector<MountedFileSystem>> mountedFileSystems();
  // The mount of `mounts` that holds `path` (an absolute path, taken as written): the innermost
  // whose mount point is the path or a folder above it; of two on one point the later. Null when
  // none does.
  static const MountedFileSystem* fileSystemHolding(const std::vector<MountedFileSystem>& mounts,
                                                    const std::string& path);

  // Every mount point seen in the mount table, kept machine-wide in the file at the key table's
  // "MountPointsSeenFile" (root-only): the identity last seen mounted there and a generation that
  // changes whenever a file system is seen newly mounted there (another one, or one seen
  // unmounted before). What was once mounted inside a backed-up folder may have held its files
  // even when no cleanup run saw it. The daemon records at start and at every change of the mount
  // table, the cleanup runs at their start. Any thread; one recorder at a time in this process.
  struct SeenMountPoint {
    std::string identity;  // "" when it was not mounted at the last look
    std::uint64_t generation = 0;
  };
  // Adds what the mount table shows now; false when the table or the record cannot be read, or
  // the record cannot be written.
  static bool recordMountPointsSeen();
  // The record by mount point; none when it exists but cannot be read (then nothing may be
  // taken for deleted below any mount point).
  static std::optional<std::map<std::string, SeenMountPoint>> mountPointsSeen();

  // Per-user settings files, digests, encodings and reachability (HVUtilitySettings.cpp) -------

  // Deployment settings read here.
  static constexpr const char* kDeploymentPublicWebSiteKey = "PublicWebSiteURL";
  static constexpr const char* kDeploymentWebHostApplicationHostsKey = "WebHostApplicationHosts";
  static constexpr const char* kDeploymentTrustRecordPasswordPieceKey = "TrustRecordPasswordPiece";
  static constexpr const char* kDeploymentWifiStorageDeviceAddressKey = "WifiStorageDeviceAddress";

  // The last-login details file of `user`; "" when it names a home folder that does not exist.
  static std::string pathForApplicationFile(const std::string& user);
  static std::string getQarnSrvPort(const std::string& user);  // "qarnsrvrport", else "443"
  static std::string getQarnSrvPort();  // the same from this process's own last-login details
  static void setUserTypeWithDedupServerState(bool dedupServer);
  static bool isDedupServer();
  static bool isRealDedupUser(const std::string& user, const std::string& profile);
  static bool shouldFollowPollingFlowForUser(const std::string& user, const std::string& profile);
  // "FILE_INDEX_FOR_DEDUP_USER" of the user's file-index file under the console user's home; a
  // missing file is created holding "0". None when the file has no such key or there is no
  // console user with a home folder.
  static std::optional<std::string> getFileIndexForDedupUser(const std::string& user);
  static bool setFileIndexForDedupUser(const std::string& user, const std::string& index);
  static bool isMachineDeletedForUser(const std::string& user, const std::string& profile);
  static void removeMachineDeleteEntryForUser(const std::string& user, const std::string& profile);
  static bool shouldRetainLogs();
  static bool shouldRetainCoreOperationFiles();
  static std::optional<std::string> privateKeyEncodedStringForUser(const std::string& user);
  static bool isAccountDBDownloadedForUser(const std::string& user);
  static bool isRepoDBDownloadedForUser(const std::string& user);
  // Replaces the user's trust record archive with one holding `value`; false when nothing was written.
  static bool updateTrustInfoForUser(const std::string& user, int value);
  static bool isThinClient();  // thin-client mode is off in this system
  // The application host of one of the sibling service's web hosts; none for any other name.
  static std::optional<std::string> getServername1(const std::string& webHost);

  // Digests, encodings and cryptography. Byte strings are std::string.
  static std::string md5HashOfString(std::string_view text);  // 32 lower-case hex digits
  // The file's MD5, read in pieces; "" when no readable file is at the path.
  static std::string md5HashOfFilePath(const std::string& path);
  static std::optional<platform::Value> getObjectFromJSONString(std::string_view json);
  static std::string getJSONstringFromObject(const platform::Value& object);  // compact
  static std::string getBase64EncodedStringFromString(std::string_view text);
  // Base64, then gzip or zlib; none when either layer or the UTF-8 check fails.
  static std::optional<std::string> decompressedStringFromString(std::string_view base64);
  // AES-128-CBC with PKCS#7 padding; operation 0 encrypts, 1 decrypts. The key and the vector are
  // up to 16 ASCII characters (zero bytes fill the rest); no vector means 16 zero bytes. None on
  // any cipher error.
  static std::optional<std::string> AES128Operation(int operation, std::string_view data, std::string_view key,
                                                    const std::optional<std::string>& iv);

  // Product identity and reachability.
  static std::string getUserAgent();  // "Nubero Mac:<CFBundleVersion>"
  // Direct: a TCP connection to the service's public web site opens. Through the configured proxy
  // (its "ProxyEnable" non-zero): isActiveInternetAvailableProxyCheck().
  static bool isActiveInternetAvailable();
  // The proxy opens a tunnel to the public web site (answer 200), with the stored proxy
  // credentials when proxy authentication is on; without a configured proxy, the direct test.
  static bool isActiveInternetAvailableProxyCheck();

  // Server listings and engine-output names (HVUtilityListings.cpp) ----------------------------

  // The daemon's standard user defaults as these members read them (for "ShowHiddenFilesKey ").
  // Start-up installs the reader; without one no default is set.
  using UserDefaultsReader = std::function<platform::Value(const std::string& key)>;
  static void setStandardUserDefaultsReader(UserDefaultsReader reader);

  // Parses an older server script's folder listing: records split at "||", each "<x>//<name>|
  // <size>|<date>|<type>". Hidden names (unless the default "ShowHiddenFilesKey " is YES) and the
  // service's own files are left out. Each kept entry's size text is recorded under "/" + name;
  // the process-wide server file list is replaced by the entries ({"filePath", "fileSize",
  // "fileModificationDate"}) and returned. `user` does not change the result.
  static platform::Array collectServerFiles(const std::string& listing, const std::string& user);
  // The size text recorded by a listing for "/" + name; none when no listing had it.
  static std::optional<std::string> remoteFileSize(const std::string& remotePath);
  static void printRemoteDirectoryCheckList() {}
  // A search-output line "[date][size][version][..][path]" (the path may hold "]"): sets each
  // given out-parameter; sets nothing when the line has fewer than five pieces.
  static void parsedEntriesForOutputInfoSearch1(std::string_view line, std::string* fileSize, std::string* filePath,
                                                std::string* fileModifiedDate, std::string* version);
  // Byte offset in the UTF-8 text of the first occurrence of the character; -1 when it does not
  // occur or the text is empty.
  static long LocateCharecter(std::string_view text, char32_t character);
  // From the first "[" to the last "]" of that line, brackets included; else from the first double
  // quote to the last of that line, quotes included; else "".
  static std::string getQarnOutFileName(std::string_view line);
  // From the first "[" to the end of its line; "" without a "[".
  static std::string getQarnOutSpecialFileName(std::string_view line);
  // The first case-insensitive match of the regular expression (ICU syntax), whole; "" when there
  // is none, it is empty, or the pattern is invalid.
  static std::string trimPath(const std::string& text, const std::string& pattern);
  // From the start of the first case-insensitive match to the end of the text; "" as above.
  static std::string trimSpecialPath(const std::string& text, const std::string& pattern);

  // Window and button helpers of the monitor (monitor/ui/HVUtilityWindows.cpp, Qt; linked into the
  // monitor only) ------------------------------------------------------------------------------

  struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool isZero() const { return x == 0 && y == 0 && width == 0 && height == 0; }
    bool operator==(const Rect&) const = default;
  };
  // A frame of the given size centred on the desktop application's saved main window frame
  // ("NSWindow Frame MainWindow" of its preferences file); the zero rectangle without one.
  static Rect centerFrameForWindowFrame(const Rect& frame);
  static Rect centerFrameForWindow(const class QWidget& window);
  // Tooltip, title cut to `length` characters plus "...", font, size, colour and alignment
  // (Qt::Alignment bits).
  static void setButton(class QAbstractButton* button, const std::string& title, const class QColor& color,
                        const std::string& fontName, double size, int alignment, std::size_t length);
  // Puts the application into its light design and answers false: the monitor always draws light.
  static bool systemAppearanceIsDarkMode();
};

// Process-table searches beside HVUtility (HVUtilityMachine.cpp).
// Fills `pids` with the processes whose command name matches `name` (as far as the kernel keeps the
// command name). 0 when one matched or more, -1 when none, -2 for invalid arguments, -3 when the
// process table cannot be read (the error number in `error`), -5 when `pids` was too small.
int GetAllPIDsForProcessName(const char* name, pid_t pids[], unsigned int capacity, unsigned int* count,
                             int* error);
// The single process of that name; -1 for none, several, or any failure.
pid_t GetPIDForProcessName(const char* name);
// The number of processes whose executable file name is `name` and whose effective owner's login
// name is `user`.
int processIDsForUserName(const std::string& name, const std::string& user);
// The same for the processes whose effective owner is `uid`.
int processIDsForUid(const std::string& name, uid_t uid);
