#include "foundation/zip/HVZipFile.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <random>
#include <vector>

#include "platform/FileIO.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace {

constexpr std::size_t kWriteChunk = 64 * 1024;
constexpr unsigned kReadChunk = 4096;
constexpr std::size_t kInflateChunk = 16 * 1024;
constexpr int kMemLevel = 8;
constexpr unsigned long kEncryptedFlag = 1u << 0;  // general-purpose bit 0: traditional encryption
constexpr unsigned long kDataDescriptorFlag = 1u << 3;
constexpr unsigned long kUtf8NameFlag = 1u << 11;  // general-purpose bit 11: the name is UTF-8

unsigned le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

zipFile asZip(void* p) { return static_cast<zipFile>(p); }
unzFile asUnzip(void* p) { return static_cast<unzFile>(p); }

using Fd = platform::fileio::UniqueFd;

// read() that retries on EINTR; -1 on error.
ssize_t readSome(int fd, void* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

bool writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// CRC-32 of the whole file from its current offset; empty when a read fails.
std::optional<uLong> crcOfFile(int fd, std::vector<char>& buffer) {
  uLong crc = crc32(0L, Z_NULL, 0);
  for (;;) {
    const ssize_t r = readSome(fd, buffer.data(), buffer.size());
    if (r < 0) return std::nullopt;
    if (r == 0) return crc;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(r));
  }
}

// The CRC-32 table of the cipher below, made at compile time so the per-byte steps read it
// without a guard.
struct CrcTable {
  std::uint32_t entry[256];
  constexpr CrcTable() : entry() {
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      entry[n] = c;
    }
  }
};
constexpr CrcTable kCrcTable{};

// Traditional zip encryption (the three-key stream cipher of the zip format). Debian's minizip is
// built without it, so entries are written and read raw through minizip and ciphered here.
class ZipCrypto {
 public:
  static constexpr std::size_t kHeaderSize = 12;

  explicit ZipCrypto(const std::string& password) {
    for (unsigned char c : password) update(c);
  }
  void encrypt(unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char plain = p[i];
      p[i] = static_cast<unsigned char>(plain ^ streamByte());
      update(plain);
    }
  }
  void decrypt(unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      p[i] = static_cast<unsigned char>(p[i] ^ streamByte());
      update(p[i]);
    }
  }

 private:
  static std::uint32_t crcByte(std::uint32_t crc, unsigned char b) { return kCrcTable.entry[(crc ^ b) & 0xff] ^ (crc >> 8); }
  unsigned char streamByte() const {
    const std::uint32_t t = (keys_[2] & 0xffff) | 2;
    return static_cast<unsigned char>(((t * (t ^ 1)) >> 8) & 0xff);
  }
  void update(unsigned char c) {
    keys_[0] = crcByte(keys_[0], c);
    keys_[1] = (keys_[1] + (keys_[0] & 0xff)) * 134775813u + 1;
    keys_[2] = crcByte(keys_[2], static_cast<unsigned char>(keys_[1] >> 24));
  }
  std::uint32_t keys_[3] = {0x12345678u, 0x23456789u, 0x34567890u};
};

bool isAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// The Unicode path record (0x7075): readers that take names without the UTF-8 flag as code page
// 437 (Debian's unzip for entries "made by" MS-DOS) read the UTF-8 name from here.
std::vector<unsigned char> unicodePathExtra(const std::string& name) {
  if (name.size() > 0xffff - 9) return {};
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size()));
  const std::size_t len = 5 + name.size();
  std::vector<unsigned char> e = {0x75, 0x70, static_cast<unsigned char>(len & 0xff), static_cast<unsigned char>(len >> 8), 1,
                                  static_cast<unsigned char>(crc & 0xff), static_cast<unsigned char>((crc >> 8) & 0xff),
                                  static_cast<unsigned char>((crc >> 16) & 0xff), static_cast<unsigned char>((crc >> 24) & 0xff)};
  e.insert(e.end(), name.begin(), name.end());
  return e;
}

std::string randomSuffix() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::uint64_t v = gen();
  std::string s;
  for (int i = 0; i < 12; ++i, v >>= 4) s.push_back(digits[v & 15]);
  return s;
}

