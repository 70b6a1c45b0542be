// Opening files that must be regular files: model weights, tokenizer files, shapes
// files. A FIFO, device, socket or directory given where a file is expected is refused
// without waiting on it (opening a FIFO for reading would otherwise wait for a writer
// forever). Thread-safe.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace input_files {

// A path that names something other than a regular file. what() names the path and what
// it is ("'x' is a pipe (FIFO), not a regular file").
class NotRegularFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a file of this st_mode is, in words: "a directory", "a pipe (FIFO)", ...
std::string describe_file_type(unsigned mode);

// A regular file open for reading (blocking reads), closed when destroyed. Neither copied
// nor moved.
class RegularFile {
 public:
  // Opens `path`. Throws std::system_error naming the path when it cannot be opened or
  // examined, and NotRegularFileError when it is not a regular file (symbolic links are
  // followed).
  explicit RegularFile(const std::string& path);
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  int fd() const { return fd_; }
  // The file's size when it was opened, in bytes.
  uint64_t size() const { return size_; }
  // The whole file (it may have shrunk since opening). Throws std::system_error naming
  // the path on a read error.
  std::string read_all() const;

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace input_files
