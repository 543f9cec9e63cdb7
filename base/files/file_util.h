// Whole-file reads and writes, directory creation and file facts. Free
// functions with no state: they block the calling thread on the file system,
// may run on any thread, and report failure by their result only (no log
// line). Every descriptor they open is close-on-exec.

#ifndef BASE_FILES_FILE_UTIL_H_
#define BASE_FILES_FILE_UTIL_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/files/file.h"
#include "base/files/file_path.h"

namespace base {

// Reads the whole file into `contents` (may be null). False on any error, a
// missing file included; `contents` then holds what was read before it.
bool ReadFileToString(const FilePath& path, std::string* contents);

// Reads the file in binary mode. False when the path has a parent reference
// (checked before touching the file system), when the file cannot be opened
// or read, or when it is longer than `max_size`; in the last case
// `contents` holds its first `max_size` bytes.
bool ReadFileToStringWithMaxSize(const FilePath& path, std::string* contents,
                                 uint32_t max_size);

// Replaces the file with `size` bytes of `data`. The bytes go to a unique
// temporary file in the same directory, are synced and renamed over the
// target, so the old contents survive any failure. The new file keeps the
// old one's mode (and, where permitted, its owner); a symbolic link is
// written through. Returns `size`, or -1 on failure (a negative size, a
// missing directory or a target that may not be written included) with the
// target as it was and no temporary file left behind. A file that did not
// exist gets `new_file_mode` when it is not negative (for secrets: 0600),
// else 0666 less the umask.
int WriteFile(const FilePath& path, const char* data, int size,
              int new_file_mode = -1);

// Creates the directory and every missing parent. True when the path is a
// directory afterwards (also when another process created it meanwhile).
bool CreateDirectory(const FilePath& path);

bool DirectoryExists(const FilePath& path);
// A file, a directory or anything else that exists.
bool PathExists(const FilePath& path);

// Fills `info` from stat/statx. False, with `info` untouched, when the path
// cannot be queried. The creation time is the birth time where the file
// system keeps one, else null.
bool GetFileInfo(const FilePath& path, File::Info* info);
bool GetFileSize(const FilePath& path, int64_t* file_size);

// The absolute form of `path`, made textually: a relative path is joined to
// the current directory, then "." and ".." components are resolved. The path
// need not exist and symbolic links are not followed. Empty on failure.
FilePath MakeAbsoluteFilePath(const FilePath& path);

// The current directory without trailing separators.
bool GetCurrentDirectory(FilePath* path);
// $TMPDIR when set and not empty, else "/tmp"; trailing separators removed.
bool GetTempDir(FilePath* path);

// fopen with close-on-exec added to `mode` (before any ','). Null on error.
FILE* OpenFile(const FilePath& path, const char* mode);
// True for a null stream, else whether fclose succeeded.
bool CloseFile(FILE* file);

}  // namespace base

#endif  // BASE_FILES_FILE_UTIL_H_