// The entry name as relative path components; empty when the entry must be skipped (absolute,
// a ".." component, nothing left).
std::vector<std::string> safeComponents(const std::string& name) {
  if (name.empty() || name.front() == '/') return {};
  std::vector<std::string> out;
  for (std::string& part : platform::text::split(name, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find('\0') != std::string::npos) return {};
    out.push_back(std::move(part));
  }
  return out;
}

// Opens (creating when missing) the folder `components` below the folder `rootFd`, never following
// a link, so nothing can be made outside the root. Invalid Fd when that is not possible.
Fd openFolderBelow(int rootFd, const std::vector<std::string>& components, std::size_t count) {
  Fd current(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; i < count && current.valid(); ++i) {
    const char* part = components[i].c_str();
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd next(::openat(current.get(), part, kFlags));
    if (!next.valid() && errno == ENOENT) {
      if (::mkdirat(current.get(), part, 0777) != 0 && errno != EEXIST) return Fd();
      next = Fd(::openat(current.get(), part, kFlags));
    }
    current = std::move(next);
  }
  return current;
}

// Entry date (a broken-down local time, month zero-based) as a time stamp.
std::optional<std::time_t> entryTime(const tm_unz& d) {
  std::tm tm{};
  tm.tm_sec = static_cast<int>(d.tm_sec);
  tm.tm_min = static_cast<int>(d.tm_min);
  tm.tm_hour = static_cast<int>(d.tm_hour);
  tm.tm_mday = static_cast<int>(d.tm_mday);
  tm.tm_mon = static_cast<int>(d.tm_mon);
  tm.tm_year = static_cast<int>(d.tm_year) - 1900;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

// Copies the plain data of the current entry (opened raw) to `sink`, deciphering and inflating as
// the entry needs. True only when the data checked out whole: the right password, a complete
// deflate stream, and the size and CRC-32 of the central directory.
template <class Sink>
bool copyEntry(unzFile uf, const unz_file_info64& info, const std::string& password, Sink&& sink) {
  const bool stored = info.compression_method == 0;
  if (!stored && info.compression_method != Z_DEFLATED) return false;

  std::vector<unsigned char> in(kReadChunk);
  std::optional<ZipCrypto> cipher;
  if (info.flag & kEncryptedFlag) {
    if (password.empty()) return false;
    cipher.emplace(password);
    unsigned char header[ZipCrypto::kHeaderSize];
    std::size_t got = 0;
    while (got < sizeof header) {
      const int r = unzReadCurrentFile(uf, header + got, static_cast<unsigned>(sizeof header - got));
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    cipher->decrypt(header, sizeof header);
    // The last header byte repeats the CRC's high byte, or the time's when sizes follow the data.
    const unsigned check = (info.flag & kDataDescriptorFlag) ? (info.dosDate >> 8) & 0xff : (info.crc >> 24) & 0xff;
    if (header[sizeof header - 1] != check) return false;
  }

  z_stream zs{};
  if (!stored && inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
  struct InflateEnd {
    z_stream* z;
    bool active;
    ~InflateEnd() {
      if (active) inflateEnd(z);
    }
  } inflateEnd{&zs, !stored};

  std::vector<unsigned char> out(kInflateChunk);
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t total = 0;
  bool streamEnd = stored;
  auto emit = [&](const unsigned char* p, std::size_t n) {
    total += n;
    if (total > info.uncompressed_size) return false;  // more than the directory promised
    crc = crc32(crc, p, static_cast<uInt>(n));
    return sink(p, n);
  };
  for (;;) {
    const int r = unzReadCurrentFile(uf, in.data(), kReadChunk);
    if (r < 0) return false;
    if (r == 0) break;
    if (cipher) cipher->decrypt(in.data(), static_cast<std::size_t>(r));
    if (stored) {
      if (!emit(in.data(), static_cast<std::size_t>(r))) return false;
      continue;
    }
    if (streamEnd) continue;  // padding after the end of the deflate stream
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(r);
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
      const std::size_t produced = out.size() - zs.avail_out;
      if (produced > 0 && !emit(out.data(), produced)) return false;
      if (rc == Z_STREAM_END) {
        streamEnd = true;
        break;
      }
      if (rc == Z_BUF_ERROR) break;
    } while (zs.avail_in > 0 || zs.avail_out == 0);
  }
  return streamEnd && total == info.uncompressed_size && crc == info.crc;
}

// Opens an archive for writing without following a link in its place and without waiting on a
// pipe or device there: only a regular file (new or replaced) is written.
voidpf ZCALLBACK openRegularFileForWriting(voidpf /*opaque*/, const void* filename, int /*mode*/) {
  if (!filename) return nullptr;
  Fd fd = platform::safefile::openForWriting(static_cast<const char*>(filename), 0644);
  if (!fd.valid()) return nullptr;
  FILE* file = ::fdopen(fd.get(), "wb");
  if (file) fd.release();
  return file;
}

}  // namespace

HVZipFile::HVZipFile() = default;

HVZipFile::~HVZipFile() {
  if (_zipFile) zipClose(asZip(_zipFile), nullptr);
  if (_unzipFile) unzClose(asUnzip(_unzipFile));
}

void HVZipFile::reportError(const std::string& message) {
  if (_delegate) _delegate->ErrorMessage(message);
}

// ---- writing ----

bool HVZipFile::CreateZipFile2(const std::string& path) {
  if (_zipFile) {
    zipClose(asZip(_zipFile), nullptr);
    _zipFile = nullptr;
  }
  if (path.empty()) return false;
  zlib_filefunc64_def io;
  fill_fopen64_filefunc(&io);
  io.zopen64_file = openRegularFileForWriting;
  _zipFile = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
  return _zipFile != nullptr;
}

bool HVZipFile::CreateZipFile2(const std::string& path, const std::string& password) {
  _password = password;
  return CreateZipFile2(path);
}

bool HVZipFile::addFileToZip(const std::string& path, const std::string& newname) {
  if (!_zipFile || newname.empty() || newname.find('\0') != std::string::npos) return false;
  // A plain file only: a pipe in the source's place is refused instead of waited on.
  Fd fd = platform::safefile::openForReading(path);
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;

  zip_fileinfo info{};
  std::tm local{};
  const std::time_t mtime = st.st_mtim.tv_sec;
  if (!::localtime_r(&mtime, &local)) return false;
  info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
  info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
  info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
  info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
  info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
  info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);

  // Read and output buffers kept for the thread's next file: filling 64 KiB with zeros for each
  // small file costs more than packing it.
  thread_local std::vector<char> buffer(kWriteChunk);
  const bool encrypt = !_password.empty();
  uLong crcForCrypting = 0;
  if (encrypt) {
    // The encryption header carries the CRC, so it is needed before the data.
    const auto crc = crcOfFile(fd.get(), buffer);
    if (!crc || ::lseek(fd.get(), 0, SEEK_SET) != 0) return false;
    crcForCrypting = *crc;
  }

  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  struct DeflateEnd {
    z_stream* z;
    ~DeflateEnd() { deflateEnd(z); }
  } deflateEnd{&zs};

  const int zip64 = static_cast<std::uint64_t>(st.st_size) >= 0xffffffffULL ? 1 : 0;
  const bool ascii = isAscii(newname);
  const unsigned long flags = (ascii ? 0 : kUtf8NameFlag) | (encrypt ? kEncryptedFlag : 0);
  const std::vector<unsigned char> extra = ascii ? std::vector<unsigned char>() : unicodePathExtra(newname);
  const unsigned extraSize = static_cast<unsigned>(extra.size());
  // Raw: the data below is already deflated (and ciphered) when it reaches minizip.
  if (zipOpenNewFileInZip4_64(asZip(_zipFile), newname.c_str(), &info, extra.data(), extraSize, extra.data(),
                              extraSize, nullptr,
                              Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1, -MAX_WBITS, kMemLevel, Z_DEFAULT_STRATEGY,
                              nullptr, 0, 0, flags, zip64) != ZIP_OK)
    return false;

  bool ok = true;
  std::optional<ZipCrypto> cipher;
  if (encrypt) {
    cipher.emplace(_password);
    unsigned char header[ZipCrypto::kHeaderSize];
    // The header's random bytes in one call to the library's generator (no system call per byte).
    const bool random = RAND_bytes(header, ZipCrypto::kHeaderSize - 2) == 1;
    header[10] = static_cast<unsigned char>((crcForCrypting >> 16) & 0xff);
    header[11] = static_cast<unsigned char>((crcForCrypting >> 24) & 0xff);
    cipher->encrypt(header, sizeof header);
    ok = random && zipWriteInFileInZip(asZip(_zipFile), header, sizeof header) == ZIP_OK;
  }

  thread_local std::vector<unsigned char> out(kWriteChunk);
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t total = 0;
  // Deflates what zs holds and hands the output to minizip.
  auto pump = [&](int flush) {
    int rc = Z_OK;
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return false;
      const std::size_t produced = out.size() - zs.avail_out;
      if (produced > 0) {
        if (cipher) cipher->encrypt(out.data(), produced);
        if (zipWriteInFileInZip(asZip(_zipFile), out.data(), static_cast<unsigned>(produced)) != ZIP_OK) return false;
      }
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return true;
  };
  while (ok) {
    const ssize_t r = readSome(fd.get(), buffer.data(), buffer.size());
    if (r < 0) {
      ok = false;
      break;
    }
    if (r == 0) {
      zs.next_in = nullptr;
      zs.avail_in = 0;
      ok = pump(Z_FINISH);
      break;
    }
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(r));
    total += static_cast<std::uint64_t>(r);
    zs.next_in = reinterpret_cast<Bytef*>(buffer.data());
    zs.avail_in = static_cast<uInt>(r);
    ok = pump(Z_NO_FLUSH);
  }
  // A file that changed between the two passes would carry a header its data does not match.
  if (encrypt && crc != crcForCrypting) ok = false;
  // An entry cut short by a read error cannot be taken back out of the archive; its recorded CRC
  // is made wrong on purpose so that no reader takes it for the whole file.
  if (zipCloseFileInZipRaw64(asZip(_zipFile), total, ok ? crc : crc ^ 0xffffffffUL) != ZIP_OK) ok = false;
  return ok;
}

