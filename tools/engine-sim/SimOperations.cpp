/*
 * Carries out one engine command against the simulated store or the local disk and reports the
 * outcome through Run. runCommand picks the handler by option. Handlers that use the store first
 * call openRemoteAccount, which finds the remote address, checks the secrets and yields the
 * Account. Item commands then read "--files-from", turn an item into path components and join them
 * to the account's data, versions, trash or renditions root. A failed item is usually reported and
 * passed over, while a full disk, an exceeded quota or an injected fault ends the run early.
 */
#include "tools/engine-sim/SimOperations.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits>
#include <memory>
#include <tuple>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/engine-sim/SimRunLog.h"
#include "tools/engine-sim/SimStore.h"
#include "tools/engine-sim/SimSupport.h"

namespace enginesim {

namespace {

// Passed to run.record together with a record's fields. The two sets need not match: transferLine
// also sends names such as "file_ver" and "chk" that are not listed here, and link, check and
// index records use this list with mostly different fields.
const std::vector<std::string> kTransferColumns = {"offset", "size",        "tottrf_sz", "tot_sz",  "cum_size",
                                                   "per",    "rate_trf",    "remain_time", "trf_type", "fname"};
const std::vector<std::string> kSearchColumns = {"mod_time", "size", "file_ver", "in_trash", "fname"};
const std::vector<std::string> kDeletionColumns = {"op", "fname"};
// runQuota sends the same totals under further names too; these two are the ones listed as
// columns.
const std::vector<std::string> kQuotaColumns = {"quota_used", "files_count"};
const std::vector<std::string> kFolderSizeColumns = {"folder_size", "files_count"};

// Separator between a link line's item and its target (bytes 32 37 CE B1 2F C3 9F 32 30).
const std::string kLinkSeparator = "\x32\x37\xCE\xB1\x2F\xC3\x9F\x32\x30";

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Used when the account is not valid, or when a secret cannot be read, does not match, or is
// needed and was not given. An "account-error" state and an unknown module end with kExitFailed
// instead.
constexpr int kExitCredentials = 5;

// The first list is taken by value and extended, so the caller's own list stays as it was. Store
// paths are built this way: a root's components, then the destination's, then the item's.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> parentOf(const std::vector<std::string>& comps) {
  // The test for an empty list comes first because end() - 1 is not valid on one. {"a","b","c"}
  // gives {"a","b"}, and {"a"} gives an empty list, which stands for the root itself.
  return comps.empty() ? comps : std::vector<std::string>(comps.begin(), comps.end() - 1);
}

// Whether `comps` lies directly in the folder `parent` (both components below one root).
bool inFolder(const std::vector<std::string>& parent, const std::vector<std::string>& comps) {
  // The size test has to come first: std::equal reads parent.size() elements of `comps` and would
  // run past the end of a shorter list. For the parent {"a"}, {"a","b"} matches, while
  // {"a","b","c"} lies one level too deep.
  return comps.size() == parent.size() + 1 && std::equal(parent.begin(), parent.end(), comps.begin());
}

// `ok` tells an unreadable list from an empty one. Without "--files-from" the result is empty and
// `ok` stays true, so a caller goes through its loop with no items and still finishes normally.
std::vector<std::string> readList(Run& run, bool* ok) {
  *ok = true;
  std::string path = run.args().value("--files-from");
  if (path.empty()) return {};
  // 512u << 20 is 536870912 bytes (512 MiB).
  std::optional<std::string> text = readSmallFile(path, 512u << 20);
  if (!text) {
    // With errno at 0 strerror would give a text that reads like success, so ENOENT stands in.
    run.error("IOERROR [" + path + "], : cannot read the --files-from file: " + std::strerror(errno ? errno : ENOENT));
    *ok = false;
    return {};
  }
  std::vector<std::string> out;
  // Only the line feed ends an item: a carriage return is a byte of a name like any other.
  for (std::string& l : split(*text, "\n")) {
    // Blank lines and the line feed at the end of the list must not become items with an empty
    // path.
    if (!l.empty()) out.push_back(std::move(l));
  }
  return out;
}

// "path:checksum$mtime$size$fileSeek$folderSeek$fullPathSeek"
struct DedupItem {
  // While this is false the line was a plain path: `path` holds all of it and the other strings
  // are empty.
  bool dedup = false;
  std::string path, checksum, mtime, size, fileSeek, folderSeek, fullPathSeek;
};

// Splits at the last colon, so colons inside the path stay with it.
// "/a:b:abc$00000000001700000000$00000000000000000042$1$2$3" gives the path "/a:b", the checksum
// "abc", the two 20-digit fields as mtime and size, and the seek ids 1, 2 and 3.
DedupItem parseItem(const std::string& line) {
  DedupItem item;
  item.path = line;
  std::size_t colon = line.rfind(':');
  if (colon == std::string::npos) return item;
  auto fields = split(line.substr(colon + 1), "$");
  // Checksum, time, size and three seek ids make six fields. With fewer the line is a plain path,
  // and `path` already holds the whole line from the start of the function.
  if (fields.size() < 6) return item;
  // A plain path may hold ":" and "$" too: only time and size fields of 20 digits make a dedup line.
  auto digits = [](const std::string& f) { return f.size() == 20 && f.find_first_not_of("0123456789") == std::string::npos; };
  if (!digits(fields[1]) || !digits(fields[2])) return item;
  item.dedup = true;
  item.path = line.substr(0, colon);
  item.checksum = fields[0];
  item.mtime = fields[1];
  item.size = fields[2];
  item.fileSeek = fields[3];
  item.folderSeek = fields[4];
  // Takes the last field and not the sixth, so extra fields in between are passed over: with eight
  // fields this is index 7.
  item.fullPathSeek = fields[fields.size() - 1];
  return item;
}

// Undoes the zero padding of the time and size fields. The loop stops one short of the end, so
// "0042" becomes "42" and "000" becomes "0"; an empty string stays empty.
std::string stripZeros(const std::string& n) {
  std::size_t i = 0;
  while (i + 1 < n.size() && n[i] == '0') ++i;
  return n.substr(i);
}

// The name an error line gives a file: the dedup form carries its seek id and checksum.
std::string errorName(const DedupItem& item) {
  if (!item.dedup) return "[" + item.path + "]";
  return "[" + item.path + "$$$" + item.fullPathSeek + "$$$" + item.checksum + "]";
}

// The frequent errors get fixed texts because strerror's wording can vary with the C library and
// the locale. ENOTDIR is told as a missing file and EPERM as a denied one, so readers meet one
// text for each pair.
std::string reasonFor(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return "No such file or directory";
    case EACCES:
    case EPERM: return "Permission denied";
    case ENOSPC: return "No space left on device";
    case ENAMETOOLONG: return "File name too long";
    default: return std::strerror(err);
  }
}

// A line of the "skipping non-regular file" kind, kept long enough for the readers.
std::string skippingLine(const std::string& path) {
  std::string l = "skipping non-regular file \"" + path + "\"";
  // Pads with blanks up to 80 characters and leaves longer lines alone. The fixed text takes 28
  // characters, so a path of 10 gives 38 and gets 42 blanks.
  if (l.size() < 80) l.append(80 - l.size(), ' ');
  return l;
}

// The server folder a destination names: its own path, or for a dedup run ("--device-id=") the
// device's computer folder: "--nick-name=" when given (and then remembered for the device, since
// link runs do not pass it), else the one remembered, with the destination's path below it (a
// dedup server keeps a folder a run names inside the device's).
std::vector<std::string> destinationComps(const Run& run, Account& acct, const RemoteAddress& r, bool* ok) {
  auto comps = components(r.path);
  *ok = comps.has_value();
  if (!comps) return {};
  // Without a device id the remembered name plays no part, and the path from the address is the
  // whole destination.
  if (!run.args().has("--device-id")) return *comps;
  std::string nick = run.args().value("--nick-name");
  UniqueFd dir(openDirBelow(acct.fd(), acct.deviceComps(), true));
  if (!dir.valid()) return *comps;
  // An empty "--nick-name" reads the name remembered earlier. A given one is compared with it
  // first, so repeated runs under the same name do not rewrite the file.
  if (nick.empty()) {
    nick = trim(readAt(dir.get(), "nick-name", 4096).value_or(""));
  } else if (trim(readAt(dir.get(), "nick-name", 4096).value_or("")) != nick) {
    writeAt(dir.get(), "nick-name", nick);
  }
  // The name comes from the command line or from a stored file and is about to become a folder
  // name, so it is used only if it passes as a single path component. The name "pc1" and the path
  // /docs give {"pc1","docs"}.
  if (isSafePathComponent(nick)) comps->insert(comps->begin(), nick);
  return *comps;
}

