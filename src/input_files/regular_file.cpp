/*
 * Opens a path without blocking, checks the type on the open descriptor, and only then turns
 * blocking reads back on. Because the check uses the descriptor and not the path, a file swapped
 * in under the same name cannot slip between check and reads. Size is taken once, at opening, and
 * bounds what `read_all` returns.
 */
#include "input_files/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace input_files {

std::string describe_file_type(unsigned mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a pipe (FIFO)";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

RegularFile::RegularFile(const std::string& path) : path_(path) {
  // O_NONBLOCK so that opening a FIFO returns at once; cleared again below for reads.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0)
    throw std::system_error(errno, std::generic_category(), "cannot open '" + path + "'");
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd_);
    throw std::system_error(err, std::generic_category(), "cannot examine '" + path + "'");
  }
  // The destructor does not run when a constructor throws, so each failing branch closes the
  // descriptor itself.
  if (!S_ISREG(info.st_mode)) {
    ::close(fd_);
    throw NotRegularFileError("'" + path + "' is " + describe_file_type(info.st_mode) +
                              ", not a regular file");
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  size_ = static_cast<uint64_t>(info.st_size);
}

RegularFile::~RegularFile() { ::close(fd_); }

std::string RegularFile::read_all() const {
  std::string content(size_, '\0');
  size_t done = 0;
  while (done < content.size()) {
    // pread leaves the descriptor's offset alone, so repeated or concurrent calls each start from
    // byte 0.
    const ssize_t n = ::pread(fd_, content.data() + done, content.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw std::system_error(errno, std::generic_category(), "cannot read '" + path_ + "'");
    if (n == 0) break;  // the file shrank since it was opened
    done += size_t(n);
  }
  // Cuts off the zero bytes that were never filled.
  content.resize(done);
  return content;
}

}  // namespace input_files
