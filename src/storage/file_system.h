// The few file-system calls through which the chunk store changes the disk,
// behind one interface, so that tests can run the store over a file system
// that forgets whatever was not flushed when the "power" is cut.
//
// Every call reports failures as SystemError values ("open /a/b: no such
// file or directory"). Reads of chunk files do not go through here: they
// change nothing.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace bx::storage {

// A file being written from its start.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Appends all of `data`.
  virtual Error Append(std::string_view data) = 0;
  // Forces the file's bytes to stable storage (fdatasync). A failed sync
  // leaves the file in an unknown state: do not sync it again, discard it.
  virtual Error Sync() = 0;
  // Asks the system to start writing the bytes from `offset` on to the disk
  // without waiting, so that a later Sync finds less left to do. A hint:
  // it promises nothing and reports nothing.
  virtual void StartWriteback(int64_t /*offset*/) {}
  // From here on, writes the file past the page cache (O_DIRECT), where the
  // file system allows it and what was appended so far ends on a
  // kBlockAlignment boundary. Appends of whole aligned blocks from aligned
  // buffers then go straight to the device and block until it has them;
  // any other append returns the file to the page cache for good. Sync is
  // still needed for the device to keep the bytes. Whether the file now
  // writes directly.
  virtual bool WriteDirect() { return false; }
  // Closes the file; further calls fail.
  virtual Error Close() = 0;
};

struct DirEntry {
  std::string Name;
  bool IsDir = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates `path` (or truncates an existing file) for writing.
  virtual Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path,
                                                                unsigned mode) = 0;
  // Renames `from` to `to`, replacing a file at `to`.
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  // Removes a file; ENOENT when there is none.
  virtual Error Remove(const std::string& path) = 0;
  // Forces the directory's entries (names created, renamed, removed) to
  // stable storage.
  virtual Error SyncDir(const std::string& path) = 0;
  // Syncs every file (WritableFile::Sync) or every directory (SyncDir), the
  // flushes issued side by side so that their waits overlap: a writer pays
  // for one flush in a row, not one per file. Returns once all have ended,
  // with the first failure.
  virtual Error SyncFiles(std::span<WritableFile* const> files);
  virtual Error SyncDirs(std::span<const std::string> dirs);
  // Creates the directory and every missing parent (mode 0755).
  virtual Error MkdirAll(const std::string& path) = 0;
  // The entries of a directory sorted by name, without "." and "..".
  virtual Result<std::vector<DirEntry>> ListDir(const std::string& path) = 0;
};

// The real file system. One shared instance; safe for concurrent use.
FileSystem* DefaultFileSystem();

}  // namespace bx::storage
