/*
 * Builds a complete .npy image in memory, with a text header padded for alignment and then the raw
 * floats, and writes it to disk in one go.
 */
#include "qwen3_asr/npy_file.h"

#include <bit>
#include <cstring>
#include <fstream>

namespace qwen3_asr {

static_assert(std::endian::native == std::endian::little,
              "the .npy writer stores floats as '<f4' straight from memory");

std::string npyFloat32(std::span<const int64_t> shape, std::span<const float> data) {
  // Starting at 1 means an empty shape, a scalar, needs exactly one value.
  int64_t count = 1;
  std::string dims;  // Python tuple syntax: "(128, 300)", "(5,)", "()"
  for (size_t i = 0; i < shape.size(); ++i) {
    count *= shape[i];
    dims += (i ? ", " : "") + std::to_string(shape[i]);
  }
  if (shape.size() == 1) dims += ',';
  if (count != int64_t(data.size()))
    throw std::invalid_argument("npyFloat32: " + std::to_string(data.size()) +
                                " values do not fill the shape (" + dims + ")");

  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + dims + "), }";
  // Magic (6) + version (2) + length (2) + header, padded with spaces and ended by a
  // newline so that the data starts on a 64-byte boundary.
  const size_t unpadded = 10 + header.size() + 1;
  // For shape (5,) the header text is 57 bytes, so unpadded is 68 and 60 spaces bring the total to
  // 128. The outer remainder avoids adding 64 spaces when the size already fits.
  header.append((64 - unpadded % 64) % 64, ' ');
  header += '\n';

  // The explicit length keeps the final zero byte, which would otherwise end the string.
  std::string file("\x93NUMPY\x01\x00", 8);
  // The length is stored low byte first.
  file += char(header.size() & 0xFF);
  file += char(header.size() >> 8);
  file += header;
  const size_t start = file.size();
  file.resize(start + data.size_bytes());
  std::memcpy(file.data() + start, data.data(), data.size_bytes());
  return file;
}

void writeNpyFloat32(const std::string& path, std::span<const int64_t> shape,
                     std::span<const float> data) {
  // Built before the file is opened, so a shape mismatch throws without truncating an existing
  // file.
  const std::string contents = npyFloat32(shape, data);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw NpyFileError("cannot create .npy file '" + path + "'.");
  out.write(contents.data(), std::streamsize(contents.size()));
  // Closing flushes buffered data, so the check below also catches errors that appear only then.
  out.close();
  if (!out) throw NpyFileError("cannot write .npy file '" + path + "'.");
}

}  // namespace qwen3_asr