// Returns null after reporting the error and setting `status`; on success `status` is left
// untouched. The order decides which error is seen: an unknown user first, then the account's
// stored state, then the password, then the private key. A blocked account thus reports its state
// even when the password is wrong as well.
std::unique_ptr<Account> openAccount(Run& run, int storeFd, const RemoteAddress& r, int* status) {
  std::string device = run.args().value("--device-id");
  auto acct = std::make_unique<Account>(storeFd, r.user, device);
  if (!acct->valid()) {
    run.error("@ERROR: unauthorized user");
    *status = kExitCredentials;
    return nullptr;
  }
  // An account state the test put there (blocked, cancelled, maintenance ...).
  if (std::optional<std::string> state = readAt(acct->fd(), "account-error", 4096)) {
    // A state file holding nothing but blanks counts as no state, so emptying the file is enough
    // to lift it.
    if (!trim(*state).empty()) {
      run.error(trim(*state));
      *status = kExitFailed;
      return nullptr;
    }
  }
  // Ties an option to the file in the account's folder that holds the expected value and to the
  // error text for a mismatch, so that one loop can check both secrets.
  struct Secret {
    const char* option;
    const char* stored;
    const char* failure;
  };
  for (const Secret& s : {Secret{"--password-file", "password", "@ERROR: password mismatch"},
                          Secret{"--pvt-key", "pvtkey", "@ERROR: encryption verification failed"}}) {
    if (!run.args().options.count(s.option)) continue;
    std::string path = run.args().value(s.option);
    // An option given without a value is treated like one not given. For the private key the test
    // after this loop may still refuse the run.
    if (path.empty()) continue;
    // Secrets come only as files; the option's value is never the secret itself.
    std::optional<std::string> given = path[0] == '/' ? readSmallFile(path, 65536) : std::nullopt;
    // Comes before the stored secret is read, so a relative path or an unreadable file ends the
    // run even for an account that has no such secret stored.
    if (!given) {
      run.error(std::string(s.failure) + " (" + s.option + "= must name a readable file)");
      *status = kExitCredentials;
      return nullptr;
    }
    std::optional<std::string> expected = readAt(acct->fd(), s.stored, 65536);
    // The values are compared only when the account has this secret stored. Both sides are
    // trimmed, so a line feed at the end of either file makes no difference.
    if (expected && trim(*expected) != trim(*given)) {
      run.error(s.failure);
      *status = kExitCredentials;
      return nullptr;
    }
  }
  // An account of its own key: a run that moves or checks the content of listed files cannot do
  // so without the key.
  const bool content = run.args().has("--files-from") && !run.args().has("--search") && !run.args().has("--delete-items");
  if (content && run.args().value("--pvt-key").empty()) {
    // A "pvtkey" file with only blanks in it does not count as a key of the account's own.
    // Searches and deletions by list get past this point without the key because `content` is
    // false for them.
    if (std::optional<std::string> key = readAt(acct->fd(), "pvtkey", 65536); key && !trim(*key).empty()) {
      run.error("@ERROR: encryption verification failed (the account's private key was not given)");
      *status = kExitCredentials;
      return nullptr;
    }
  }
  return acct;
}

// Gives the remote address, or nothing after reporting why. A missing address is a usage error,
// while an address that names an unknown module ends with kExitFailed.
std::optional<RemoteAddress> requireRemote(Run& run, int* status) {
  std::optional<RemoteAddress> r = findRemote(run.args());
  if (!r) {
    run.error("nbqarn error: syntax or usage error (no remote address)");
    *status = kExitUsage;
    return std::nullopt;
  }
  if (r->module != "home" && r->module != "halvern") {
    run.error("@ERROR: Unknown module '" + r->module + "'");
    *status = kExitFailed;
    return std::nullopt;
  }
  return r;
}

// The remote named on the command line and its account, or false with the status to exit with.
bool openRemoteAccount(Run& run, int storeFd, std::optional<RemoteAddress>* r, std::unique_ptr<Account>* acct,
                       int* status) {
  *r = requireRemote(run, status);
  // Has to return before the next line, which dereferences the address. `acct` is then still null.
  if (!*r) return false;
  *acct = openAccount(run, storeFd, **r, status);
  return *acct != nullptr;
}

// The values behind one "file" line. A progress report works on a copy and changes only that, so
// the line printed after the copy starts from values no report has touched.
struct Transfer {
  std::string fname;
  std::uint64_t size = 0;
  // Counts what the whole run has copied so far, unlike `bytes`, which is for this file alone.
  std::uint64_t totalTransferred = 0;
  // Stays at 100 for the line that closes a file; progress reports set a lower value in their
  // copy.
  int percent = 100;
  std::string type;  // "FULL", "INCREMENTAL", "FILE IN SYNC"
  double seconds = 0;
  // Stays 0 for a file found in sync, since nothing was copied; together with `seconds` it gives
  // the rate.
  std::uint64_t bytes = 0;
  // Goes out after the fixed fields, in the order added. It differs between local, online and
  // dedup output.
  Fields extra;
};

// Serves both the progress reports during a copy and the closing line of a file; `percent` and
// `type` tell them apart.
void transferLine(Run& run, const Transfer& t) {
  // One line a file: the fields are put in place, not copied out of a list.
  Fields f;
  // Room for the ten fixed fields below plus the extra ones, so adding them does not reallocate.
  // The number must follow when a fixed field is added.
  f.reserve(10 + t.extra.size());
  // Only the closing line of a first transfer names the full size as its offset. For a new file of
  // 500 bytes the progress lines say 0 and the last one says 500; "INCREMENTAL" and "FILE IN SYNC"
  // lines say 0 throughout.
  f.emplace_back("offset", std::to_string(t.type == "FULL" && t.percent == 100 ? t.size : 0));
  f.emplace_back("size", std::to_string(t.size));
  f.emplace_back("tottrf_sz", std::to_string(t.totalTransferred));
  f.emplace_back("tot_sz", std::to_string(t.size));
  f.emplace_back("cum_size", "0");
  f.emplace_back("per", std::to_string(t.percent));
  f.emplace_back("rate_trf", rateText(t.bytes, t.seconds));
  f.emplace_back("remain_time", "00:00:00");
  f.emplace_back("trf_type", t.type);
  f.emplace_back("fname", t.fname);
  f.insert(f.end(), t.extra.begin(), t.extra.end());
  // Built on the first call and kept, because this function also runs for progress reports in the
  // middle of a copy.
  static const std::string kFile = "file";
  run.record(kFile, f, kTransferColumns);
}

// Tests go from cheap to dear: type and size come from one fstatat, and the content is read only
// when both fit. A symbolic link is not followed and so fails the test for a plain file.
bool sameContent(int dirFd, const std::string& name, const std::string& md5, std::uint64_t size) {
  struct stat st{};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) != size) return false;
  // O_NOFOLLOW again, because the name could have become a link since the fstatat above.
  UniqueFd f(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // A file that cannot be opened counts as different, which makes the callers copy the content
  // anew.
  return f.valid() && md5OfFd(f.get()) == md5;
}

