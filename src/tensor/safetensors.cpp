/*
 * Reads and writes safetensors files: an 8-byte little-endian header length, a JSON header giving
 * each tensor's dtype, shape and byte range, then the data. Loading maps the file, checks the
 * header entries and their ranges, and only then makes arrays, which point into the mapping where
 * their alignment allows; the mapping lives until its last owner goes. Saving goes through
 * SafetensorsWriter, which fixes all offsets in its constructor, so the tensors must follow in the
 * declared order and close must come last. Problems found here end in fail, which throws with the
 * file's path.
 */
#include "tensor/safetensors.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "input_files/regular_file.h"

namespace tensor {
namespace {

using json = nlohmann::json;

struct DtypeCode {
  Dtype dtype;
  std::string_view code;
};

// The dtypes a file may hold; error texts list the same table.
constexpr std::array<DtypeCode, 7> kDtypeCodes = {{
    {Dtype::float32, "F32"},
    {Dtype::float16, "F16"},
    {Dtype::bfloat16, "BF16"},
    {Dtype::int32, "I32"},
    {Dtype::uint32, "U32"},
    {Dtype::uint8, "U8"},
    {Dtype::bool_, "BOOL"},
}};

// A header this large is damage, not a checkpoint: real headers are a few hundred KiB.
constexpr uint64_t kMaxHeaderBytes = 100ull << 20;

// Being noreturn lets parse_dtype end in a call to it without a return value.
[[noreturn]] void fail(const std::string& path, const std::string& problem) {
  throw std::runtime_error("safetensors file '" + path + "': " + problem);
}

std::string supported_codes() {
  std::string text;
  for (const DtypeCode& entry : kDtypeCodes) {
    if (!text.empty()) text += ", ";
    text += entry.code;
  }
  return text;
}

// Unmaps a file mapping with its last owner; its type marks arrays that point into a file.
struct FileMapping {
  // munmap needs the length as well as the address, so the deleter carries it.
  size_t size;
  void operator()(void* p) const { ::munmap(p, size); }
};

// The whole file mapped privately (copy-on-write), unmapped with the last owner.
std::shared_ptr<void> map_file(const std::string& path, size_t& size) {
  const input_files::RegularFile file(path);  // its errors name the path
  size = static_cast<size_t>(file.size());
  if (size < 8) {
    fail(path, "the file is " + std::to_string(size) +
                   " bytes long, too short for the 8-byte header length");
  }
  // The mapping stays valid after the descriptor is closed, so it may outlive `file`. Writes to
  // the pages reach private copies, not the file.
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, file.fd(), 0);
  if (base == MAP_FAILED) fail(path, std::string("cannot map: ") + std::strerror(errno));
  return std::shared_ptr<void>(base, FileMapping{size});
}

// Goes from the last byte to the first, so the result does not depend on the machine's byte order:
// bytes 10 01 00 .. 00 (hex) give 0x110 = 272.
uint64_t read_le64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// A non-negative JSON integer that fits in int64; fails with what otherwise.
uint64_t unsigned_field(const std::string& path, const json& value, const std::string& what) {
  // The order matters: the sign is read as int64 only for a number not stored as unsigned, and the
  // uint64 comparison runs only once negatives are ruled out. So -1 fails the second test, 2^63
  // the third, and 1.0 the first, as it is not an integer.
  if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<int64_t>() < 0) ||
      value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    fail(path, what + " must be a non-negative integer, got " + value.dump());
  }
  return value.get<uint64_t>();
}

Dtype parse_dtype(const std::string& path, const std::string& name, const json& value) {
  if (!value.is_string()) fail(path, "dtype of tensor '" + name + "' is not a string");
  const std::string code = value.get<std::string>();
  for (const DtypeCode& entry : kDtypeCodes) {
    if (entry.code == code) return entry.dtype;
  }
  fail(path, "tensor '" + name + "' has unsupported dtype '" + code +
                 "' (supported: " + supported_codes() + ")");
}

// One checked header entry; begin and end are a half-open byte range counted from the start of the
// data section, not of the file.
struct Entry {
  Dtype dtype;
  Shape shape;
  uint64_t begin;
  uint64_t end;
};

