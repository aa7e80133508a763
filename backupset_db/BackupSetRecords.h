#pragma once
// Keys of the records in which files pass between the backup-set database and the backup flows.
// Every record is a platform::Value dictionary with these fixed keys.

namespace EnumeratedFileRecord {
inline constexpr const char* kFilePath = "filePath";
inline constexpr const char* kLMD = "LMD";                // "MM-dd-yyyy HH:mm:ss", "" when unknown
inline constexpr const char* kFileSize = "fileSize";      // 64-bit number
inline constexpr const char* kIsExcluded = "isExcluded";  // boolean number; absent stores NULL
}  // namespace EnumeratedFileRecord

namespace ChecksumFileRecord {
// Read form.
inline constexpr const char* kFilePath = "FILE_PATH";
inline constexpr const char* kFileLMD = "CHECKSUM_FILELMD";
inline constexpr const char* kFileSize = "FILE_SIZE";
inline constexpr const char* kValue = "CHECKSUM_VALUE";
inline constexpr const char* kFileSeekId = "CHECKSUM_FILESEEKID";
inline constexpr const char* kFolderSeekId = "CHECKSUM_FOLDERSEEKID";
inline constexpr const char* kFullPathSeekId = "CHECKSUM_FULLPATHSEEKID";
inline constexpr const char* kBackupStatus = "BACKUP_STATUS";
// Write form (with kValue, kFileLMD, the seek ids and kBackupStatus).
inline constexpr const char* kFileName = "CHECKSUM_FILENAME";
inline constexpr const char* kWriteFileSize = "CHECKSUM_FILESIZE";
inline constexpr const char* kIsExcluded = "IS_EXCLUDED";
inline constexpr const char* kConsidered = "CONSIDERED";
inline constexpr const char* kCdpConsidered = "CDP_CONSIDERED";
inline constexpr const char* kLinkConsidered = "LINK_CONSIDERED";
inline constexpr const char* kIsFound = "IS_FOUND";
}  // namespace ChecksumFileRecord

// Keys shared by the paging results.
namespace PageRecord {
inline constexpr const char* kRowId = "ROW_ID";
inline constexpr const char* kTotalFileSize = "TOTAL_FILE_SIZE";
inline constexpr const char* kAllFiles = "AllFiles";
inline constexpr const char* kSyncTotalFileCount = "SYNC_TOTAL_FILE_COUNT";
inline constexpr const char* kFilePath = "FILE_PATH";
inline constexpr const char* kFileSize = "FILE_SIZE";
}  // namespace PageRecord

namespace CdpChangeRecord {
inline constexpr const char* kFilePath = "filePath";
inline constexpr const char* kNewPath = "newPath";
inline constexpr const char* kIsFolder = "isFolder";
inline constexpr const char* kIsExcluded = "isExcluded";
inline constexpr const char* kLMD = "LMD";
inline constexpr const char* kFileSize = "fileSize";
inline constexpr const char* kType = "Type";
// Change types: the names in records, the numbers in cdp_temp and in merge requests.
inline constexpr const char* kCreation = "Creation";                // 0
inline constexpr const char* kRename = "Rename";                    // 1
inline constexpr const char* kParentRename = "Parent_Rename";       // 2
inline constexpr const char* kContentModified = "Content_Modified"; // 3
inline constexpr const char* kDelete = "Delete";                    // 4
enum Type : int { Creation = 0, Rename = 1, ParentRename = 2, ContentModified = 3, Delete = 4 };
// An entry of a list merge: {"type": number, "data": record}.
inline constexpr const char* kEntryType = "type";
inline constexpr const char* kEntryData = "data";
}  // namespace CdpChangeRecord

namespace CdpTempEntry {
inline constexpr const char* kPath = "PATH";
inline constexpr const char* kLMD = "LMD";  // a date
inline constexpr const char* kSize = "SIZE";
inline constexpr const char* kThumb = "THUMB";
inline constexpr const char* kUpdatedName = "UPDATED_NAME";
}  // namespace CdpTempEntry

namespace FileCountSizeRecord {
inline constexpr const char* kFileCount = "fileCount";
inline constexpr const char* kFileSize = "fileSize";
}  // namespace FileCountSizeRecord

namespace SyncFileEntry {
inline constexpr const char* kFilePath = "filePath";
inline constexpr const char* kFileSize = "fileSize";
}  // namespace SyncFileEntry

namespace SameFileSearchResult {
inline constexpr const char* kMatchingRecords = "matchingRecords";
inline constexpr const char* kNotMatchingRecords = "notMatchingRecords";
}  // namespace SameFileSearchResult

namespace PeriodicCleanupRecord {
inline constexpr const char* kFilePath = "FILEPATH";
inline constexpr const char* kSyncDate = "SYNC_DATE";
inline constexpr const char* kBksetLMD = "BKSET_LMD";
}  // namespace PeriodicCleanupRecord

namespace SyncDateUpdateRecord {
inline constexpr const char* kFileName = "fileName";
inline constexpr const char* kSyncStatus = "syncStatus";
}  // namespace SyncDateUpdateRecord

namespace MasterPageRecord {
inline constexpr const char* kUniqueRecords = "uniqueRecords";
inline constexpr const char* kDuplicateRecords = "duplicaterecords";
inline constexpr const char* kRecordsWithNAChecksum = "recordsWithNAChecksum";
inline constexpr const char* kSyncTotalFileCount = "SYNC_TOTAL_FILE_COUNT";
inline constexpr const char* kTotalFileCount = "TOTAL_FILE_COUNT";
inline constexpr const char* kRowId = "ROW_ID";
inline constexpr const char* kTotalFileSize = "TOTAL_FILE_SIZE";
}  // namespace MasterPageRecord

namespace ChecksumTableRecord {
inline constexpr const char* kFilePath = "FILE_PATH";
inline constexpr const char* kChecksumValue = "CHECKSUM_VALUE";
inline constexpr const char* kVersion = "VERSION";
inline constexpr const char* kBackupStatus = "BACKUP_STATUS";
inline constexpr const char* kNonBackedUpFiles = "checksumTableNonBackedUpFiles";
inline constexpr const char* kBackedUpFiles = "checksumTableBackedUpFiles";
}  // namespace ChecksumTableRecord

// Read from the index updater's records and from the link flow's changed-checksum records.
namespace ServerIndexUpdateRecord {
inline constexpr const char* kFilePath = "FILE_PATH";
inline constexpr const char* kVersion = "VERSION";
inline constexpr const char* kChecksum = "CHECKSUM";
}  // namespace ServerIndexUpdateRecord

namespace ChangedChecksumRecord {
inline constexpr const char* kFilePath = "FILE_PATH";
inline constexpr const char* kVersion = "VERSION";
inline constexpr const char* kChecksumValue = "CHECKSUM_VALUE";
inline constexpr const char* kFullPathSeekId = "FULLPATH_SEEKID";
}  // namespace ChangedChecksumRecord

namespace MissingPathStatus {
inline constexpr const char* kFilePath = "FILE_PATH";
inline constexpr const char* kBackupStatus = "BACKUP_STATUS";
}  // namespace MissingPathStatus
