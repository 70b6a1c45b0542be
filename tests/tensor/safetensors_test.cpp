/*
 * Saves arrays to a temporary file, loads them back and compares shapes, dtypes and values.
 * Further tests cover how long loaded arrays stay usable, how they count as memory and what
 * releasing their file pages does. One test builds its file byte by byte, so that the loader is
 * also checked against a layout that save_safetensors did not write.
 */
#include "tensor/safetensors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "array_test_util.h"
#include "temp_file_test_base.h"
#include "tensor/memory.h"

namespace tensor {
namespace {

namespace fs = std::filesystem;

using SafetensorsTest = testing::TempFileTest;

TEST_F(SafetensorsTest, EveryDtypeSurvivesARoundTripWithMetadata) {
  SafetensorsTensors tensors;
  for (Dtype dtype : {float32, float16, bfloat16, int32, uint32, uint8, bool_}) {
    tensors.emplace(std::string(dtype_name(dtype)),
                    testing::random_array({3, 5}, dtype, dtype == bool_ ? 0 : -100, 100, 71));
  }
  // A zero dimension means no data bytes at all, so this entry's range in the file is empty.
  tensors.emplace("empty", zeros({0, 4}));
  tensors.emplace("scalar", array(2.5f));
  // Written in name order, the tensors after "bool" (15 bytes) start at unaligned offsets
  // and are loaded through the copying path.
  tensors.emplace("odd", testing::random_array({1, 3}, uint8, 0, 250, 72));
  tensors.emplace("z_after_odd", testing::random_array({7}, float32, -1, 1, 73));
  save_safetensors(path_, tensors, {{"format", "mlx"}, {"note", "x"}});

  const auto [loaded, metadata] = load_safetensors(path_);
  EXPECT_EQ(metadata, (SafetensorsMetadata{{"format", "mlx"}, {"note", "x"}}));
  ASSERT_EQ(loaded.size(), tensors.size());
  for (const auto& [name, original] : tensors) {
    SCOPED_TRACE(name);
    const Array& a = loaded.at(name);
    EXPECT_EQ(a.shape(), original.shape());
    EXPECT_EQ(a.dtype(), original.dtype());
    // Double holds every value of these dtypes exactly, so the comparison hides no rounding.
    EXPECT_EQ(a.to_vector<double>(), original.to_vector<double>());
  }
}

TEST_F(SafetensorsTest, MappedArraysOutliveTheirMapAndAreNotActiveMemory) {
  save_safetensors(path_, {{"w", full({256, 256}, 1.5f, bfloat16)}});
  // The cache is emptied before the baseline is taken, and the arrays made for saving are already
  // gone by then.
  clear_cache();
  const size_t before = get_active_memory();
  // Declared outside the block so that it outlives the map it was loaded in.
  Array w;
  {
    auto [loaded, metadata] = load_safetensors(path_);
    EXPECT_TRUE(metadata.empty());
    w = loaded.at("w");
  }
  // Compared while w is still held: a copy made by the allocator would show up as 256 * 256 * 2 =
  // 131072 more bytes.
  EXPECT_EQ(get_active_memory(), before);
  fs::remove(path_);  // the mapping stays valid after the file is gone
  // Index 65535 is the last of the 256 * 256 elements, so the far end of the mapping is read too.
  EXPECT_EQ(w.to_vector<float>()[65535], 1.5f);
  EXPECT_EQ(w.dtype(), bfloat16);
}

TEST_F(SafetensorsTest, ReleasedFilePagesAreReadAgainAndOtherArraysKeepTheirValues) {
  // Several pages of values, so that whole pages lie inside the tensor.
  std::vector<float> values(40000);
  // Multiples of 0.5 up to 19999.5 are exact in float32, and all differ, so a page read from the
  // wrong place would be noticed. The 40000 values take 160000 bytes, about 39 pages of 4 KiB.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.5f;
  save_safetensors(path_, {{"w", array(values, {200, 200})}});
  const Array mapped = load_safetensors(path_).first.at("w");
  release_file_pages(mapped);
  EXPECT_EQ(mapped.to_vector<float>(), values);
  // An array of the allocator is no file mapping: its values must stay.
  const Array owned = array(values, {200, 200});
  release_file_pages(owned);
  EXPECT_EQ(owned.to_vector<float>(), values);
}

TEST_F(SafetensorsTest, PaddedHeaderAndForeignOrderingAreRead) {
  // Written by hand: tensors out of name order, header padded with spaces.
  const std::string header =
      R"({"b":{"dtype":"I32","shape":[1],"data_offsets":[4,8]},"a":{"dtype":"F32","shape":[],"data_offsets":[0,4]}}    )";
  std::string bytes(8, '\0');
  // The prefix counts the padding spaces as part of the header, so the data starts right after
  // them.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(uint64_t{header.size()} >> (8 * i));
  const float a = 0.25f;
  const int32_t b = -9;
  bytes += header;
  // The data follows the offsets, not the order of the header: a fills bytes 0 to 3 and b bytes 4
  // to 7, although b is listed first.
  bytes.append(reinterpret_cast<const char*>(&a), 4);
  bytes.append(reinterpret_cast<const char*>(&b), 4);
  std::ofstream(path_, std::ios::binary).write(bytes.data(), bytes.size());
  const auto [loaded, metadata] = load_safetensors(path_);
  // An empty shape is a scalar, with one element and so four bytes.
  EXPECT_EQ(loaded.at("a").shape(), Shape{});
  EXPECT_EQ(loaded.at("a").item<float>(), 0.25f);
  EXPECT_EQ(loaded.at("b").item<int>(), -9);
}

TEST_F(SafetensorsTest, WritingToAnUnwritablePathThrowsNamingIt) {
  const std::string bad = "/nonexistent-dir/x.safetensors";
  try {
    save_safetensors(bad, {{"a", ones({1})}});
    // Reached only if saving did not throw. An exception that is not a std::runtime_error passes
    // the handler and fails the test as well.
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(bad), std::string::npos);
  }
}

}  // namespace
}  // namespace tensor