// A symbolic link counts as present even if its target is gone. A failure other than a missing
// name also gives false.
bool existsAt(int dirFd, const std::string& name) {
  struct stat st{};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Gives a stored file that is already in sync the times of its source. runModificationTimeCheck
// compares the stored modification time, so a source that was touched without a change of content
// would otherwise no longer match.
void setTimes(int dirFd, const std::string& name, const struct stat& st) {
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(dirFd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// ---- backups ---------------------------------------------------------------------------

// Local destinations name a file by the MD5 of its name; ".names" in its folder maps each such
// name back (one "enc_name<TAB>hex of the name" line), ".folder" holds the folder's own path.
void rememberName(int dirFd, const std::string& folder, const std::string& enc, const std::string& original) {
  // Engines run side by side into one destination: the read and rewrite of ".names" is one step.
  struct FolderLock {
    // Borrowed from the caller: the destructor gives up the lock on every way out but leaves the
    // descriptor open.
    int fd;
    ~FolderLock() { ::flock(fd, LOCK_UN); }
  } lock{dirFd};
  ::flock(dirFd, LOCK_EX);
  // Written once, by the first file stored in this folder; runRestore reads it to rebuild the
  // original path.
  if (!existsAt(dirFd, ".folder")) writeAt(dirFd, ".folder", folder);
  std::string names = readAt(dirFd, ".names", 64u << 20).value_or("");
  // The original name is stored as hex so that a tab or a line feed in it cannot break the line
  // format. The name "a" gives the encoded name, a tab, "61" and a line feed.
  std::string entry = enc + "\t" + hexEncode(original) + "\n";
  // The search is for the complete entry with its line feed, so backing up the same file again
  // adds no second line.
  if (names.find(entry) == std::string::npos) writeAt(dirFd, ".names", names + entry);
}

// Gives the original name for an encoded one from the first matching line. Nothing comes back when
// ".names" cannot be read or has no line for it.
std::optional<std::string> storedName(int dirFd, const std::string& enc) {
  std::optional<std::string> names = readAt(dirFd, ".names", 64u << 20);
  if (!names) return std::nullopt;
  for (const std::string& l : split(*names, "\n")) {
    std::size_t tab = l.find('\t');
    if (tab != std::string::npos && l.substr(0, tab) == enc) return hexDecode(l.substr(tab + 1));
  }
  return std::nullopt;
}

// Earlier contents of a local destination's file are kept beside it as "<enc_name>.v<n>"
// (n = 1 the oldest); the current content is the next version.
std::string keptVersionName(const std::string& enc, int n) { return enc + ".v" + std::to_string(n); }

// Counts upwards to the first number with no kept file. With ".v1" and ".v2" present the current
// content is version 3, and with none it is 1. A gap would end the count early, so kept versions
// must stay numbered without holes.
int localVersion(int dirFd, const std::string& enc) {
  int n = 1;
  while (existsAt(dirFd, keptVersionName(enc, n))) ++n;
  return n;
}

// The folder of a stored copy: <dest>/<folder_id>, or <dest>/<mpc>/<folder_id> when the copy
// names its computer's folder; a copy named without one is looked for in every computer's folder.
int openLocalFolder(int destFd, const std::vector<std::string>& comps) {
  // The caller must pass at least two components, as runRestore checks. In {"mpc","folder","file"}
  // the folder id is the last but one and the computer's folder the one before it.
  const std::string& folderId = comps[comps.size() - 2];
  if (comps.size() >= 3) {
    // A miss here is not final: the folder is then tried directly below the destination, and after
    // that below each folder found there.
    int fd = openDirBelow(destFd, {comps[comps.size() - 3], folderId}, false);
    if (fd >= 0) return fd;
  }
  int fd = openDirBelow(destFd, {folderId}, false);
  if (fd >= 0) return fd;
  // closedir closes the descriptor given to fdopendir, so a duplicate is scanned and `destFd`
  // stays open for the caller's next items.
  int scan = ::fcntl(destFd, F_DUPFD_CLOEXEC, 0);
  DIR* d = scan < 0 ? nullptr : ::fdopendir(scan);
  if (!d) {
    // A failed fdopendir does not take the descriptor over, so it has to be closed here.
    if (scan >= 0) ::close(scan);
    return -1;
  }
  ::rewinddir(d);  // the duplicate shares its position with every earlier scan
  while (struct dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    // The lookup's result goes into `fd` inside the condition. It was negative before the loop and
    // each miss makes it negative again, so a scan without a match returns failure. Of several
    // matches the first in directory order wins.
    if (n == "." || n == ".." || (fd = openDirBelow(destFd, {n, folderId}, false)) < 0) continue;
    break;
  }
  ::closedir(d);
  return fd;
}

// Handles an item in fixed steps: find the source, open it, choose the stored folder, compare by
// size and then by MD5, copy if they differ, record the outcome. "--portable-dest" sends the
// content to a local folder in encoded form, but the remote address and the account's secrets are
// still checked first.
int runBackup(Run& run, int storeFd) {
  int status = kExitOk;
  std::optional<RemoteAddress> r;
  std::unique_ptr<Account> acct;
  if (!openRemoteAccount(run, storeFd, &r, &acct, &status)) return status;
  bool ok = true;
  std::vector<std::string> items = readList(run, &ok);
  if (!ok) return kExitFailed;
  // Needs the opened account, because a device's remembered name lives in the account's folder.
  std::vector<std::string> dest = destinationComps(run, *acct, *r, &ok);
  if (!ok) {
    run.error("nbqarn error: syntax or usage error (bad destination " + r->path + ")");
    return kExitUsage;
  }
  // The local root is the positional before the remote address ("/" for the core runs).
  std::string localRoot = "/";
  // Looks backwards for the nearest positional without "::". With "/data" at 0 and the remote
  // address at 1 this gives "/data"; with nothing in front of the address the root stays "/".
  for (int i = r->position - 1; i >= 0; --i) {
    if (run.args().positionals[i].find("::") == std::string::npos) {
      localRoot = run.args().positionals[i];
      break;
    }
  }
  const bool local = run.args().options.count("--portable-dest") > 0;
  // Renditions of images are kept apart, outside what the account lists, searches and restores,
  // without versions, journal entries or quota.
  const bool renditions = !local && run.args().has("--thumbnail");
  const std::vector<std::string> dataRoot = renditions ? acct->thumbnailComps(r->module) : acct->dataComps(r->module);
  const bool keepSlash = run.args().has("--portable");
  // Asks for the seek id and checksum fields on the lines of an online run. An item in dedup form
  // turns them on for itself below.
  const bool dedupOutput = run.args().has("--seekid") || run.args().has("--device-id");
  // 10ll << 30 is 10737418240 bytes.
  const std::uint64_t quota = static_cast<std::uint64_t>(envNumber("ENGINE_SIM_QUOTA", 10ll << 30));
  // Measuring the account walks everything it holds, so every run of a long backup would cost the
  // whole store so far. Only a quota that was set can be near; the default one (10 GB) is counted
  // against what this run adds.
  const bool quotaSet = std::getenv("ENGINE_SIM_QUOTA") != nullptr;
  std::uint64_t used = local || !quotaSet ? 0 : acct->usedBytes(nullptr);
  // Appears only on the lines of a local destination, and falls back to the user's name when no
  // "--nick-name" is given.
  std::string mpc = run.args().value("--nick-name", acct->user());

  UniqueFd destRoot;
  if (local) {
    std::string folder = ensureFolder(run.args().value("--portable-dest"));
    destRoot = UniqueFd(folder.empty() ? -1 : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!destRoot.valid()) {
      run.error("IOERROR [" + run.args().value("--portable-dest") + "], : " + reasonFor(errno ? errno : ENOENT));
      return kExitFailed;
    }
  }

  run.batchOutput();
  // A local-drive upload read from standard output: its reader passes over the first line.
  if (local && !run.args().options.count("--o")) run.line("connection established");
  std::uint64_t totalTransferred = 0;
  // Lists come sorted by folder, so the last item's folders are usually the next one's too.
  FolderCache dataFolders, versionFolders;
  const std::string silent = env("ENGINE_SIM_SILENT_ITEM");
  for (const std::string& raw : items) {
    // A pause holds the run before its next item, folders and empty files included.
    if (!run.pace(0)) break;
    if (!silent.empty() && raw.find(silent) != std::string::npos) continue;  // an engine that loses an item
    DedupItem item = parseItem(raw);
    auto itemComps = components(item.path);
    // An item can parse and still have no components. It names no file then, and back() further
    // down would be undefined.
    if (!itemComps || itemComps->empty()) {
      run.error("IOERROR " + errorName(item) + ", : invalid entry found in --files-from file");
      // An injected fault returns at once with the status it set and skips run.finish(). What
      // earlier items stored stays stored.
      if (run.faultAfterItem(&status)) return status;
      continue;
    }
    // The path from joinPath brings its own leading slash, so one at the end of the root is cut
    // off: the root "/data/" and the item "docs/a.txt" give "/data/docs/a.txt".
    std::string localPath = localRoot == "/" ? joinPath(*itemComps)
                                             : (endsWith(localRoot, "/") ? localRoot.substr(0, localRoot.size() - 1)
                                                                         : localRoot) + joinPath(*itemComps);
    // The reported name loses its leading slash unless "--portable" is given: "/docs/a.txt" is
    // shown as "docs/a.txt".
    std::string fname = startsWith(item.path, "/") && !keepSlash ? item.path.substr(1) : item.path;

    struct stat st{};
    // lstat looks at the link itself, so a symbolic link ends up among the non-regular files below
    // and is not followed.
    if (::lstat(localPath.c_str(), &st) != 0) {
      run.error("IOERROR " + errorName(item) + ", : " + reasonFor(errno));
      if (run.faultAfterItem(&status)) return status;
      continue;
    }
    // A folder item makes the folder online, so empty folders are kept as well. For a local
    // destination nothing is made, because folders there come into being with their first file.
    if (S_ISDIR(st.st_mode)) {
      if (!local) {
        std::vector<std::string> rel = concat(dest, *itemComps);
        UniqueFd d(openDirBelow(acct->fd(), concat(dataRoot, rel), true));
        // Also runs when the folder was there before, so a backup that lists it again adds another
        // journal entry. The slash at the end marks the path as a folder.
        if (d.valid() && !renditions) acct->appendJournal('D', joinPath(rel) + "/");
      }
      if (run.faultAfterItem(&status)) return status;
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      run.line(skippingLine(item.path));
      if (run.faultAfterItem(&status)) return status;
      continue;
    }
    // Only what the walk saw as a plain file is opened (never a device or a pipe).
    UniqueFd src(::open(localPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // `st` is filled again from the open descriptor, since the name may have changed hands after
    // the lstat. Size, times and type used from here on belong to the file that is really read.
    if (!src.valid() || ::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      // A file that opened but turned out not to be plain has no errno of its own, hence EINVAL.
      run.error("IOERROR " + errorName(item) + ", : " + reasonFor(src.valid() ? EINVAL : errno));
      if (run.faultAfterItem(&status)) return status;
      continue;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // Local destinations name the checksum on every line; online ones only on the last, so
    // there it comes from the copy unless a stored file of that size must be compared.
    std::string localMd5 = local ? md5OfFd(src.get()) : std::string();

    Transfer t;
    t.fname = fname;
    t.size = size;
    UniqueFd ownedDir;  // a local destination's folder; an online one's stays in dataFolders
    int dir = -1;
    std::string name = itemComps->back();
    std::vector<std::string> rel;
    std::string serverPath;
    int version = 1;
    if (local) {
      // Local destinations: <dest>/<folder_id>/<enc_name>, the name hex-encoded; the folder's
      // own path is kept beside, so a restore can give the files their names back.
      std::string parent = joinPath(parentOf(*itemComps));
      std::string folderId = seekId(parent);
      name = md5OfText(itemComps->back());
      ownedDir = UniqueFd(openDirBelow(destRoot.get(), {folderId}, true));
      dir = ownedDir.get();
      // A restore depends on this entry: without it storedName finds nothing and runRestore cannot
      // open the item.
      if (dir >= 0) rememberName(dir, parent, name, itemComps->back());
      t.extra = {{"enc_name", name}, {"mpc", mpc}, {"folder_id", folderId}, {"chk", localMd5}};
      serverPath = joinPath(*itemComps);
    } else {
      rel = concat(dest, *itemComps);
      serverPath = joinPath(rel);
      dir = dataFolders.get(acct->fd(), concat(dataRoot, parentOf(rel)), true);
    }
    if (dir < 0) {
      run.error("IOERROR " + errorName(item) + ", : " + reasonFor(errno));
      if (run.faultAfterItem(&status)) return status;
      continue;
    }

    double started = nowSeconds();
    struct stat there{};
    // Anything at the stored name counts as existing, links and folders included, but only a plain
    // file of equal size is worth comparing.
    const bool existed = ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
    const bool maybeSame = existed && S_ISREG(there.st_mode) && static_cast<std::uint64_t>(there.st_size) == size;
    // An online source is read for its checksum only when a stored file of the same size makes the
    // comparison necessary. Otherwise the checksum comes out of the copy.
    if (maybeSame && localMd5.empty()) localMd5 = md5OfFd(src.get());
    // The number of earlier versions kept for this file. The current content is one above it: two
    // kept versions make it version 3. The folder is only looked up here and not created.
    auto storedVersions = [&] {
      if (renditions) return 0;
      return versionsIn(versionFolders.get(acct->fd(), concat(acct->versionsComps(r->module), parentOf(rel)), false),
                        rel.back());
    };
    if (maybeSame && sameContent(dir, name, localMd5, size)) {
      setTimes(dir, name, st);
      t.type = "FILE IN SYNC";
      // Nothing is kept and nothing copied, so the number is that of the content already stored.
      version = local ? localVersion(dir, name) : storedVersions() + 1;
    } else {
      // The full size is charged even when a file is replaced, because the old content stays in
      // the store as a version. With a quota of 100 and 60 used, a file of 40 still fits and one
      // of 41 ends the whole run.
      if (!local && used + size > quota) {
        run.error("nbqarn error: some files could not be transferred due to quota over limit");
        run.finish();
        return kExitFailed;
      }
      // Worked out before the copy, while the old content is not yet counted as kept; hence the
      // extra 1 when there is one. With two versions kept and a current file, that file is version
      // 3 and the new one becomes 4. A first upload is 1. keepOld relies on this number.
      version = (local ? localVersion(dir, name) : storedVersions() + 1) + (existed ? 1 : 0);
      t.type = existed ? "INCREMENTAL" : "FULL";
      // The stored content becomes a version only once the new one is complete, so a failed or
      // cancelled copy leaves the server as it was.
      auto keepOld = [&] {
        if (existed && !local && !renditions) {
          acct->keepAsVersion(r->module, rel);
          // The folder may have been made just now for its first version, and the cache may still
          // hold the earlier lookup. Without this the next file could get a wrong version count.
          versionFolders.forget();
        }
        // The old content takes the number below the new one: the first replacement is version 2
        // and moves the old file to ".v1".
        if (existed && local) ::renameat(dir, name.c_str(), dir, keptVersionName(name, version - 1).c_str());
      };
      CopyOutcome c = copyInto(src.get(), dir, name, st, run, [&](std::uint64_t done) {
        Transfer p = t;
        // An empty file would divide by zero, so it reports 0. For 250 of 1000 bytes the result is
        // 25.
        p.percent = size ? static_cast<int>(done * 100 / size) : 0;
        // Keeps 100 for the closing line, so a reader can take it as the sign that the file is
        // done.
        if (p.percent >= 100) p.percent = 99;
        p.totalTransferred = totalTransferred + done;
        p.bytes = done;
        p.seconds = nowSeconds() - started;
        transferLine(run, p);
      }, keepOld);
      // Leaves the loop and does not return, so run.finish() still runs for what was done so far.
      if (c.cancelled) break;
      if (!c.ok) {
        run.error("IOERROR " + errorName(item) + ", : " + reasonFor(c.error));
        // The files after this one would meet the same full disk, so the run stops here. Other
        // errors cost just this item.
        if (c.error == ENOSPC) {
          run.finish();
          return kExitFailed;
        }
        if (run.faultAfterItem(&status)) return status;
        continue;
      }
      // Filled only if the comparison above did not already compute it; both come from the same
      // source content.
      if (localMd5.empty()) localMd5 = c.md5;
      if (renditions) {
        runlog::stored(serverPath, c.md5, false);
      } else if (!local) {
        // addObject runs inside the argument, so this log line cannot be removed without losing
        // that call. It hands over the content with its MD5, and runLink and runDedupCheck ask
        // openObject for content by checksum.
        runlog::stored(serverPath, c.md5, !acct->addObject(dir, name, c.md5));
        acct->appendJournal('F', serverPath);
        // Counts towards the quota for the remaining items of this run.
        used += size;
      } else {
        // The checksum is kept in a file of its own beside the encoded one.
        writeAt(dir, name + "_.chk", c.md5);
      }
      totalTransferred += c.bytes;
      t.bytes = c.bytes;
    }
    t.seconds = nowSeconds() - started;
    t.totalTransferred = totalTransferred;
    t.extra.emplace_back("file_ver", std::to_string(version));
    if (!local) {
      t.extra.emplace_back("chk", localMd5);
      if (dedupOutput || item.dedup) {
        // A plain item brings no checksum to compare with. "NA" never equals an MD5, so such a
        // file is reported with "checksum_changed" set to 1.
        std::string initial = item.dedup ? item.checksum : "NA";
        t.extra.emplace_back("complete_seekid", seekId(serverPath));
        t.extra.emplace_back("version", std::to_string(version));
        t.extra.emplace_back("checksum_changed", initial == localMd5 ? "0" : "1");
        t.extra.emplace_back("initial_checksum", initial);
      }
    }
    transferLine(run, t);
    if (run.faultAfterItem(&status)) return status;
  }
  run.finish();
  return status;
}

// ---- restores --------------------------------------------------------------------------

// "<name>_HVVER007" -> "<name>", 7
std::string stripVersion(const std::string& item, int* version) {
  *version = 0;
  // The marker is 6 characters and the number exactly 3, hence the 9. "a.txt_HVVER12" is two
  // digits short of nothing but the format, so it stays a whole name with version 0.
  std::size_t at = item.rfind("_HVVER");
  if (at == std::string::npos || item.size() - at != 9) return item;
  std::string digits = item.substr(at + 6);
  // The marker followed by something other than digits belongs to the name. "_HVVER000" is cut off
  // but gives 0, which the caller treats like no version at all.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return item;
  *version = std::atoi(digits.c_str());
  return item.substr(0, at);
}

// Opens an item's source from the data root, the trash, a kept version or a local destination, and
// copies it below the target location. Store folders and the target folder are remembered between
// items, so a list sorted by folder needs few lookups.
int runRestore(Run& run, int storeFd) {
  int status = kExitOk;
  std::optional<RemoteAddress> r;
  std::unique_ptr<Account> acct;
  if (!openRemoteAccount(run, storeFd, &r, &acct, &status)) return status;
  bool ok = true;
  std::vector<std::string> items = readList(run, &ok);
  if (!ok) return kExitFailed;
  // Needs a positional after the remote address; runCommand checks for one before it calls this
  // function.
  const std::string location = run.args().positionals[r->position + 1];
  // As the real engine: a missing location is made, the folders above it never are.
  if (::mkdir(location.c_str(), 0755) != 0 && errno == ENOENT) {
    // Other errors of mkdir, a folder that is already there among them, pass this point.
    // ensureFolder and the open below settle whether the location can be used.
    run.error("nbqarn: mkdir [" + location + "] failed: No such file or directory (2)");
    return kExitFailed;
  }
  std::string folder = ensureFolder(location);
  UniqueFd locFd(folder.empty() ? -1 : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!locFd.valid()) {
    run.error("IOERROR [" + location + "], : " + reasonFor(errno ? errno : EACCES));
    return kExitFailed;
  }
  // Puts files straight into the location by their last name, so "a/x.txt" and "b/x.txt" share one
  // target.
  const bool noRelative = run.args().has("--no-relative");
  const bool trash = run.args().has("--trash");
  const bool local = run.args().options.count("--portable-dest") > 0;
  UniqueFd portable;
  if (local) {
    std::string dest = ensureFolder(run.args().value("--portable-dest"));
    portable = UniqueFd(dest.empty() ? -1 : ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!portable.valid()) {
      run.error("IOERROR [" + run.args().value("--portable-dest") + "], : " + reasonFor(errno ? errno : ENOENT));
      return kExitFailed;
    }
  }
  auto sourceComps = components(r->path);
  if (!sourceComps) {
    run.error("nbqarn error: syntax or usage error (bad source " + r->path + ")");
    return kExitUsage;
  }

  run.batchOutput();
  std::uint64_t totalTransferred = 0;
  // Lists come sorted by folder: the folders of the last item usually serve the next one too.
  FolderCache dataFolders, versionFolders, targetFolders;
  // The store folders of the last item's folder (below the source), looked up once per folder.
  std::optional<std::vector<std::string>> lastParent;
  // `dataError` keeps the errno of the folder lookup, because later items of the same folder skip
  // the lookup but still have to report why it failed.
  int versionsDir = -1, dataDir = -1, dataError = 0;
  // The target folder of the last file, while it stands.
  std::optional<std::vector<std::string>> lastTargetParent;
  int targetDir = -1;
  const std::string silent = env("ENGINE_SIM_SILENT_ITEM");
  for (const std::string& item : items) {
    if (!run.pace(0)) break;
    if (!silent.empty() && item.find(silent) != std::string::npos) continue;  // an engine that loses an item
    int version = 0;
    std::string name = stripVersion(item, &version);
    auto comps = components(name);
    DedupItem shown;
    // Errors name the item as listed, version suffix included, and `dedup` stays false so that
    // errorName prints just the path.
    shown.path = item;
    if (!comps || comps->empty()) {
      run.error("IOERROR " + errorName(shown) + ", : invalid entry found in --files-from file");
      continue;
    }
    UniqueFd src;
    std::vector<std::string> target;
    int currentVersion = 1;
    if (local) {
      // "/mpc/folderID/encFilename"
      if (comps->size() < 2) {
        // openLocalFolder reads the component before the last one, so a file name alone cannot be
        // looked up.
        run.error("IOERROR " + errorName(shown) + ", : No such file or directory");
        continue;
      }
      const std::string& enc = comps->back();
      UniqueFd dir(openLocalFolder(portable.get(), *comps));
      std::optional<std::string> original = dir.valid() ? storedName(dir.get(), enc) : std::nullopt;
      // The name was read from a file in the destination and is about to be used below the restore
      // location, so it has to pass as a single path component.
      if (original && isSafePathComponent(*original)) {
        // With ".v1" and ".v2" kept, the current version is 3: version 2 opens ".v2", while 0, 3
        // or anything higher opens the current content.
        const bool older = version > 0 && version < localVersion(dir.get(), enc);
        const std::string stored = older ? keptVersionName(enc, version) : enc;
        src = UniqueFd(::openat(dir.get(), stored.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        std::optional<std::string> parent = readAt(dir.get(), ".folder", 65536);
        auto parentComps = components(parent ? *parent : "");
        // A folder recorded as "/docs" and the name "a.txt" give {"docs","a.txt"}, or just
        // {"a.txt"} with "--no-relative".
        target = noRelative || !parentComps ? std::vector<std::string>{*original}
                                            : concat(*parentComps, {*original});
      }
    } else {
      // The cached folders hold as long as the item lies directly in the last parent. After
      // "docs/a.txt" the item "docs/b.txt" reuses them, while "docs/sub/c.txt" looks them up
      // again.
      if (!lastParent || !inFolder(*lastParent, *comps)) {
        lastParent = parentOf(*comps);
        const std::vector<std::string> parent = concat(*sourceComps, *lastParent);
        versionsDir = versionFolders.get(acct->fd(), concat(acct->versionsComps(r->module), parent), false);
        dataDir = dataFolders.get(acct->fd(), concat(trash ? acct->trashComps(r->module) : acct->dataComps(r->module), parent),
                                  false);
        // Saved right after the data folder's lookup, which must stay the last of the two: the
        // calls that follow may change errno.
        dataError = errno;
      }
      const std::string& leaf = comps->back();
      currentVersion = versionsIn(versionsDir, leaf) + 1;
      // With three versions kept the current one is 4. An item with no version or with 4 opens the
      // plain file, and 1 to 3 go to openVersion. In the trash a version number is passed over.
      if (trash || version <= 0 || version == currentVersion) {
        // The current file (or the deleted one), from its folder.
        errno = dataError;
        // O_NONBLOCK keeps the open from waiting on a pipe, which the test for a plain file below
        // then turns away.
        src = UniqueFd(dataDir < 0 ? -1 : ::openat(dataDir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      } else {
        src = UniqueFd(acct->openVersion(r->module, concat(*sourceComps, *comps), version, trash));
      }
      // The components are moved out here, so neither `comps` nor `leaf` may be read after this
      // line.
      target = noRelative ? std::vector<std::string>{comps->back()} : std::move(*comps);
    }
    struct stat st{};
    if (src.valid() && ::fstat(src.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // A folder item gives the folder; its files come as items of their own.
      UniqueFd made(openDirBelow(locFd.get(), target, true));
      if (!made.valid()) run.error("IOERROR " + errorName(shown) + ", : " + reasonFor(errno));
      if (run.faultAfterItem(&status)) return status;
      continue;
    }
    // `st` was zeroed and is filled only for a valid source, so a failed fstat also ends here and
    // is told as a missing file.
    if (!src.valid() || !S_ISREG(st.st_mode)) {
      run.error("IOERROR " + errorName(shown) + ", : " + reasonFor(src.valid() ? ENOENT : errno));
      if (run.faultAfterItem(&status)) return status;
      continue;
    }
    if (!lastTargetParent || !inFolder(*lastTargetParent, target)) {
      lastTargetParent = parentOf(target);
      targetDir = targetFolders.get(locFd.get(), *lastTargetParent, true);
      if (targetDir < 0) lastTargetParent.reset();  // tried again for the next file
    }
    const int dir = targetDir;
    if (dir < 0) {
      // A failed lookup is not remembered, so it was made for this very file and errno belongs to
      // it.
      run.error("IOERROR " + errorName(shown) + ", : " + reasonFor(errno));
      if (run.faultAfterItem(&status)) return status;
      continue;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    Transfer t;
    t.fname = item;
    t.size = size;
    double started = nowSeconds();
    // The checksum comes from the copy itself; a file already there is read only when its size
    // says it may be the same.
    std::string md5;
    struct stat there{};
    const bool exists = ::fstatat(dir, target.back().c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISREG(there.st_mode) && static_cast<std::uint64_t>(there.st_size) == size) {
      // An empty `md5` after this block means that the file has to be copied. It is set only when
      // the size matches and cleared again when the content differs.
      md5 = md5OfFd(src.get());
      if (!sameContent(dir, target.back(), md5, size)) md5.clear();
    }
    if (!md5.empty()) {
      // Unlike a backup, a restore leaves the times of a file already in sync as they are.
      t.type = "FILE IN SYNC";
    } else {
      t.type = exists ? "INCREMENTAL" : "FULL";
      // No step for keeping the old content is passed here: a differing file at the target is
      // replaced and leaves no version behind.
      CopyOutcome c = copyInto(src.get(), dir, target.back(), st, run, [&](std::uint64_t done) {
        Transfer p = t;
        p.percent = size ? std::min<int>(99, static_cast<int>(done * 100 / size)) : 0;
        p.totalTransferred = totalTransferred + done;
        p.bytes = done;
        p.seconds = nowSeconds() - started;
        transferLine(run, p);
      });
      if (c.cancelled) break;
      if (!c.ok) {
        run.error("IOERROR " + errorName(shown) + ", : " + reasonFor(c.error));
        if (c.error == ENOSPC) {
          run.finish();
          return kExitFailed;
        }
        if (run.faultAfterItem(&status)) return status;
        continue;
      }
      md5 = c.md5;
      totalTransferred += c.bytes;
      t.bytes = c.bytes;
    }
    t.seconds = nowSeconds() - started;
    t.totalTransferred = totalTransferred;
    t.extra = {{"file_ver", std::to_string(version > 0 ? version : currentVersion)}, {"chk", md5}};
    transferLine(run, t);
    if (run.faultAfterItem(&status)) return status;
  }
  run.finish();
  return status;
}

// ---- searches and listings -------------------------------------------------------------

bool hasWildcard(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

// The suffixes the service gives an image's renditions.
constexpr const char* kRenditionSuffixes[] = {"_THINT", "_THSML", "_THTIN"};

bool isRendition(const std::string& name) {
  // The name must be longer than the suffix, so a file called just "_THSML" is an ordinary file.
  return std::any_of(std::begin(kRenditionSuffixes), std::end(kRenditionSuffixes),
                     [&](const char* suffix) { return endsWith(name, suffix) && name.size() > std::strlen(suffix); });
}

// Whether the renditions folder `dir` (-1: none) holds a rendition of `name`.
bool hasRenditionsIn(int dir, const std::string& name) {
  // A lookup that finds no renditions folder yields a negative descriptor, which must not reach
  // existsAt.
  if (dir < 0) return false;
  return std::any_of(std::begin(kRenditionSuffixes), std::end(kRenditionSuffixes),
                     [&](const char* suffix) { return existsAt(dir, name + suffix); });
}

// The path is split into a folder and an optional pattern, and `hit` then filters and prints what
// the walk finds. A single named file is passed to `hit` directly.
int runSearch(Run& run, int storeFd) {
  int status = kExitOk;
  std::optional<RemoteAddress> r;
  std::unique_ptr<Account> acct;
  if (!openRemoteAccount(run, storeFd, &r, &acct, &status)) return status;
  auto comps = components(r->path);
  if (!comps) {
    run.error("nbqarn error: syntax or usage error (bad search path " + r->path + ")");
    return kExitUsage;
  }
  const bool trash = run.args().has("--trash");
  // A snapshot: per file the latest version modified between "--snapshot-sdate=" and
  // "--snapshot-edate=" (either open when not given); files with none are left out.
  const bool snapshot = run.args().has("--snap-shot2");
  // The extreme values stand for open ends, so the window test needs no special case for a missing
  // date.
  std::int64_t from = std::numeric_limits<std::int64_t>::min(), until = std::numeric_limits<std::int64_t>::max();
  // The pointer in each tuple says which bound the parsed date goes into. Both options are passed
  // over when no snapshot is asked for.
  for (auto [option, bound, endOfDay] : {std::tuple{"--snapshot-sdate", &from, false}, {"--snapshot-edate", &until, true}}) {
    if (!snapshot || !run.args().options.count(option)) continue;
    std::optional<std::int64_t> t = parseTime(run.args().value(option), endOfDay);
    if (!t) {
      run.error("nbqarn error: syntax or usage error (bad date " + std::string(option) + "=" + run.args().value(option) + ")");
      return kExitUsage;
    }
    *bound = *t;
  }
  // A snapshot has to look at the older versions to find the right one, even though it reports at
  // most one for a file.
  const bool allVersions = run.args().has("--all") || snapshot;
  std::string pattern;
  if (!comps->empty() && hasWildcard(comps->back())) {
    pattern = comps->back();
    comps->pop_back();
  }
  auto base = trash ? acct->trashComps(r->module) : acct->dataComps(r->module);
  run.batchOutput();
  // The walk goes folder by folder: the versions folder of the last file's folder serves the next.
  FolderCache versionFolders, renditionFolders;
  // The versions and renditions folders of the last file's folder, looked up once per folder.
  std::optional<std::string> lastParent;
  int versionsDir = -1, renditionsDir = -1;
  // `hit` returns nothing that could stop the walk, so after an injected fault this flag makes the
  // remaining calls return at once.
  bool failed = false;
  int searchStatus = kExitOk;
  auto hit = [&](const std::string& path, const struct stat& st) {
    if (failed) return;
    bool folder = S_ISDIR(st.st_mode);
    if (!folder && !S_ISREG(st.st_mode)) return;
    const std::size_t slash = path.rfind('/');
    // Without a slash, npos + 1 wraps round to 0 and the whole path is the leaf.
    std::string leaf = path.substr(slash + 1);
    // Compares the last name alone and ignores case, so "*.TXT" finds "docs/sub/a.txt" at any
    // depth below the start.
    if (!pattern.empty() && ::fnmatch(pattern.c_str(), leaf.c_str(), FNM_CASEFOLD) != 0) return;
    const bool stored = !folder && !trash && !leaf.empty();  // a file with versions and renditions of its own
    if (stored) {
      const std::string_view parentPath = slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
      if (!lastParent || *lastParent != parentPath) {
        // `parentPath` is a view into the callback's argument, so the value kept for the next call
        // needs its own copy.
        lastParent = std::string(parentPath);
        const std::vector<std::string> parentComps = components(parentPath).value_or(std::vector<std::string>{});
        versionsDir = versionFolders.get(acct->fd(), concat(acct->versionsComps(r->module), parentComps), false);
        renditionsDir = renditionFolders.get(acct->fd(), concat(acct->thumbnailComps(r->module), parentComps), false);
      }
    }
    // With two versions kept the current one is 3, and "--all" then lists 1, 2 and 3. Folders and
    // files in the trash have just the one entry, numbered 1.
    int current = stored ? versionsIn(versionsDir, leaf) + 1 : 1;
    int first = allVersions && !folder ? 1 : current;
    struct Hit {
      int version;
      std::uint64_t size;
      std::int64_t mtime;
    };
    std::vector<Hit> hits;
    for (int v = first; v <= current; ++v) {
      std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
      std::int64_t mtime = st.st_mtim.tv_sec;
      // The walk already supplied size and time for the current content; older versions have to be
      // opened to learn theirs.
      if (v != current) {
        UniqueFd f(acct->openVersion(r->module, components(path).value_or(std::vector<std::string>{}), v, false));
        struct stat vs{};
        // A version that cannot be opened is left out and the others are still listed.
        if (!f.valid() || ::fstat(f.get(), &vs) != 0) continue;
        size = static_cast<std::uint64_t>(vs.st_size);
        mtime = vs.st_mtim.tv_sec;
      }
      // For versions dated 100, 200 and 300 a window from 150 to 250 leaves version 2. Versions
      // are visited upwards, so of several in the window the highest number remains. Folders are
      // listed whatever their date.
      if (snapshot && !folder && (mtime < from || mtime > until)) continue;
      if (snapshot && !folder) hits.clear();  // only the latest in the window
      hits.push_back({v, size, mtime});
    }
    for (const auto& [v, size, mtime] : hits) {
      Fields f;
      f.reserve(8);
      f.emplace_back("fname", folder ? path + "/" : path);
      f.emplace_back("file_ver", std::to_string(v));
      f.emplace_back("size", std::to_string(folder ? 0 : size));
      f.emplace_back("mod_time", formatTime(mtime));
      f.emplace_back("thumb", stored && hasRenditionsIn(renditionsDir, leaf) ? "1" : "0");
      f.emplace_back("in_trash", trash ? "1" : "0");
      f.emplace_back("ref_id", seekId(path));
      f.emplace_back("restype", folder ? "D" : "F");
      static const std::string kFile = "file";
      run.record(kFile, f, kSearchColumns);
      // The other versions of this file are still printed; later files are stopped by the test at
      // the top of `hit`.
      if (run.faultAfterItem(&searchStatus)) failed = true;
    }
  };
  // Opens the parent and not the named entry, so one lookup serves a folder and a single file
  // alike. For an empty path the parent is the root itself.
  UniqueFd parent(openDirBelow(acct->fd(), concat(base, parentOf(*comps)), false));
  if (parent.valid()) {
    struct stat st{};
    if (comps->empty()) {
      walkTree(parent.get(), "", hit);
    } else if (::fstatat(parent.get(), comps->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) {
        UniqueFd dir(::openat(parent.get(), comps->back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.valid()) walkTree(dir.get(), joinPath(*comps), hit);
      } else if (pattern.empty()) {
        // With a pattern, the path before it must be a folder. A plain file in that place has
        // nothing below it to match, so it is reported only for an exact path.
        hit(joinPath(*comps), st);
      }
    }
  }
  if (failed) return searchStatus;
  run.finish();
  return kExitOk;
}

// Adds up the plain files below the folder in the account's data. A folder that does not exist is
// no error: the record then shows zeros.
int runFolderSize(Run& run, int storeFd) {
  int status = kExitOk;
  std::optional<RemoteAddress> r;
  std::unique_ptr<Account> acct;
  if (!openRemoteAccount(run, storeFd, &r, &acct, &status)) return status;
  auto comps = components(r->path);
  std::uint64_t bytes = 0, files = 0;
  if (comps) {
    UniqueFd dir(openDirBelow(acct->fd(), concat(acct->dataComps(r->module), *comps), false));
    if (dir.valid())
      walkTree(dir.get(), "", [&](const std::string&, const struct stat& st) {
        if (S_ISREG(st.st_mode)) {
          bytes += static_cast<std::uint64_t>(st.st_size);
          ++files;
        }
      });
  }
  run.record("folder", {{"folder_size", std::to_string(bytes)}, {"files_count", std::to_string(files)}},
             kFolderSizeColumns);
  run.finish();
  return kExitOk;
}

int runQuota(Run& run, int storeFd) {
  int status = kExitOk;
  // Quota is account-wide: every device counts.
  std::optional<RemoteAddress> r;
  std::unique_ptr<Account> acct;
  if (!openRemoteAccount(run, storeFd, &r, &acct, &status)) return status;
  // The account opened above checks the secrets and may belong to one device; this second one has
  // an empty device id and does the counting.
  Account whole(storeFd, r->user, "");
  std::uint64_t files = 0;
  std::uint64_t used = whole.usedBytes(&files);
  std::string total = std::to_string(envNumber("ENGINE_SIM_QUOTA", 10ll << 30));
  run.record("quota",
             {{"usedquota", std::to_string(used)},
              {"quota_used", std::to_string(used)},
              {"totalquota", total},
              {"filecount", std::to_string(files)},
              {"files_count", std::to_string(files)}},
             kQuotaColumns);
  run.finish();
  return kExitOk;
}

// ---- deletions -------------------------------------------------------------------------

int runDelete(Run& run, int storeFd) {
  // An item is moved and not erased, except for a rendition or for an older file of the same name
  // in the trash. Failed items are reported, and the total counts the ones that succeeded.
  int status = kExitOk;
  std::optional<RemoteAddress> r;
  std::unique_ptr<Account> acct;
  if (!openRemoteAccount(run, storeFd, &r, &acct, &status)) return status;
  bool ok = true;
  std::vector<std::string> items = readList(run, &ok);
  if (!ok) return kExitFailed;
  auto base = components(r->path).value_or(std::vector<std::string>{});
  std::uint64_t deleted = 0;
  for (const std::string& item : items) {
    auto comps = components(item);
    std::vector<std::string> rel = comps ? concat(base, *comps) : std::vector<std::string>{};
    // A rendition named beside its image goes at once: it never was one of the account's files.
    if (!rel.empty() && isRendition(rel.back())) {
      UniqueFd thumbs(openDirBelow(acct->fd(), concat(acct->thumbnailComps(r->module), parentOf(rel)), false));
      // A name that only looks like a rendition, or whose rendition is gone, falls through and is
      // treated as an ordinary file.
      if (thumbs.valid() && ::unlinkat(thumbs.get(), rel.back().c_str(), 0) == 0) {
        ++deleted;
        run.record("item", {{"op", "deleted"}, {"fname", item}}, kDeletionColumns);
        continue;
      }
    }
    UniqueFd dir(rel.empty() ? -1 : openDirBelow(acct->fd(), concat(acct->dataComps(r->module), parentOf(rel)), false));
    struct stat st{};
    // An unusable item leaves `rel` empty and `dir` invalid, so the first test must come before
    // rel.back().
    if (!dir.valid() || ::fstatat(dir.get(), rel.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      run.error("IOERROR [" + item + "] (in halvern), Reason: No such file or directory");
      continue;
    }
    // Deleted files go to the trash, where "--trash" restores and searches find them.
    UniqueFd trash(openDirBelow(acct->fd(), concat(acct->trashComps(r->module), parentOf(rel)), true));
    std::string name = rel.back();
    // Makes room for the rename below. An older file of that name is removed, but unlinkat without
    // flags does not remove a folder, so a folder is moved aside under a name ending in
    // ".deleted-" and the current time in seconds.
    if (trash.valid() && existsAt(trash.get(), name)) {
      if (::unlinkat(trash.get(), name.c_str(), 0) != 0)
        ::renameat(trash.get(), name.c_str(), trash.get(), (name + ".deleted-" + std::to_string(::time(nullptr))).c_str());
    }
    if (!trash.valid() || ::renameat(dir.get(), name.c_str(), trash.get(), name.c_str()) != 0) {
      run.error("IOERROR [" + item + "] (in halvern), Reason: " + reasonFor(errno));
      continue;
    }
    // A folder goes to the trash by one rename with everything in it, and gets one entry in the
    // journal. The type comes from `st`, read before the move.
    acct->appendJournal(S_ISDIR(st.st_mode) ? 'D' : 'F', joinPath(rel));
    ++deleted;
    run.record("item", {{"op", "deleted"}, {"fname", item}}, kDeletionColumns);
  }
  // The total is repeated inside "fname" because kDeletionColumns has no column for it; three
  // deletions give "tot_items_deleted=3".
  run.record("total", {{"op", "total"}, {"tot_items_deleted", std::to_string(deleted)}, {"fname", "tot_items_deleted=" + std::to_string(deleted)}},
             kDeletionColumns);
  run.finish();
  return kExitOk;
}

// ---- checksums, links and the index ----------------------------------------------------

int runChecksumListing(Run& run) {
  // Works on local files alone and needs no account. The lines it prints have the form that
  // parseItem reads back.
  bool ok = true;
  std::vector<std::string> items = readList(run, &ok);
  if (!ok) return kExitFailed;
  const bool noChecksum = run.args().has("--no-checksum");
  const long long lowerLimit = std::atoll(run.args().value("--lower-limit", "0").c_str());
  const std::string upperText = run.args().value("--size-limit");
  // ~0ull is the largest value the type can hold, so without "--size-limit" no file is too large.
  const unsigned long long upperLimit = upperText.empty() ? ~0ull : std::strtoull(upperText.c_str(), nullptr, 10);
  std::string serverRoot = run.args().value("--server-root");
  for (const std::string& item : items) {
    if (run.cancelled()) break;
    struct stat st{};
    if (::lstat(item.c_str(), &st) != 0) {
      run.error("IOERROR [" + item + "], : " + reasonFor(errno));
      continue;
    }
    // Folders, links and devices are passed over without a message.
    if (!S_ISREG(st.st_mode)) continue;
    std::string checksum = "NA";
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // Both limits are inclusive, and a file outside them is still listed, with "NA" for its
    // checksum. With limits 10 and 100, sizes 10 and 100 are read while 9 and 101 are not.
    if (!noChecksum && static_cast<long long>(size) >= lowerLimit && size <= upperLimit) {
      UniqueFd f(::open(item.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!f.valid()) {
        run.error("IOERROR [" + item + "], : " + reasonFor(errno));
        continue;
      }
      checksum = md5OfFd(f.get());
    }
    // The seek ids describe the place on the server and not the local path. The root "pc1" and the
    // item "/docs/a.txt" give "/pc1/docs/a.txt", with "/pc1/docs" as the parent.
    std::string serverPath = (serverRoot.empty() ? std::string() : "/" + trim(serverRoot)) + item;
    std::string parent = serverPath.substr(0, serverPath.rfind('/'));
    // Time and size are padded to 20 digits because parseItem accepts a dedup line only with that
    // width.
    run.line(item + ":" + checksum + "$" + padNumber(static_cast<std::uint64_t>(st.st_mtim.tv_sec), 20) + "$" +
             padNumber(size, 20) + "$" + seekId("file:" + serverPath) + "$" + seekId("folder:" + parent) + "$" +
             seekId(serverPath));
  }
  run.finish();
  return kExitOk;
}

// Places stored content (an object or another stored file) at `rel`; "SUCCESS", "FILE IN
// SYNC" or a failure text.
std::string linkInto(Run& run, Account& acct, const std::string& module, const std::vector<std::string>& rel,
                     int srcFd, const std::string& md5, std::int64_t mtime) {
  UniqueFd dir(openDirBelow(acct.fd(), concat(acct.dataComps(module), parentOf(rel)), true));
  if (!dir.valid()) return "FAILURE";
  struct stat st{};
  if (::fstat(srcFd, &st) != 0) return "FAILURE";
  // Content that is already in place ends here, before a version is kept or a journal entry
  // written.
  if (sameContent(dir.get(), rel.back(), md5, static_cast<std::uint64_t>(st.st_size))) return "FILE IN SYNC";
  const bool existed = existsAt(dir.get(), rel.back());
  // The stored content may have come from another file, so the item's own time replaces its time
  // in the data given to copyInto. A time of 0, which atoll also gives for text without digits,
  // leaves the source's time.
  if (mtime > 0) {
    st.st_mtim.tv_sec = mtime;
    st.st_mtim.tv_nsec = 0;
  }
  // The content's checksum is known already: the copy need not compute it again.
  CopyOutcome c = copyInto(srcFd, dir.get(), rel.back(), st, run, nullptr, [&] {
    // Runs as part of the copy, so the file that was there is kept as a version rather than lost
    // when the new content takes its name.
    if (existed) acct.keepAsVersion(module, rel);
  }, false);
  if (!c.ok) return c.cancelled ? "CANCELLED" : "FAILURE";
  acct.appendJournal('F', joinPath(rel));
  return "SUCCESS";
}

// Puts content the server already holds at a new path. The source is the target named on the line
// if that can be opened, otherwise the content stored under the item's checksum.
int runLink(Run& run, int storeFd) {
  int status = kExitOk;
  std::optional<RemoteAddress> r;
  std::unique_ptr<Account> acct;
  if (!openRemoteAccount(run, storeFd, &r, &acct, &status)) return status;
  bool ok = true;
  std::vector<std::string> items = readList(run, &ok);
  if (!ok) return kExitFailed;
  std::vector<std::string> dest = destinationComps(run, *acct, *r, &ok);
  for (const std::string& raw : items) {
    std::size_t sep = raw.find(kLinkSeparator);
    // The target is cut off first, because parseItem splits at the last colon and takes the last
    // "$" field; a target left on the line could upset both.
    DedupItem item = parseItem(sep == std::string::npos ? raw : raw.substr(0, sep));
    auto comps = components(item.path);
    // A plain path has no checksum, and without one there is nothing to link by.
    if (!item.dedup || !comps || comps->empty()) {
      run.error("IOERROR " + errorName(item) + ", : invalid entry found in --files-from file");
      continue;
    }
    std::string target = "NA";
    // The target ends at its first "$". A line without a separator keeps "NA", the same value a
    // line uses to say there is no target.
    if (sep != std::string::npos) target = split(raw.substr(sep + kLinkSeparator.size()), "$")[0];
    std::vector<std::string> rel = concat(dest, *comps);
    UniqueFd src;
    if (target != "NA") {
      auto tc = components(target);
      if (tc && !tc->empty()) src = UniqueFd(acct->openVersion(r->module, *tc, 0, false));
    }
    if (!src.valid()) src = UniqueFd(acct->openObject(item.checksum));
    std::string linkStatus = "FAILURE";
    if (src.valid()) {
      std::string md5 = md5OfFd(src.get());
      // The file at the target path may have changed since the list was made, so its content is
      // checked before it is linked.
      linkStatus = md5 == item.checksum
                       ? linkInto(run, *acct, r->module, rel, src.get(), md5, std::atoll(item.mtime.c_str()))
                       : "CHECKSUM MISMATCH";
    }
    // A cancelled link is neither reported nor recorded; the loop ends and run.finish() still
    // follows.
    if (linkStatus == "CANCELLED") break;
    if (linkStatus != "SUCCESS" && linkStatus != "FILE IN SYNC") {
      // Failed links are also named in the error file, the item's fields after its name.
      run.error("<link fname=\"" + xmlEscape(item.path + ":" + item.checksum + "$" + item.mtime + "$" + item.size + "$" +
                                              item.fileSeek + "$" + item.folderSeek + "$" + item.fullPathSeek) +
                "\" status=\"" + linkStatus + "\" />");
    }
    // Failed links are recorded as well. Size and time lose their zero padding here, and a missing
    // or "NA" path id is replaced by one worked out from the destination path.
    run.record("link",
               {{"fname", item.path},
                {"status", linkStatus},
                {"checksum", item.checksum},
                {"fileSize", stripZeros(item.size)},
                {"fileSeekID", item.fileSeek},
                {"folderSeekID", item.folderSeek},
                {"mdt", stripZeros(item.mtime)},
                {"fullPathSeekID", item.fullPathSeek.empty() || item.fullPathSeek == "NA" ? seekId(joinPath(rel))
                                                                                           : item.fullPathSeek}},
               kTransferColumns);
    if (run.faultAfterItem(&status)) return status;
  }
  run.finish();
  return status;
}

int runDedupCheck(Run& run, int storeFd) {
  int status = kExitOk;
  std::optional<RemoteAddress> r;
  std::unique_ptr<Account> acct;
  if (!openRemoteAccount(run, storeFd, &r, &acct, &status)) return status;
  bool ok = true;
  std::vector<std::string> items = readList(run, &ok);
  if (!ok) return kExitFailed;
  std::vector<std::string> dest = destinationComps(run, *acct, *r, &ok);
  for (const std::string& raw : items) {
    DedupItem item = parseItem(raw);
    auto comps = components(item.path);
    std::string result = "FAILURE";
    // An item without dedup fields names no checksum to look for. It keeps "FAILURE" and is still
    // answered, so each listed item gets one record.
    if (item.dedup && comps && !comps->empty()) {
      UniqueFd obj(acct->openObject(item.checksum));
      // A checksum the server holds links the file to that content.
      if (obj.valid() && linkInto(run, *acct, r->module, concat(dest, *comps), obj.get(), item.checksum,
                          std::atoll(item.mtime.c_str())) != "FAILURE")
        result = "SUCCESS";
    }
    // The answer echoes the request's fields exactly, so the caller can match them.
    run.record("item",
               {{"fname", item.path},
                {"checksum", item.checksum},
                {"fileSize", item.size},
                {"status", result},
                {"mdt", item.mtime},
                {"fileSeekID", item.fileSeek},
                {"folderSeekID", item.folderSeek},
                {"fullPathSeekID", item.fullPathSeek}},
               kTransferColumns);
  }
  run.finish();
  return kExitOk;
}

// The modification-time check: "SUCCESS" for an item the server holds at its path with the same
// size and modification time (and content, when the item names a checksum), "FAILURE" otherwise.
int runModificationTimeCheck(Run& run, int storeFd) {
  int status = kExitOk;
  std::optional<RemoteAddress> r;
  std::unique_ptr<Account> acct;
  if (!openRemoteAccount(run, storeFd, &r, &acct, &status)) return status;
  bool ok = true;
  std::vector<std::string> items = readList(run, &ok);
  if (!ok) return kExitFailed;
  std::vector<std::string> dest = destinationComps(run, *acct, *r, &ok);
  for (const std::string& raw : items) {
    if (run.cancelled()) break;
    DedupItem item = parseItem(raw);
    auto comps = components(item.path);
    std::string result = "FAILURE";
    if (item.dedup && comps && !comps->empty()) {
      const std::vector<std::string> rel = concat(dest, *comps);
      UniqueFd dir(openDirBelow(acct->fd(), concat(acct->dataComps(r->module), parentOf(rel)), false));
      struct stat st{};
      // Base 10 is given explicitly, because the padded field starts with zeros that must not make
      // it octal.
      const std::uint64_t size = std::strtoull(item.size.c_str(), nullptr, 10);
      // Goes from cheap to dear: type, size and whole seconds come from one fstatat, and the
      // content is read only when they all match and the item names a checksum. Fractions of a
      // second are not compared.
      if (dir.valid() && ::fstatat(dir.get(), rel.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          static_cast<std::uint64_t>(st.st_size) == size && st.st_mtim.tv_sec == std::atoll(item.mtime.c_str()) &&
          (item.checksum == "NA" || item.checksum.empty() || sameContent(dir.get(), rel.back(), item.checksum, size)))
        result = "SUCCESS";
    }
    run.record("item",
               {{"fname", item.path},
                {"checksum", item.checksum},
                {"fileSize", item.size},
                {"status", result},
                {"mdt", item.mtime},
                {"fileSeekID", item.fileSeek},
                {"folderSeekID", item.folderSeek},
                {"fullPathSeekID", item.fullPathSeek}},
               kTransferColumns);
    if (run.faultAfterItem(&status)) return status;
  }
  run.finish();
  return status;
}

int runIndex(Run& run, int storeFd, bool lastOnly) {
  int status = kExitOk;
  std::optional<RemoteAddress> r;
  std::unique_ptr<Account> acct;
  if (!openRemoteAccount(run, storeFd, &r, &acct, &status)) return status;
  auto entries = acct->journal();
  // Takes the last entry as the newest, which relies on the journal being in rising order of
  // index.
  std::uint64_t latest = entries.empty() ? 0 : std::get<0>(entries.back());
  std::string recreated = acct->recreateTime();
  if (!lastOnly) {
    // With the newest index at 8, a client that knows 5 gets 6, 7 and 8, and one that knows 8 gets
    // no items. One that claims 9 gets a single item with index -1. The closing record with the
    // newest index follows in each case.
    long long after = std::atoll(run.args().value("--file-index64", "0").c_str());
    if (after > static_cast<long long>(latest)) {
      // The client knows a later index than the server has: its view is stale.
      run.record("item", {{"index", "-1"}, {"last_recreate_time", recreated}}, kTransferColumns);
    } else {
      for (const auto& [index, type, path] : entries) {
        if (static_cast<long long>(index) <= after) continue;
        run.record("item",
                   {{"index", std::to_string(index)},
                    {"restype", std::string(1, type)},
                    {"fname", path},
                    {"fullpath_seekid", seekId(path)},
                    {"last_recreate_time", recreated}},
                   kTransferColumns);
      }
    }
  }
  run.record("index", {{"index", std::to_string(latest)}, {"last_recreate_time", recreated}}, kTransferColumns);
  run.finish();
  return kExitOk;
}

int runDedupSearch(Run& run, int storeFd) {
  int status = kExitOk;
  std::optional<RemoteAddress> r;
  std::unique_ptr<Account> acct;
  if (!openRemoteAccount(run, storeFd, &r, &acct, &status)) return status;
  // Together with the limit this pages through the files by id. With ids 10, 20 and 30 and a limit
  // of 2, row 0 gives 10 and 20, and asking again with 20 gives 30.
  const unsigned long long after = std::strtoull(run.args().value("--rowid", "0").c_str(), nullptr, 10);
  long long limit = std::atoll(run.args().value("--limit", "4000").c_str());
  // Zero, a negative number or text without digits falls back to the default.
  if (limit <= 0) limit = 4000;
  std::vector<std::pair<unsigned long long, std::string>> rows;
  UniqueFd data(openDirBelow(acct->fd(), acct->dataComps(r->module), false));
  if (data.valid())
    walkTree(data.get(), "", [&](const std::string& path, const struct stat& st) {
      if (!S_ISREG(st.st_mode)) return;
      unsigned long long id = std::strtoull(seekId(path).c_str(), nullptr, 10);
      if (id > after) rows.emplace_back(id, path);
    });
  // Sorting before the cut makes a page hold the lowest ids. Both come before the loop that reads
  // content for checksums, so files beyond the limit are not read.
  std::sort(rows.begin(), rows.end());
  if (static_cast<long long>(rows.size()) > limit) rows.resize(static_cast<std::size_t>(limit));
  for (const auto& [id, path] : rows) {
    auto comps = components(path);
    UniqueFd f(acct->openVersion(r->module, *comps, 0, false));
    std::string md5 = f.valid() ? md5OfFd(f.get()) : "NA";
    run.record("item",
               {{"fname", path},
                {"checksum", md5},
                {"version", std::to_string(acct->currentVersion(r->module, *comps))},
                {"repo_number", "1"},
                {"soft_link", "0"},
                {"ref_id", std::to_string(id)},
                {"fullpath_seekid", seekId(path)}},
               kTransferColumns);
  }
  // An empty result has no item records, so it gets a line of its own that says so.
  if (rows.empty()) run.line("<result items_found=\"0\" />");
  run.finish();
  return kExitOk;
}

int runNickUpdate(Run& run, int storeFd) {
  int status = kExitOk;
  std::optional<RemoteAddress> r;
  std::unique_ptr<Account> acct;
  if (!openRemoteAccount(run, storeFd, &r, &acct, &status)) return status;
  std::string nick = run.args().value("--nick-name");
  UniqueFd dir(openDirBelow(acct->fd(), acct->deviceComps(), true));
  // Writes the same "nick-name" file that destinationComps reads, so later runs for this device
  // without "--nick-name" use the new name.
  if (!dir.valid() || nick.empty() || !writeAt(dir.get(), "nick-name", nick)) {
    run.error("nbqarn error: cannot update the computer name");
    return kExitFailed;
  }
  run.record("result", {{"status", "SUCCESS"}, {"nick_name", nick}, {"os", run.args().value("--os")}},
             kDeletionColumns);
  run.finish();
  return kExitOk;
}

// Needs neither a store nor a remote address. The hex form of the option's value goes to a file,
// which must be given by an absolute path; success prints nothing.
int runStringEncode(Run& run) {
  std::string out = run.args().value("--out-file");
  if (out.empty() || out[0] != '/') {
    run.error("nbqarn error: syntax or usage error (--out-file)");
    return kExitUsage;
  }
  std::size_t slash = out.rfind('/');
  // For a file directly below the root the part before the slash is empty, so "/" is set by hand:
  // "/x" gives "/" and "x", and "/tmp/x" gives "/tmp" and "x".
  std::string folder = slash == 0 ? "/" : out.substr(0, slash);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Mode 0600 leaves the file readable and writable for its owner alone.
  if (!dir.valid() || !writeAt(dir.get(), out.substr(slash + 1), hexEncode(run.args().value("--string-encode")), 0600)) {
    run.error("IOERROR [" + out + "], : " + reasonFor(errno));
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

// The engine's own commands, which engine-sim serves even on the "halvern" module.
bool isEngineCommand(const Arguments& a) {
  for (const char* flag : {"--create-chk", "--mdt-check", "--get-quota", "--nick-update", "--delete-items", "--dedup-check",
                           "--dedup-search", "--dedup-search2", "--dedup-search3", "--fileindex-last", "--folder-size",
                           "--search", "--search3", "--snap-shot2", "--create-link"})
    if (a.has(flag)) return true;
  // These two options carry a value, so their presence is tested and not their content.
  return a.options.count("--string-encode") || a.options.count("--file-index64");
}

bool needsStore(const Arguments& a) {
  // runCommand serves these two without handing them the store's descriptor, so the two functions
  // have to agree on them.
  if (a.options.count("--string-encode") || a.has("--create-chk")) return false;
  // A plain rsync run goes to runRsync, which takes no store either.
  return isEngineCommand(a) || !isRsyncRun(a);
}

// The first match wins, so the order is part of the behaviour. Deletions, links and checks also
// come with "--files-from" and must be recognised before the backup and restore case at the end. A
// new command belongs above that case and in isEngineCommand.
int runCommand(Run& run, int storeFd) {
  const Arguments& a = run.args();
  if (a.options.count("--string-encode")) return runStringEncode(run);
  if (a.has("--create-chk")) return runChecksumListing(run);
  if (a.has("--mdt-check")) return runModificationTimeCheck(run, storeFd);
  if (a.has("--get-quota")) return runQuota(run, storeFd);
  if (a.has("--nick-update")) return runNickUpdate(run, storeFd);
  if (a.has("--delete-items")) return runDelete(run, storeFd);
  if (a.has("--dedup-check")) return runDedupCheck(run, storeFd);
  if (a.has("--dedup-search") || a.has("--dedup-search2") || a.has("--dedup-search3"))
    return runDedupSearch(run, storeFd);
  if (a.has("--fileindex-last")) return runIndex(run, storeFd, true);
  if (a.options.count("--file-index64")) return runIndex(run, storeFd, false);
  if (a.has("--folder-size")) return runFolderSize(run, storeFd);
  if (a.has("--search") || a.has("--search3") || a.has("--snap-shot2")) return runSearch(run, storeFd);
  if (a.has("--create-link")) return runLink(run, storeFd);
  // An engine command can look like an rsync run as well; the second test keeps it out.
  if (isRsyncRun(a) && !isEngineCommand(a)) return runRsync(run);
  if (a.options.count("--files-from")) {
    std::optional<RemoteAddress> r = findRemote(a);
    // The place of the remote address decides the direction. Something after it, as in the address
    // followed by "/restore", is where a restore writes to. With the address last, the run is a
    // backup.
    if (r && r->position + 1 < static_cast<int>(a.positionals.size())) return runRestore(run, storeFd);
    return runBackup(run, storeFd);
  }
  run.error("nbqarn error: syntax or usage error");
  return kExitUsage;
}

}  // namespace enginesim