Entry parse_entry(const std::string& path, const std::string& name, const json& value,
                  uint64_t data_size) {
  if (!value.is_object()) fail(path, "entry of tensor '" + name + "' is not an object");
  for (const auto& [key, field] : value.items()) {
    if (key != "dtype" && key != "shape" && key != "data_offsets") {
      fail(path, "tensor '" + name + "' has an unknown field '" + key + "'");
    }
  }
  // Must come before the lookups below: operator[] on a const json object requires the key to
  // exist.
  for (const char* key : {"dtype", "shape", "data_offsets"}) {
    if (!value.contains(key)) fail(path, "tensor '" + name + "' lacks its '" + key + "' field");
  }
  Entry entry{parse_dtype(path, name, value["dtype"]), {}, 0, 0};

  const json& shape = value["shape"];
  if (!shape.is_array()) fail(path, "shape of tensor '" + name + "' is not an array");
  // Starts at 1, so an empty shape is a scalar with one element.
  uint64_t count = 1;
  bool overflow = false;
  for (const json& dim : shape) {
    const uint64_t d = unsigned_field(path, dim, "each dimension of tensor '" + name + "'");
    entry.shape.push_back(static_cast<int64_t>(d));
    // Dividing the limit tests the product without computing it. For [2^40, 2^40] the second step
    // finds 2^40 above (2^63 - 1) / 2^40, sets the flag and leaves count as it is, so it never
    // wraps.
    if (d != 0 && count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / d) {
      overflow = true;
    }
    count *= overflow ? 1 : d;
  }
  // A zero anywhere makes the tensor empty, even if the other dimensions overflowed before it was
  // reached, so the overflow is an error only without one.
  if (std::find(entry.shape.begin(), entry.shape.end(), 0) != entry.shape.end()) count = 0;
  if (overflow && count != 0) {
    fail(path, "shape " + format_shape(entry.shape) + " of tensor '" + name + "' is too large");
  }

  const json& offsets = value["data_offsets"];
  if (!offsets.is_array() || offsets.size() != 2) {
    fail(path, "data_offsets of tensor '" + name + "' is not a pair of integers");
  }
  entry.begin = unsigned_field(path, offsets[0], "data_offsets of tensor '" + name + "'");
  entry.end = unsigned_field(path, offsets[1], "data_offsets of tensor '" + name + "'");
  // Together the two tests also give begin <= data_size, so start pointers built from the entry
  // stay within the mapping or at its end.
  if (entry.begin > entry.end || entry.end > data_size) {
    fail(path, "data_offsets [" + std::to_string(entry.begin) + ", " + std::to_string(entry.end) +
                   "] of tensor '" + name + "' lie outside the " + std::to_string(data_size) +
                   "-byte data section");
  }
  const uint64_t itemsize = size_of(entry.dtype);
  // The division guards the multiplication that follows from wrapping. The range must match
  // exactly: F32 with shape [2, 3] needs 6 * 4 = 24 bytes.
  if (count > std::numeric_limits<uint64_t>::max() / itemsize ||
      count * itemsize != entry.end - entry.begin) {
    fail(path, "tensor '" + name + "' of shape " + format_shape(entry.shape) + " and dtype " +
                   std::string(dtype_name(entry.dtype)) + " does not fill its " +
                   std::to_string(entry.end - entry.begin) + "-byte range");
  }
  return entry;
}

// Fails when two tensors' byte ranges overlap: each tensor owns its bytes.
void check_no_overlap(const std::string& path, std::vector<std::pair<Entry, std::string>> ranges) {
  // Empty tensors own no bytes, so one at [4, 4] inside another's [0, 8] is no conflict.
  std::erase_if(ranges, [](const auto& r) { return r.first.begin == r.first.end; });
  std::sort(ranges.begin(), ranges.end(),
            [](const auto& a, const auto& b) { return a.first.begin < b.first.begin; });
  // Comparing neighbours is enough: sorted by begin, if each range starts at or after the end of
  // the one before, it also starts after all earlier ones. Touching ranges such as [0, 8] and [8,
  // 12] pass.
  for (size_t i = 1; i < ranges.size(); ++i) {
    const auto& [before, before_name] = ranges[i - 1];
    const auto& [after, after_name] = ranges[i];
    if (after.begin < before.end) {
      fail(path, "the data of tensors '" + before_name + "' [" + std::to_string(before.begin) +
                     ", " + std::to_string(before.end) + "] and '" + after_name + "' [" +
                     std::to_string(after.begin) + ", " + std::to_string(after.end) +
                     "] overlap");
    }
  }
}