bool HVZipFile::CloseZipFile2() {
  _password.clear();
  if (!_zipFile) return false;
  const int rc = zipClose(asZip(_zipFile), nullptr);
  _zipFile = nullptr;
  return rc == ZIP_OK;
}

// ---- reading ----

bool HVZipFile::UnzipOpenFile(const std::string& path) {
  if (_unzipFile) {
    unzClose(asUnzip(_unzipFile));
    _unzipFile = nullptr;
  }
  if (path.empty()) return false;
  _unzipFile = unzOpen64(path.c_str());
  return _unzipFile != nullptr;
}

bool HVZipFile::UnzipOpenFile(const std::string& path, const std::string& password) {
  _password = password;
  return UnzipOpenFile(path);
}

bool HVZipFile::UnzipCloseFile() {
  _password.clear();
  if (!_unzipFile) return true;
  const int rc = unzClose(asUnzip(_unzipFile));
  _unzipFile = nullptr;
  return rc == UNZ_OK;
}

bool HVZipFile::UnzipFileTo(const std::string& folder, bool overWrite) {
  unzFile uf = asUnzip(_unzipFile);
  if (!uf || folder.empty()) {
    reportError("Failed");
    reportError("Error occurs");
    return false;
  }
  // A destination that cannot be made at all (a missing mount's folder under a file, no rights)
  // fails the run instead of skipping every entry in silence.
  Fd rootFd;
  if (platform::fileio::createDirectories(folder))
    rootFd = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.valid()) return false;
  if (unzGoToFirstFile(uf) != UNZ_OK) reportError("Failed");

  bool everyEntryWhole = true;
  Fd cachedFolder;
  std::vector<std::string> cachedParts;

  while (!_shouldStopUnarching.load()) {
    // Opened raw: inflating and deciphering happen in copyEntry().
    int method = 0;
    int level = 0;
    if (unzOpenCurrentFile3(uf, &method, &level, 1, nullptr) != UNZ_OK) {
      reportError("Error occurs");
      return false;
    }
    unz_file_info64 info{};
    std::string name;
    bool infoOk = unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK;
    if (infoOk) {
      std::vector<char> raw(info.size_filename + 1, '\0');
      infoOk = unzGetCurrentFileInfo64(uf, &info, raw.data(), static_cast<uLong>(raw.size()), nullptr, 0,
                                       nullptr, 0) == UNZ_OK;
      name.assign(raw.data(), info.size_filename);
    }
    if (!infoOk) {
      reportError("Error occurs while getting file info");
      unzCloseCurrentFile(uf);
      return false;
    }

    for (char& c : name)
      if (c == '\\') c = '/';
    const bool isFolderEntry = !name.empty() && name.back() == '/';
    const std::vector<std::string> parts = safeComponents(name);

    if (!parts.empty()) {
      const std::size_t folderDepth = isFolderEntry ? parts.size() : parts.size() - 1;
      const std::vector<std::string> folderParts(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(folderDepth));
      // Entries of one folder usually follow each other: keep that folder open.
      if (!cachedFolder.valid() || folderParts != cachedParts) {
        cachedFolder = openFolderBelow(rootFd.get(), parts, folderDepth);
        cachedParts = cachedFolder.valid() ? folderParts : std::vector<std::string>();
      }
      const int parentFd = cachedFolder.get();

      if (cachedFolder.valid() && !isFolderEntry) {
        std::string destination = folder;
        for (const std::string& part : parts) destination = platform::text::appendingPathComponent(destination, part);
        const std::string& base = parts.back();

        struct stat existing {};
        const bool write = overWrite || ::fstatat(parentFd, base.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 ||
                           !_delegate || _delegate->OverWriteOperation(destination);

        if (write) {
          // A new file is written in place and removed again when its data fails; an existing one
          // is replaced (by rename) only once the new data checked out, so it survives a failure.
          constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
          std::string temp;
          Fd out(::openat(parentFd, base.c_str(), kCreate, 0666));
          if (!out.valid() && errno == EEXIST) {
            temp = ".hvzip-" + randomSuffix() + ".part";
            out = Fd(::openat(parentFd, temp.c_str(), kCreate, 0666));
          }
          if (out.valid()) {
            const std::string& writtenName = temp.empty() ? base : temp;
            bool written = true;
            const bool dataOk = copyEntry(uf, info, _password, [&](const unsigned char* p, std::size_t n) {
              written = writeAll(out.get(), reinterpret_cast<const char*>(p), n);
              return written;
            });
            bool dateSet = false;
            if (dataOk && written) {
              if (const auto t = entryTime(info.tmu_date)) {
                const struct timespec times[2] = {{0, UTIME_OMIT}, {*t, 0}};
                dateSet = ::futimens(out.get(), times) == 0;
              }
            }
            if (::close(out.release()) != 0) written = false;
            const bool placed =
                dataOk && written && (temp.empty() || ::renameat(parentFd, temp.c_str(), parentFd, base.c_str()) == 0);
            if (!placed) ::unlinkat(parentFd, writtenName.c_str(), 0);
            if (!dataOk && written) reportError("Failed to reading zip file");
            if (!dataOk || !written) everyEntryWhole = false;
            if (placed && dateSet && _delegate) _delegate->unarchivingCompleteForFile(destination);
          }
          // A file that cannot be created is skipped without a message.
        }
      }
    }

    unzCloseCurrentFile(uf);
    if (unzGoToNextFile(uf) != UNZ_OK) return everyEntryWhole;
  }
  return false;
}

