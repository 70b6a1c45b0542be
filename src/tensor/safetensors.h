// Reading and writing safetensors checkpoint files.
//
// The format: an 8-byte little-endian unsigned header length N, then N bytes of UTF-8
// JSON (possibly padded with spaces), then the data section. The JSON is an object; each
// member but "__metadata__" describes one tensor:
//   "name": {"dtype": "BF16", "shape": [rows, cols], "data_offsets": [begin, end]}
// with begin <= end byte offsets relative to the start of the data section, and
// end - begin = (product of shape) * (element size). "__metadata__", when present, maps
// strings to strings. Accepted dtypes: F32, F16, BF16, I32, U32, U8 (kept as uint8) and
// BOOL (one byte each, 0 or 1).
//
// Loading maps the file privately into memory: the arrays point into the mapping (copied
// only when a tensor is not aligned to its element size), the mapping lives as long as
// any of its arrays, and mapped arrays do not count as active memory. Every field is
// checked before use (tensors whose data ranges overlap included), and only regular files
// are opened; a damaged or unsupported file throws std::runtime_error naming the file and
// the problem, never reading outside the file. Functions are thread-safe.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tensor/array.h"

namespace tensor {

using SafetensorsMetadata = std::unordered_map<std::string, std::string>;
using SafetensorsTensors = std::unordered_map<std::string, Array>;

// The tensors of the file by name, and its metadata (empty when it has none).
std::pair<SafetensorsTensors, SafetensorsMetadata> load_safetensors(const std::string& path);

// For an array that points into a file loaded by load_safetensors: lets the system drop the
// resident pages that hold only a's bytes; they are read from the file again if a is used
// later. For models that keep a tensor in a form of their own, so that the process does
// not hold both. Does nothing for other arrays. REQUIRES: nothing wrote to a's bytes.
void release_file_pages(const Array& a);

// Writes the tensors (in name order) and metadata to path, replacing any file there.
// Throws std::runtime_error when the file cannot be written.
void save_safetensors(const std::string& path, const SafetensorsTensors& tensors,
                      const SafetensorsMetadata& metadata = {});

// Writes a file whose tensors are made one at a time, so that a large checkpoint never
// has to be in memory at once. The header is written from the declared tensors at
// construction; then write() takes their data in the declared order; close() checks that
// all came. Throws std::runtime_error naming the file on a write failure, a tensor out of
// order or of another shape or dtype than declared, or a missing tensor at close(). Not
// thread-safe.
class SafetensorsWriter {
 public:
  struct Entry {
    std::string name;
    Shape shape;
    Dtype dtype;
  };

  SafetensorsWriter(std::string path, std::vector<Entry> entries,
                    const SafetensorsMetadata& metadata = {});
  // The data of the next declared tensor.
  void write(const std::string& name, const Array& a);
  // Flushes the file; a writer destroyed without close() leaves an incomplete file.
  void close();

 private:
  std::string path_;
  std::vector<Entry> entries_;
  size_t next_ = 0;
  std::ofstream out_;
};

}  // namespace tensor