SafetensorsMetadata parse_metadata(const std::string& path, const json& value) {
  if (!value.is_object()) fail(path, "__metadata__ is not an object");
  SafetensorsMetadata metadata;
  for (const auto& [key, text] : value.items()) {
    if (!text.is_string()) fail(path, "__metadata__ value of '" + key + "' is not a string");
    metadata[key] = text.get<std::string>();
  }
  return metadata;
}

}  // namespace

std::pair<SafetensorsTensors, SafetensorsMetadata> load_safetensors(const std::string& path) {
  size_t file_size = 0;
  std::shared_ptr<void> mapping = map_file(path, file_size);
  auto* bytes = static_cast<uint8_t*>(mapping.get());
  const uint64_t header_size = read_le64(bytes);
  // The subtraction cannot wrap, since map_file refuses files under 8 bytes. This bound must hold
  // before the parser is given the range.
  if (header_size > file_size - 8) {
    fail(path, "header length " + std::to_string(header_size) + " exceeds the " +
                   std::to_string(file_size) + "-byte file");
  }
  if (header_size > kMaxHeaderBytes) {
    fail(path, "header length " + std::to_string(header_size) + " exceeds the limit of " +
                   std::to_string(kMaxHeaderBytes) + " bytes");
  }
  json header;
  try {
    header = json::parse(bytes + 8, bytes + 8 + header_size);
  } catch (const json::exception& error) {
    fail(path, std::string("header is not valid JSON: ") + error.what());
  }
  if (!header.is_object()) fail(path, "header is not a JSON object");

  uint8_t* data = bytes + 8 + header_size;
  const uint64_t data_size = file_size - 8 - header_size;
  std::pair<SafetensorsTensors, SafetensorsMetadata> result;
  // Collected first, because the overlap check needs all ranges before the first array is made.
  std::vector<std::pair<Entry, std::string>> entries;
  for (const auto& [name, value] : header.items()) {
    if (name == "__metadata__") {
      result.second = parse_metadata(path, value);
      continue;
    }
    entries.emplace_back(parse_entry(path, name, value, data_size), name);
  }
  check_no_overlap(path, entries);
  for (const auto& [entry, name] : entries) {
    uint8_t* start = data + entry.begin;
    const size_t nbytes = static_cast<size_t>(entry.end - entry.begin);
    // Reads the tensor's bytes at load time, unlike the other dtypes, whose mapped pages are first
    // touched when used.
    if (entry.dtype == Dtype::bool_ &&
        std::any_of(start, start + nbytes, [](uint8_t b) { return b > 1; })) {
      fail(path, "bool tensor '" + name + "' holds a byte other than 0 or 1");
    }
    // The mapping starts on a page boundary, so alignment depends on 8 + header_size + begin. A
    // float32 tensor after a 3-byte uint8 one may start at an odd address and cannot be used in
    // place.
    if (reinterpret_cast<uintptr_t>(start) % size_of(entry.dtype) != 0) {
      result.first.emplace(name, array_from_bytes(start, nbytes, entry.shape, entry.dtype));
    } else {
      result.first.emplace(name, Array(entry.shape, entry.dtype, mapping, start));
    }
  }
  return result;
}

