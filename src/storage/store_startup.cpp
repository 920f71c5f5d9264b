// What happens at start: the store's folders made, then either the
// clean-stop index loaded or a full load followed by recovery, which removes
// leftover temporaries and sets aside into quarantine/ whatever does not form
// a whole chunk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/fileutil.h"
#include "common/format.h"
#include "common/logger.h"
#include "storage/chunk_store_internal.h"
#include "storage/dir_listing.h"

namespace bx::storage {

Error ChunkStore::Impl::Init() {
  for (const std::string* dir : {&chunksDir_, &metaDir_, &checksumsDir_, &blockSumsDir_}) {
    if (Error err = fs_->MkdirAll(*dir); err.Failed()) {
      return Errorf("创建存储目录 %s 失败: %w", *dir, err);
    }
  }
  // The folders' own names must survive a crash too, or a whole store of
  // acknowledged chunks could go with them.
  if (syncWrites_) {
    const std::string parent = std::filesystem::path(dataDir_).lexically_normal().parent_path();
    for (const std::string& dir : {dataDir_.empty() ? std::string(".") : dataDir_,
                                   parent.empty() ? std::string(".") : parent}) {
      if (Error err = fs_->SyncDir(dir); err.Failed()) return Errorf("同步存储目录失败: %w", err);
    }
  }
  if (loadCleanStopIndex()) return Error();
  if (Error err = recover(); err.Failed()) return err;
  startChecksumRepair();
  return Error();
}

Error ChunkStore::Impl::recover() {
  // Each folder is listed once; the listings serve every step below. With
  // a million names a listing takes a good part of a second, so the three
  // are taken side by side, and the records are read as soon as their own
  // folder is listed: the other two are needed only afterwards.
  constexpr int kFolders = 4;
  DirListing listings[kFolders];
  const std::string* folders[kFolders] = {&chunksDir_, &metaDir_, &checksumsDir_, &blockSumsDir_};
  std::optional<Result<DirListing>> listed[kFolders];
  std::jthread chunkLister([&] { listed[0].emplace(ListNames(*folders[0])); });
  std::jthread checksumLister([&] {
    listed[2].emplace(ListNames(*folders[2]));
    listed[3].emplace(ListNames(*folders[3]));
  });
  listed[1].emplace(ListNames(*folders[1]));
  if (!*listed[1]) return Errorf("读取存储目录 %s 失败: %w", metaDir_, listed[1]->error());
  listings[1] = std::move(**listed[1]);

  unreadableRecords_.clear();
  incompleteRecords_.clear();
  strayRecords_.clear();
  shadowedRecords_.clear();
  recordFiles_.clear();
  quarantineTouched_.clear();
  {
    UniqueFd chunksFd(::open(chunksDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!chunksFd.valid())
      return Errorf("读取存储目录 %s 失败: %w", chunksDir_, SysError("open", chunksDir_, errno));
  }
  if (Error err = loadMetaFrom(listings[1]); err.Failed()) return err;

  chunkLister.join();
  checksumLister.join();
  for (const int d : {0, 2, 3}) {
    Result<DirListing>& listing = *listed[d];
    if (!listing) return Errorf("读取存储目录 %s 失败: %w", *folders[d], listing.error());
    listings[d] = std::move(*listing);
  }
  // No write can be in flight yet, so every temporary file is a leftover.
  // (Temporaries never carry a record's name, so the load did not see them.)
  // Only regular files are removed: anything else under such a name was not
  // made by the store, and is set aside like every other stranger.
  int removedTemps = 0, others = 0;
  for (int d = 0; d < kFolders; ++d) {
    const DirListing& listing = listings[d];
    for (uint32_t i = 0; i < listing.size(); ++i) {
      if (!IsTempName(listing.name(i))) continue;
      if (!listing.isRegular(i)) {
        log::Warn("%s/%s 不是普通文件，已移入隔离目录", *folders[d], listing.name(i));
        if (quarantineFile(*folders[d], listing.cname(i))) ++others;
        continue;
      }
      const std::string path = *folders[d] + "/" + listing.cname(i);
      if (Error err = fs_->Remove(path); err.Failed()) {
        log::Warn("删除临时文件失败 %s: %v", path, err);
        noteIrregular();
      } else {
        ++removedTemps;
      }
    }
  }

  // Identifiers whose files were set aside in this pass: the listings
  // above still name them.
  std::unordered_set<std::string> setAsideIDs;
  int badRecords = 0, orphans = 0, broken = 0, renamed = 0;
  // Records that cannot be read leave their chunk without a record; so does
  // anything but a regular file under a record's name.
  constexpr std::string_view kMetaExt = ".json";
  unreadableRecords_.insert(unreadableRecords_.end(), strayRecords_.begin(), strayRecords_.end());
  std::sort(unreadableRecords_.begin(), unreadableRecords_.end());
  for (const std::string& name : unreadableRecords_) {
    const std::string id = name.substr(0, name.size() - kMetaExt.size());
    if (chunkMeta_.contains(id)) {  // another file named the same chunk
      quarantineFile(metaDir_, name);
    } else {
      quarantine(id, "元数据为空或无法解析", name, /*withRecord=*/true);
      setAsideIDs.insert(id);
    }
    ++badRecords;
  }
  // A record that a later one of the same identifier replaced: a delete
  // would leave it behind, and the next start would bring back its chunk.
  for (const std::string& name : shadowedRecords_) {
    log::Warn("元数据记录 %s 已被同一分片的另一份记录取代，已移入隔离目录", name);
    quarantineFile(metaDir_, name);
    ++badRecords;
  }

  // Every record needs a data file of the recorded size (loadMeta checked).
  std::vector<std::string> incomplete(incompleteRecords_.begin(), incompleteRecords_.end());
  incompleteRecords_.clear();
  std::sort(incomplete.begin(), incomplete.end());
  for (const std::string& id : incomplete) {
    eraseMeta(id);
    std::string recordName = id + ".json";
    if (auto file = recordFiles_.find(id); file != recordFiles_.end()) {
      recordName = std::move(file->second);
      recordFiles_.erase(file);
    }
    quarantine(id, "数据文件缺失或大小与记录不符", recordName, /*withRecord=*/true);
    setAsideIDs.insert(id);
    ++broken;
  }

  // A whole chunk's record stored under another name moves to its own, so
  // that a delete of the chunk removes it. Never over another file: such a
  // name is kept by a record of another chunk, and this one stays where it
  // is. A move can free the name another record waits for, so the moves are
  // tried until none succeeds; records whose names form a cycle stay.
  std::vector<std::pair<std::string, std::string>> moves(recordFiles_.begin(), recordFiles_.end());
  recordFiles_.clear();
  std::sort(moves.begin(), moves.end());
  for (bool moved = true; moved && !moves.empty();) {
    moved = false;
    std::erase_if(moves, [&](const std::pair<std::string, std::string>& move) {
      const auto& [id, name] = move;
      const std::string from = metaDir_ + "/" + name;
      const std::string to = getMetaPath(id);
      struct stat st {};
      if (::lstat(to.c_str(), &st) == 0 || errno != ENOENT) return false;
      if (Error err = fs_->Rename(from, to); err.Failed()) {
        log::Warn("元数据记录改名失败 %s: %v", from, err);
        return false;
      }
      log::Info("分片 %s 的元数据记录 %s 已改名为 %s.json", id, name, id);
      ++renamed;
      moved = true;
      return true;
    });
  }
  // Those left would outlive a delete of their chunk.
  if (!moves.empty()) noteIrregular();

  // Data, checksum and block-checksum files that no record names: the
  // folders are looked up in the index side by side (it does not change
  // meanwhile), then set aside in order. Whatever stands under such a name
  // goes, folders and links included; for an indexed chunk, a checksum or
  // block-checksum "file" that is not a regular file goes too.
  constexpr int kKinds = 3;
  const std::pair<int, std::string_view> kinds[kKinds] = {
      {0, ".dat"}, {2, ".sha256"}, {3, ".crc32c"}};
  std::vector<std::string_view> unnamed[kKinds];
  std::vector<std::string_view> strays[kKinds];
  auto findUnnamed = [&](int k) NO_THREAD_SAFETY_ANALYSIS {  // recover(): before sharing
    const auto& [d, ext] = kinds[k];
    const DirListing& listing = listings[d];
    for (uint32_t i = 0; i < listing.size(); ++i) {
      if (i + kPrefetchAhead < listing.size()) {
        const std::string_view ahead = listing.name(i + kPrefetchAhead);
        if (ahead.ends_with(ext)) chunkMeta_.prefetch(ahead.substr(0, ahead.size() - ext.size()));
      }
      const std::string_view name = listing.name(i);
      if (!name.ends_with(ext)) continue;
      const std::string_view id = name.substr(0, name.size() - ext.size());
      if (chunkMeta_.contains(id)) {
        if (d != 0 && !listing.isRegular(i)) strays[k].push_back(name);
        continue;
      }
      unnamed[k].push_back(name);
    }
    std::sort(unnamed[k].begin(), unnamed[k].end());
  };
  {
    std::jthread checksums([&] {
      findUnnamed(1);
      findUnnamed(2);
    });
    findUnnamed(0);
  }
  for (int k = 0; k < kKinds; ++k) {
    const std::string_view ext = kinds[k].second;
    for (const std::string_view name : unnamed[k]) {
      std::string id(name.substr(0, name.size() - ext.size()));
      if (setAsideIDs.contains(id)) continue;
      // Not the record's file: a file of that name, if any, is unreadable
      // (set aside above) or another chunk's record.
      quarantine(id, "没有对应的元数据记录", "", /*withRecord=*/false);
      setAsideIDs.insert(std::move(id));
      ++orphans;
    }
  }
  for (int k = 1; k < kKinds; ++k) {
    const std::string& dir = *folders[kinds[k].first];
    for (const std::string_view name : strays[k]) {
      log::Warn("%s/%s 不是普通文件，已移入隔离目录", dir, name);
      if (quarantineFile(dir, std::string(name))) ++others;
    }
  }

  const int setAside = badRecords + broken + orphans + others;
  if (removedTemps + setAside + renamed == 0) return Error();
  if (syncWrites_) {
    std::vector<std::string> dirs = {chunksDir_, metaDir_, checksumsDir_, blockSumsDir_};
    if (!quarantineTouched_.empty()) {
      // quarantine/ and its folders may be new: their names too.
      dirs.insert(dirs.end(), quarantineTouched_.begin(), quarantineTouched_.end());
      dirs.push_back(quarantineDir_);
      dirs.push_back(dataDir_.empty() ? std::string(".") : dataDir_);
    }
    for (const std::string& dir : dirs) {
      if (Error err = fs_->SyncDir(dir); err.Failed()) return Errorf("同步存储目录失败: %w", err);
    }
  }
  quarantineTouched_.clear();
  if (removedTemps + badRecords + broken + orphans == 0) return Error();
  log::Info(
      "启动恢复完成: 删除临时文件 %d 个, 隔离元数据损坏 %d 个, 数据缺失或不完整 %d 个, "
      "无记录数据 %d 个 (已移至 %s)",
      removedTemps, badRecords, broken, orphans, quarantineDir_);
  return Error();
}

bool ChunkStore::Impl::quarantineFile(const std::string& dir, const std::string& name) {
  const std::string from = dir + "/" + name;
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return false;  // nothing there
  auto refuse = [&](std::string_view why) {
    log::Warn("隔离文件失败 %s: %s", from, why);
    noteIrregular();
    return false;
  };
  // Never into a link or through one: what is set aside stays in the store.
  if (::lstat(quarantineDir_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return refuse(Format("%s 不是目录", quarantineDir_));
  }
  const std::string toDir = quarantineDir_ + "/" + std::filesystem::path(dir).filename().string();
  if (::lstat(toDir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return refuse(Format("%s 不是目录", toDir));
  } else if (Error err = fs_->MkdirAll(toDir); err.Failed()) {
    return refuse(err.Text());
  }
  // Never over an earlier quarantined file of the same name; a number is
  // added, within the file system's limit on a name's length.
  std::string to = toDir + "/" + name;
  for (int n = 1; ::lstat(to.c_str(), &st) == 0; ++n) {
    const std::string suffix = "." + std::to_string(n);
    to = toDir + "/" + name.substr(0, std::min(name.size(), NAME_MAX - suffix.size())) + suffix;
  }
  if (Error err = fs_->Rename(from, to); err.Failed()) return refuse(err.Text());
  if (std::find(quarantineTouched_.begin(), quarantineTouched_.end(), toDir) ==
      quarantineTouched_.end()) {
    quarantineTouched_.push_back(toDir);
  }
  return true;
}

void ChunkStore::Impl::quarantine(const std::string& chunkID, std::string_view reason,
                                  const std::string& recordName, bool withRecord) {
  log::Warn("分片 %s 已移入隔离目录: %s", chunkID, reason);
  if (withRecord) quarantineFile(metaDir_, recordName);
  quarantineFile(chunksDir_, chunkID + ".dat");
  quarantineFile(checksumsDir_, chunkID + ".sha256");
  quarantineFile(blockSumsDir_, chunkID + ".crc32c");
}

}  // namespace bx::storage
