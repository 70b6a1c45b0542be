/*
 * Turns a shape and a flat span of values into a complete .npy file in memory, then writes it to
 * disk in one go. The typed functions only choose the type string and element size; one shared
 * builder checks the shape and lays out header and data. Because the contents are built before the
 * path is opened, a shape mismatch throws without touching an existing file.
 */
#include "npy_file.h"

#include <bit>
#include <cstring>
#include <fstream>

namespace qwen3_asr {

static_assert(std::endian::native == std::endian::little,
              "the .npy writer stores values as '<f4' and '<i4' straight from memory");

namespace {

// The file for `count` values of `bytes` in the .npy type `descr` ('<f4', '<i4').
std::string npyFile(const char* descr, std::span<const int64_t> shape, const void* bytes,
                    size_t count, size_t size) {
  // Starting at 1 makes an empty shape expect one value, while a zero dimension expects none.
  int64_t expected = 1;
  std::string dims;  // Python tuple syntax: "(128, 300)", "(5,)", "()"
  for (size_t i = 0; i < shape.size(); ++i) {
    expected *= shape[i];
    dims += (i ? ", " : "") + std::to_string(shape[i]);
  }
  if (shape.size() == 1) dims += ',';
  if (expected != int64_t(count))
    throw std::invalid_argument(".npy: " + std::to_string(count) +
                                " values do not fill the shape (" + dims + ")");

  std::string header =
      std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': (" + dims + "), }";
  // Magic (6) + version (2) + length (2) + header, padded with spaces and ended by a
  // newline so that the data starts on a 64-byte boundary.
  const size_t unpadded = 10 + header.size() + 1;
  // For '<f4' and shape (128, 300) the header has 63 characters, so unpadded is 74, 54 spaces are
  // added and the data starts at byte 128. The outer % 64 adds nothing when the size already fits.
  header.append((64 - unpadded % 64) % 64, ' ');
  header += '\n';

  // The explicit length keeps the trailing zero byte, which would otherwise end the string.
  std::string file("\x93NUMPY\x01\x00", 8);
  file += char(header.size() & 0xFF);
  file += char(header.size() >> 8);
  file += header;
  const size_t start = file.size();
  file.resize(start + count * size);
  if (count > 0) std::memcpy(file.data() + start, bytes, count * size);  // bytes may be null
  return file;
}

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw NpyFileError("cannot create .npy file '" + path + "'.");
  out.write(contents.data(), std::streamsize(contents.size()));
  // Closing flushes the buffered data, so a late write failure shows in the check below.
  out.close();
  if (!out) throw NpyFileError("cannot write .npy file '" + path + "'.");
}

}  // namespace

std::string npyFloat32(std::span<const int64_t> shape, std::span<const float> data) {
  return npyFile("<f4", shape, data.data(), data.size(), sizeof(float));
}

std::string npyInt32(std::span<const int64_t> shape, std::span<const int32_t> data) {
  return npyFile("<i4", shape, data.data(), data.size(), sizeof(int32_t));
}

void writeNpyFloat32(const std::string& path, std::span<const int64_t> shape,
                     std::span<const float> data) {
  writeFile(path, npyFloat32(shape, data));
}

void writeNpyInt32(const std::string& path, std::span<const int64_t> shape,
                   std::span<const int32_t> data) {
  writeFile(path, npyInt32(shape, data));
}

}  // namespace qwen3_asr