// ---- repair ----

bool HVZipFile::RepairZipFile(const std::string& path, const std::string& repairedPath,
                              std::uint64_t* recoveredEntries) {
  if (recoveredEntries) *recoveredEntries = 0;
  if (path.empty() || repairedPath.empty()) return false;
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat inSt {}, outSt {};
  if (!in.valid() || ::fstat(in.get(), &inSt) != 0 || !S_ISREG(inSt.st_mode)) return false;
  if (::stat(repairedPath.c_str(), &outSt) == 0 && inSt.st_dev == outSt.st_dev && inSt.st_ino == outSt.st_ino)
    return false;

  // Written aside and renamed into place, so a failed repair leaves nothing behind.
  const std::string temp = repairedPath + ".repair-" + randomSuffix();
  zipFile out = zipOpen64(temp.c_str(), APPEND_STATUS_CREATE);
  if (!out) return false;

  const std::uint64_t fileSize = static_cast<std::uint64_t>(inSt.st_size);
  std::uint64_t offset = 0;
  std::uint64_t recovered = 0;
  bool writeOk = true;
  std::vector<char> buffer(kWriteChunk);
  auto readExactly = [&](void* p, std::size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
      const ssize_t r = readSome(in.get(), c, n);
      if (r <= 0) return false;
      c += r;
      n -= static_cast<std::size_t>(r);
      offset += static_cast<std::uint64_t>(r);
    }
    return true;
  };

  // Walk the local entry headers; stop at the first one that is not whole.
  for (;;) {
    unsigned char h[30];
    if (!readExactly(h, sizeof h) || le32(h) != 0x04034b50u) break;
    const unsigned flag = le16(h + 6);
    const int method = static_cast<int>(le16(h + 8));
    const uLong dosDate = (static_cast<uLong>(le16(h + 12)) << 16) | le16(h + 10);
    const uLong crc = le32(h + 14);
    std::uint64_t compressed = le32(h + 18);
    std::uint64_t uncompressed = le32(h + 22);
    std::string name(le16(h + 26), '\0');
    std::vector<unsigned char> extra(le16(h + 28));
    // Sizes that follow the data cannot be trusted without the lost directory.
    if (flag & kDataDescriptorFlag) break;
    if (method != 0 && method != Z_DEFLATED) break;
    if (!readExactly(name.data(), name.size()) || !readExactly(extra.data(), extra.size())) break;

    // Keep the extra records except zip64 sizes (minizip writes its own).
    std::vector<unsigned char> keptExtra;
    bool extraOk = true;
    for (std::size_t i = 0; i + 4 <= extra.size();) {
      const unsigned id = le16(&extra[i]);
      const std::size_t len = le16(&extra[i + 2]);
      if (i + 4 + len > extra.size()) {
        extraOk = false;
        break;
      }
      if (id == 0x0001) {
        std::size_t at = i + 4;
        if (uncompressed == 0xffffffffu && at + 8 <= i + 4 + len) {
          uncompressed = le64(&extra[at]);
          at += 8;
        }
        if (compressed == 0xffffffffu && at + 8 <= i + 4 + len) compressed = le64(&extra[at]);
      } else {
        keptExtra.insert(keptExtra.end(), extra.begin() + static_cast<std::ptrdiff_t>(i),
                         extra.begin() + static_cast<std::ptrdiff_t>(i + 4 + len));
      }
      i += 4 + len;
    }
    if (!extraOk || compressed == 0xffffffffu || uncompressed == 0xffffffffu) break;
    if (compressed > fileSize - offset) break;  // cut off inside its data

    zip_fileinfo info{};
    info.dosDate = dosDate;
    const int zip64 = uncompressed >= 0xffffffffULL || compressed >= 0xffffffffULL ? 1 : 0;
    const unsigned extraSize = static_cast<unsigned>(keptExtra.size());
    if (zipOpenNewFileInZip4_64(out, name.c_str(), &info, keptExtra.data(), extraSize, keptExtra.data(), extraSize,
                                nullptr, method, Z_DEFAULT_COMPRESSION, 1, -MAX_WBITS, kMemLevel, Z_DEFAULT_STRATEGY,
                                nullptr, 0, 0, flag, zip64) != ZIP_OK) {
      writeOk = false;
      break;
    }
    std::uint64_t left = compressed;
    while (writeOk && left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      if (!readExactly(buffer.data(), n) ||
          zipWriteInFileInZip(out, buffer.data(), static_cast<unsigned>(n)) != ZIP_OK)
        writeOk = false;
      left -= n;
    }
    if (zipCloseFileInZipRaw64(out, uncompressed, crc) != ZIP_OK) writeOk = false;
    if (!writeOk) break;
    ++recovered;
  }

  if (zipClose(out, nullptr) != ZIP_OK) writeOk = false;
  if (!writeOk || recovered == 0 || ::rename(temp.c_str(), repairedPath.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  if (recoveredEntries) *recoveredEntries = recovered;
  return true;
}
