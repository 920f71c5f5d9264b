/*
 * Exercises a reader that fetches many small files in one io_uring batch. The caller fills in a
 * name per item, Run reports for each whether it was read, and the content counts only if it was.
 * Names are relative to the directory descriptor given to Create. Where no reader can be created,
 * the tests are skipped.
 */
#include "storage/batch_file_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/fileutil.h"
#include "testing/test_util.h"

namespace bx::storage {
namespace {

namespace fs = std::filesystem;
using bx::testing::TempDir;

// Files are put under "read/" in the temporary directory, while the reader gets bare names, since
// readFd_ already refers to that subdirectory.
class BatchFileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.Join("read"));
    readFd_ = UniqueFd(::open(dir_.Join("read").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(readFd_.valid());
  }
  void Put(const std::string& rel, const std::string& text) {
    testing::WriteAll(dir_.Join(rel), text);
  }

  TempDir dir_;
  UniqueFd readFd_;
};

// Whatever the ring cannot give exactly is reported as not done, so that
// the caller's ordinary calls decide it.
TEST_F(BatchFileReaderTest, GivesExactResultsAndLeavesTheRestUndone) {
  constexpr size_t kMax = BatchFileReader::kMaxFileBytes;
  auto reader = BatchFileReader::Create(readFd_.get(), 8);
  if (!reader) GTEST_SKIP() << "no usable io_uring here";

  Put("read/small", "{\"chunk_id\":\"a\"}");
  Put("read/empty", "");
  Put("read/almost", std::string(kMax - 1, 'x'));
  Put("read/full", std::string(kMax, 'y'));  // may be longer: left to the caller
  fs::create_directories(dir_.Join("read/dir"));
  fs::create_symlink("small", dir_.Join("read/link"));

  struct Case {
    const char* read;
    bool read_done;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"small", true, "{\"chunk_id\":\"a\"}"},
      {"empty", true, ""},
      {"almost", true, std::string(kMax - 1, 'x')},
      {"full", false, ""},
      {"missing", false, ""},
      {"dir", false, ""},
      {"link", false, ""},  // never followed: it could lead anywhere
  };
  // Twice over the same reader: every slot of the first batch, failed
  // opens included, must be free again for the second.
  for (int round = 0; round < 2; ++round) {
    // New items for each round, so results of the first cannot pass for results of the second.
    std::vector<BatchFileReader::Item> items(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      items[i].ReadName = cases[i].read;
    }
    ASSERT_TRUE(reader->Run(items));
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(std::string(c.read) + " round " + std::to_string(round));
      EXPECT_EQ(items[i].Read, c.read_done);
      // For an item left undone only the flag is checked; its content is not relied on.
      if (c.read_done) {
        EXPECT_EQ(items[i].Content, c.content);
      }
    }
  }
}

TEST_F(BatchFileReaderTest, ABatchAsLargeAsAllowedReadsEveryFile) {
  constexpr size_t kBatch = 64;
  auto reader = BatchFileReader::Create(readFd_.get(), kBatch);
  if (!reader) GTEST_SKIP() << "no usable io_uring here";
  std::vector<std::string> names;
  for (size_t i = 0; i < kBatch; ++i) {
    names.push_back("f" + std::to_string(i));
    // Length and letter both follow the index, so results swapped between slots would show: f0 is
    // empty, and f27 holds 27 times 'b'.
    Put("read/" + names.back(), std::string(i, 'a' + static_cast<char>(i % 26)));
  }
  std::vector<BatchFileReader::Item> items(kBatch);
  for (size_t i = 0; i < kBatch; ++i) {
    // Points into `names`, so this waits until the list is complete: a push_back could move the
    // strings and leave earlier pointers dangling.
    items[i].ReadName = names[i].c_str();
  }
  ASSERT_TRUE(reader->Run(items));
  for (size_t i = 0; i < kBatch; ++i) {
    ASSERT_TRUE(items[i].Read) << i;
    EXPECT_EQ(items[i].Content, std::string(i, 'a' + static_cast<char>(i % 26)));
  }
}

}  // namespace
}  // namespace bx::storage
