// Writing float32 and int32 arrays as NumPy .npy files (format version 1.0, little-endian
// '<f4' and '<i4', C order), for people who inspect intermediate values with other tools.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "audio_common/errors.h"

namespace qwen3_asr {

// A .npy file that cannot be written; the message names the file.
class NpyFileError : public audio_common::Error {
 public:
  using audio_common::Error::Error;
};

// The complete file contents for row-major `data` of the given shape.
// REQUIRES: data.size() equals the product of `shape` (else std::invalid_argument).
std::string npyFloat32(std::span<const int64_t> shape, std::span<const float> data);

// The same for int32 values.
std::string npyInt32(std::span<const int64_t> shape, std::span<const int32_t> data);

// Writes npyFloat32(shape, data) to `path`, replacing it. Throws NpyFileError.
void writeNpyFloat32(const std::string& path, std::span<const int64_t> shape,
                     std::span<const float> data);
// Writes npyInt32(shape, data) to `path`, replacing it. Throws NpyFileError.
void writeNpyInt32(const std::string& path, std::span<const int64_t> shape,
                   std::span<const int32_t> data);

}  // namespace qwen3_asr
