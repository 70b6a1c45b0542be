/*
 * Checks the .npy writer at byte level: the fixed prefix, the header text, the alignment of the
 * data and the floats after it. The two error tests cover data that does not fit its shape and a
 * path that cannot be created.
 */
#include "npy_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qwen3_asr {
namespace {

TEST(NpyFile, WritesVersionOneHeaderAlignedTo64BytesThenRawFloats) {
  struct Case {
    std::vector<int64_t> shape;
    std::string shapeText;
  };
  // One dimension needs the trailing comma of a Python tuple, "(6,)". A zero dimension is valid
  // and gives a file that ends with its header.
  const std::vector<Case> cases = {{{2, 3}, "(2, 3)"}, {{6}, "(6,)"}, {{128, 0}, "(128, 0)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shapeText);
    int64_t count = 1;
    for (int64_t d : c.shape) count *= d;
    std::vector<float> data(count);
    for (int64_t i = 0; i < count; ++i) data[i] = 0.5f * float(i) - 1.0f;

    const std::string file = npyFloat32(c.shape, data);
    // The explicit length 8 is needed because the last byte is zero, where a C string would end.
    ASSERT_EQ(file.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    const size_t headerLength = uint8_t(file[8]) | uint8_t(file[9]) << 8;
    const size_t dataStart = 10 + headerLength;
    // The header is padded to get here: a length of 118 puts the data at 128, one of 119 would not
    // do.
    EXPECT_EQ(dataStart % 64, 0u);
    const std::string header = file.substr(10, headerLength);
    EXPECT_EQ(header.substr(0, header.find('}') + 1),
              "{'descr': '<f4', 'fortran_order': False, 'shape': " + c.shapeText + ", }");
    EXPECT_EQ(header.back(), '\n');
    ASSERT_EQ(file.size(), dataStart + 4 * data.size());
    std::vector<float> back(count);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty()) std::memcpy(back.data(), file.data() + dataStart, 4 * data.size());
    EXPECT_EQ(back, data);
  }
}

TEST(NpyFile, RefusesDataThatDoesNotFillTheShape) {
  const std::vector<int64_t> shape = {2, 2};
  // Three values for a shape that needs 2 * 2 = 4.
  EXPECT_THROW(npyFloat32(shape, std::vector<float>(3)), std::invalid_argument);
}

TEST(NpyFile, NamesAPathThatCannotBeCreated) {
  const std::vector<int64_t> shape = {1};
  try {
    writeNpyFloat32("/nonexistent-dir/x.npy", shape, std::vector<float>(1));
    ADD_FAILURE() << "expected NpyFileError";
  } catch (const NpyFileError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/x.npy"), std::string::npos);
  }
}

}  // namespace
}  // namespace qwen3_asr