// Gives back the memory of a file-backed array while leaving it usable. The array must not have
// been modified in place since loading, because private changes on the dropped pages are lost.
void release_file_pages(const Array& a) {
  // get_deleter returns null unless the owner was made by map_file, so arrays in other memory are
  // left alone.
  if (std::get_deleter<FileMapping>(a.owner()) == nullptr || a.nbytes() == 0) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(a.raw_data());
  // Rounds inwards, because the edge pages may hold bytes of neighbouring tensors. With 4096-byte
  // pages, start 5000 and 10000 bytes give first = 8192 and last = 12288: one page is dropped. A
  // small array may cover no whole page, and then nothing happens.
  const uintptr_t first = (start + page - 1) / page * page;
  const uintptr_t last = (start + a.nbytes()) / page * page;
  // Unmodified pages of a private file mapping come back from the file when read again.
  if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void save_safetensors(const std::string& path, const SafetensorsTensors& tensors,
                      const SafetensorsMetadata& metadata) {
  // Sorted by name, so the data order depends only on the names. The pointers borrow from
  // `tensors`, which outlives them here.
  const std::map<std::string, const Array*> ordered = [&] {
    std::map<std::string, const Array*> m;
    for (const auto& [name, a] : tensors) m[name] = &a;
    return m;
  }();
  std::vector<SafetensorsWriter::Entry> entries;
  for (const auto& [name, a] : ordered) entries.push_back({name, a->shape(), a->dtype()});
  SafetensorsWriter writer(path, std::move(entries), metadata);
  for (const auto& [name, a] : ordered) writer.write(name, *a);
  writer.close();
}

SafetensorsWriter::SafetensorsWriter(std::string path, std::vector<Entry> entries,
                                     const SafetensorsMetadata& metadata)
    : path_(std::move(path)), entries_(std::move(entries)) {
  json header = json::object();
  uint64_t offset = 0;
  for (const Entry& e : entries_) {
    if (e.name == "__metadata__") fail(path_, "'__metadata__' cannot name a tensor");
    if (header.contains(e.name)) fail(path_, "tensor '" + e.name + "' is declared twice");
    const auto code = std::find_if(kDtypeCodes.begin(), kDtypeCodes.end(),
                                   [&](const DtypeCode& c) { return c.dtype == e.dtype; });
    const uint64_t bytes = static_cast<uint64_t>(shape_size(e.shape)) * size_of(e.dtype);
    // Offsets follow the declared order without gaps: F32 [2, 3] then U8 [5] get [0, 24] and [24,
    // 29].
    header[e.name] = {{"dtype", std::string(code->code)},
                      {"shape", e.shape},
                      {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  if (!metadata.empty()) header["__metadata__"] = metadata;
  std::string text = header.dump();
  // Pads with spaces, which JSON ignores, so that the data starts at a multiple of 8: 61 bytes get
  // 3 spaces, 64 get none. The length written below includes the padding.
  text.append((8 - text.size() % 8) % 8, ' ');

  // Opened only after the entries are checked, so a duplicate or reserved name does not truncate
  // an existing file.
  out_.open(path_, std::ios::binary | std::ios::trunc);
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(uint64_t{text.size()} >> (8 * i));
  out_.write(reinterpret_cast<const char*>(length), 8);
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  // One check covers the open and both writes, since a failed stream ignores later writes.
  if (!out_) fail(path_, std::string("cannot write: ") + std::strerror(errno));
}

void SafetensorsWriter::write(const std::string& name, const Array& a) {
  if (next_ == entries_.size()) fail(path_, "tensor '" + name + "' was not declared");
  const Entry& e = entries_[next_];
  // The header already states where each tensor lies, so one out of order or of another shape or
  // dtype would make it wrong.
  if (e.name != name || e.shape != a.shape() || e.dtype != a.dtype()) {
    fail(path_, "expected tensor '" + e.name + "' " + format_shape(e.shape) + " " +
                    std::string(dtype_name(e.dtype)) + ", got '" + name + "' " +
                    format_shape(a.shape()) + " " + std::string(dtype_name(a.dtype())));
  }
  out_.write(static_cast<const char*>(a.raw_data()), static_cast<std::streamsize>(a.nbytes()));
  if (!out_) fail(path_, std::string("cannot write: ") + std::strerror(errno));
  ++next_;
}

void SafetensorsWriter::close() {
  if (next_ != entries_.size()) {
    fail(path_, "tensor '" + entries_[next_].name + "' was declared but never written");
  }
  out_.close();
  // The stream buffers its output, so an error such as a full disk may show only when close
  // flushes it.
  if (!out_) fail(path_, std::string("cannot write: ") + std::strerror(errno));
}

}  // namespace tensor
