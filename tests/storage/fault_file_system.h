// A file system for crash tests: it passes every call to the real one and
// keeps, beside it, a model of what a power cut would leave on the disk.
//
// The model is strict: a file's bytes survive only up to its last Sync (what
// comes after is gone, or, as some file systems show it, zeros up to the
// file's length), and a name created, renamed or removed survives only once
// its directory has been synced. Directories themselves are taken as
// durable. Flushes asked for side by side run one after the other, in the
// order given, so that every cut is reproducible. CutPowerAfter(n)
// lets n more changing calls through and fails every later one with EIO, as
// if the machine had stopped there; ApplyPowerCut() then rewrites the tree
// to what the model says survived, so a new store can be opened over it.
#pragma once

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "storage/file_system.h"
#include "testing/test_util.h"

namespace bx::storage::storetest {

class FaultFileSystem final : public FileSystem {
 public:
  // What a power cut leaves of the bytes written after a file's last Sync.
  enum class Unflushed {
    kDropped,  // nothing: the file ends where it was last synced
    kZeroed,   // zeros, up to the length the file had
  };

  // Files already under `root` count as durable.
  explicit FaultFileSystem(std::string root) : root_(std::move(root)) {
    namespace fs = std::filesystem;
    if (!fs::exists(root_)) return;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (!e.is_regular_file()) continue;
      const std::string content = bx::testing::ReadAll(e.path().string());
      const int id = newInode(content);
      inodes_[id].synced = content;
      live_[e.path().string()] = id;
      durable_[e.path().string()] = id;
    }
  }

  void SetUnflushed(Unflushed unflushed) {
    std::lock_guard lock(mu_);
    unflushed_ = unflushed;
  }

  void CutPowerAfter(int changes) {
    std::lock_guard lock(mu_);
    budget_ = changes;
  }
  bool PowerCut() {
    std::lock_guard lock(mu_);
    return budget_ == 0;
  }
  // Changing calls so far (file writes, syncs, renames, removals).
  int Changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }

  // Leaves under the root exactly the durable names with their synced bytes.
  void ApplyPowerCut() {
    namespace fs = std::filesystem;
    std::lock_guard lock(mu_);
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    for (const fs::path& f : files) fs::remove(f);
    for (const auto& [path, id] : durable_) {
      std::string bytes = inodes_[id].synced;
      if (unflushed_ == Unflushed::kZeroed) bytes.resize(inodes_[id].live.size(), '\0');
      bx::testing::WriteAll(path, bytes);
    }
  }

  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path,
                                                        unsigned mode) override {
    std::lock_guard lock(mu_);
    if (Error err = take("open", path); err.Failed()) return Fail(err);
    auto real = DefaultFileSystem()->NewWritableFile(path, mode);
    if (!real) return Fail(real.error());
    const int id = newInode("");
    live_[path] = id;
    return std::unique_ptr<WritableFile>(new File(*this, id, path, std::move(*real)));
  }

  Error Rename(const std::string& from, const std::string& to) override {
    std::lock_guard lock(mu_);
    if (Error err = take("rename", from); err.Failed()) return err;
    if (Error err = DefaultFileSystem()->Rename(from, to); err.Failed()) return err;
    live_[to] = live_.at(from);
    live_.erase(from);
    return Error();
  }

  Error Remove(const std::string& path) override {
    std::lock_guard lock(mu_);
    if (Error err = take("remove", path); err.Failed()) return err;
    if (Error err = DefaultFileSystem()->Remove(path); err.Failed()) return err;
    live_.erase(path);
    return Error();
  }

  Error SyncDir(const std::string& dir) override {
    std::lock_guard lock(mu_);
    if (Error err = take("fsync", dir); err.Failed()) return err;
    if (Error err = DefaultFileSystem()->SyncDir(dir); err.Failed()) return err;
    const auto inDir = [&](const std::string& p) {
      return std::filesystem::path(p).parent_path() == std::filesystem::path(dir);
    };
    std::erase_if(durable_, [&](const auto& kv) { return inDir(kv.first); });
    for (const auto& [path, id] : live_) {
      if (inDir(path)) durable_[path] = id;
    }
    return Error();
  }

  Error SyncFiles(std::span<WritableFile* const> files) override {
    for (WritableFile* file : files) {
      if (Error err = file->Sync(); err.Failed()) return err;
    }
    return Error();
  }

  Error SyncDirs(std::span<const std::string> dirs) override {
    for (const std::string& dir : dirs) {
      if (Error err = SyncDir(dir); err.Failed()) return err;
    }
    return Error();
  }

  Error MkdirAll(const std::string& path) override { return DefaultFileSystem()->MkdirAll(path); }

  Result<std::vector<DirEntry>> ListDir(const std::string& path) override {
    return DefaultFileSystem()->ListDir(path);
  }

 private:
  struct Inode {
    std::string live;
    std::string synced;
  };

  class File final : public WritableFile {
   public:
    File(FaultFileSystem& fs, int id, std::string path, std::unique_ptr<WritableFile> real)
        : fs_(fs), id_(id), path_(std::move(path)), real_(std::move(real)) {}
    Error Append(std::string_view data) override {
      std::lock_guard lock(fs_.mu_);
      if (Error err = fs_.take("write", path_); err.Failed()) return err;
      if (Error err = real_->Append(data); err.Failed()) return err;
      fs_.inodes_[id_].live.append(data);
      return Error();
    }
    Error Sync() override {
      std::lock_guard lock(fs_.mu_);
      if (Error err = fs_.take("fdatasync", path_); err.Failed()) return err;
      if (Error err = real_->Sync(); err.Failed()) return err;
      fs_.inodes_[id_].synced = fs_.inodes_[id_].live;
      return Error();
    }
    Error Close() override { return real_->Close(); }

   private:
    FaultFileSystem& fs_;
    int id_;
    std::string path_;
    std::unique_ptr<WritableFile> real_;
  };

  // Counts one changing call; EIO once the power is gone.
  Error take(const char* op, const std::string& path) {
    if (budget_ == 0) return SysError(op, path, EIO);
    if (budget_ > 0) --budget_;
    ++changes_;
    return Error();
  }
  int newInode(std::string content) {
    const int id = nextInode_++;
    inodes_[id].live = std::move(content);
    return id;
  }

  const std::string root_;
  std::mutex mu_;
  Unflushed unflushed_ = Unflushed::kDropped;
  int budget_ = -1;  // changing calls left before the cut; -1: no cut
  int changes_ = 0;
  int nextInode_ = 0;
  std::map<int, Inode> inodes_;
  std::map<std::string, int> live_;     // names as the running system sees them
  std::map<std::string, int> durable_;  // names a power cut would keep
};

}  // namespace bx::storage::storetest
