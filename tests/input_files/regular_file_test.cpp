/*
 * Checks how RegularFile opens and reads real files, and how it refuses a pipe, a directory, a
 * device and a missing path. The fixture gives each test an empty directory of its own: SetUp
 * creates it, write() puts files there and returns the path to open, and TearDown removes it with
 * its contents. Refusals are checked by exception type and by a part of the message.
 */
#include "input_files/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace input_files {
namespace {

namespace fs = std::filesystem;

class RegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; clearing first drops
    // what a killed run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("regular_file_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the content is written before
    // the caller gets the path.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  fs::path dir_;
};

TEST_F(RegularFileTest, ReadsTheWholeFileAndFollowsSymbolicLinks) {
  // The explicit length keeps the NUL inside the content: 7 + 1 + 8 = 16 bytes, where the literal
  // alone would end after "weights".
  const std::string content("weights\0and more", 16);
  const std::string path = write("w.bin", content);
  fs::create_symlink(path, dir_ / "link.bin");
  for (const std::string& p : {path, (dir_ / "link.bin").string()}) {
    const RegularFile file(p);
    EXPECT_GE(file.fd(), 0);
    EXPECT_EQ(file.size(), content.size());
    EXPECT_EQ(file.read_all(), content);
  }
  EXPECT_EQ(RegularFile(write("empty", "")).read_all(), "");
}

// Opening a FIFO for reading once waited forever for a writer; every kind of file that is
// not a regular one is refused at once, naming the path and what it is.
TEST_F(RegularFileTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
  const std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir_ / "pipe-link");
  struct Case {
    std::string path, said;
  };
  const std::vector<Case> cases = {
      {fifo, "'" + fifo + "' is a pipe (FIFO), not a regular file"},
      {(dir_ / "pipe-link").string(), "is a pipe (FIFO), not a regular file"},
      {dir_.string(), "'" + dir_.string() + "' is a directory, not a regular file"},
      {"/dev/null", "'/dev/null' is a character device, not a regular file"},
  };
  for (const Case& c : cases) {
    try {
      RegularFile file(c.path);
      ADD_FAILURE() << c.path << " was opened";
    } catch (const NotRegularFileError& e) {
      // An exception of another type is not caught here and fails the test.
      EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
    }
  }
}

TEST_F(RegularFileTest, AMissingFileIsASystemErrorNamingThePath) {
  const std::string path = (dir_ / "absent.json").string();
  try {
    RegularFile file(path);
    ADD_FAILURE() << "opened a missing file";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(std::string(e.what()).find("cannot open '" + path + "'"), std::string::npos);
  }
}

}  // namespace
}  // namespace input_files
