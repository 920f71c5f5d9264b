/*
 * Implements the store's file operations with plain POSIX calls, turning each failing call into an
 * error that names the path. A writable file comes from the file system object, takes appends
 * through the page cache or, once switched, directly to the device, and is then synced and closed.
 * A new file's bytes and its directory entry become durable separately, so a caller needs both the
 * file's sync and the directory's. The group syncs at the end run the single ones side by side.
 */
#include "storage/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "common/block_pool.h"
#include "common/fileutil.h"
#include "storage/side_by_side.h"

namespace bx::storage {

namespace {

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  // Direct mode lasts while each remaining piece is aligned. With an alignment of 4096, if the
  // kernel takes 5000 of 12288 bytes, the 7288 left fail the check, direct mode ends and WriteAll
  // finishes them. An empty append changes nothing.
  Error Append(std::string_view data) override {
    while (direct_ && !data.empty()) {
      if (!DirectlyWritable(data)) {
        LeaveDirect();
        break;
      }
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        // Counted per partial write, since the rest may go out by the other route.
        written_ += n;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno != EINVAL) {
        return SysError("write", path_, errno);
      } else {
        LeaveDirect();  // the file system refuses direct writes after all
      }
    }
    if (data.empty()) return Error();
    if (Error err = WriteAll(fd_.get(), data); err.Failed()) {
      const SystemError* sys = err.As<SystemError>();
      return SysError("write", path_, sys != nullptr ? sys->Errno() : EIO);
    }
    written_ += static_cast<int64_t>(data.size());
    return Error();
  }

  bool WriteDirect() override {
    if (direct_) return true;
    // The file starts empty and is only appended to, so this count is also the offset of the next
    // write, which O_DIRECT needs aligned.
    if (written_ % static_cast<int64_t>(kBlockAlignment) != 0) return false;
    // Memory file systems take direct writes into the page cache all the
    // same: nothing to spare there.
    struct statfs fs {};
    if (::fstatfs(fd_.get(), &fs) != 0 || fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) {
      return false;
    }
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags == -1 || ::fcntl(fd_.get(), F_SETFL, flags | O_DIRECT) != 0) return false;
    direct_ = true;
    return true;
  }

  // fdatasync also flushes a changed file size, but may skip metadata such as timestamps that
  // reading the data back does not need.
  Error Sync() override {
    if (::fdatasync(fd_.get()) != 0) return SysError("fdatasync", path_, errno);
    return Error();
  }

  // A length of 0 means from `offset` through to the end of the file.
  void StartWriteback(int64_t offset) override {
    (void)::sync_file_range(fd_.get(), offset, 0, SYNC_FILE_RANGE_WRITE);
  }

  // The descriptor is given up before the result is known, so a failed close is never repeated on
  // a number that another thread may have reused. On Linux EINTR still closes it.
  Error Close() override {
    if (!fd_.valid()) return SysError("close", path_, EBADF);
    // A close that fails after a successful sync loses nothing; without a
    // sync the caller has promised nothing about durability anyway.
    if (::close(fd_.release()) != 0 && errno != EINTR) return SysError("close", path_, errno);
    return Error();
  }

 private:
  // The file offset needs no test: direct mode starts aligned, and a partial write that breaks
  // alignment leaves an unaligned rest.
  static bool DirectlyWritable(std::string_view data) {
    return reinterpret_cast<uintptr_t>(data.data()) % kBlockAlignment == 0 &&
           data.size() % kBlockAlignment == 0;
  }

  void LeaveDirect() {
    direct_ = false;
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags != -1) (void)::fcntl(fd_.get(), F_SETFL, flags & ~O_DIRECT);
  }

  std::string path_;
  UniqueFd fd_;
  int64_t written_ = 0;  // bytes appended: direct writes start where it is aligned
  bool direct_ = false;
};

// Holds no state, so one instance can serve several threads at once.
class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path,
                                                        unsigned mode) override {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.valid()) return Fail(SysError("open", path, errno));
    return std::unique_ptr<WritableFile>(new PosixWritableFile(path, std::move(fd)));
  }

  Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return SysError("rename", from + " " + to, errno);
    return Error();
  }

  Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return SysError("remove", path, errno);
    return Error();
  }

  Error SyncDir(const std::string& path) override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return SysError("open", path, errno);
    if (::fsync(fd.get()) != 0) return SysError("fsync", path, errno);
    return Error();
  }

  Error MkdirAll(const std::string& path) override { return bx::MkdirAll(path); }

  Result<std::vector<DirEntry>> ListDir(const std::string& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return Fail(SysError("open", path, errno));
    std::vector<DirEntry> entries;
    for (;;) {
      // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
      // them apart.
      errno = 0;
      struct dirent* ent = ::readdir(dir);
      if (ent == nullptr) {
        int e = errno;
        if (e != 0) {
          ::closedir(dir);
          return Fail(SysError("readdirent", path, e));
        }
        break;
      }
      std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      DirEntry entry{std::string(name), ent->d_type == DT_DIR};
      // Some file systems do not report a type. If the stat fails too, the entry is still listed,
      // as a non-directory.
      if (ent->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          entry.IsDir = S_ISDIR(st.st_mode);
        }
      }
      entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
    return entries;
  }
};

}  // namespace

Error FileSystem::SyncFiles(std::span<WritableFile* const> files) {
  return SideBySide(files.size(), [&](size_t i) { return files[i]->Sync(); });
}

Error FileSystem::SyncDirs(std::span<const std::string> dirs) {
  // SyncDir is virtual, so a derived file system's own version runs here, possibly on several
  // threads at once.
  return SideBySide(dirs.size(), [&](size_t i) { return SyncDir(dirs[i]); });
}

FileSystem* DefaultFileSystem() {
  static PosixFileSystem fs;
  return &fs;
}

}  // namespace bx::storage
