// Damaged and hostile safetensors files must fail with std::runtime_error, never crash or
// read outside the file. Also built with AddressSanitizer as test-tensor-asan.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "temp_file_test_base.h"
#include "tensor/safetensors.h"

namespace tensor {
namespace {

namespace fs = std::filesystem;

// Each test puts bytes at path_, which comes from the fixture base, and loads them from there. The
// helpers use path_ at the time of the call, so a test can point them elsewhere by changing it.
class SafetensorsFuzzTest : public testing::TempFileTest {
 protected:
  void write(const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a test loads it.
    std::ofstream(path_, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
  }

  // A file with the given header text and data bytes.
  void write_file(const std::string& header, const std::string& data) {
    std::string bytes(8, '\0');
    // The length prefix is eight bytes, lowest first: a header of 300 bytes (0x12C) gives 0x2C,
    // 0x01 and six zeros. The length is widened to 64 bits so that shifts up to 56 are defined.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(uint64_t{header.size()} >> (8 * i));
    write(bytes + header + data);
  }

  // Loading must throw std::runtime_error whose text names the file; returns the text.
  std::string expect_rejected() {
    // std::runtime_error is caught before its base std::exception, so that any other standard
    // exception counts as a failure. Failures are recorded without throwing, and the empty text
    // returned then makes a caller's search for a message fail too.
    try {
      load_safetensors(path_);
    } catch (const std::runtime_error& error) {
      const std::string text = error.what();
      EXPECT_NE(text.find(path_), std::string::npos) << text;
      return text;
    } catch (const std::exception& error) {
      ADD_FAILURE() << "wrong exception type: " << error.what();
      return {};
    }
    ADD_FAILURE() << "a damaged file was accepted";
    return {};
  }

  // The bytes of a valid file with a few tensors of different dtypes.
  std::string valid_file() {
    // Saved to path_ and read back into memory, so that the caller can overwrite the same file
    // with damaged copies.
    save_safetensors(path_,
                     {{"a", array({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, {2, 3})},
                      {"b", array({1, 0, 1}, {3}, bool_)},
                      {"c", array({7, 8}, {2}, uint32)},
                      {"d", array({0.5f}, {1}, bfloat16)}},
                     {{"format", "pt"}});
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(SafetensorsFuzzTest, EveryTruncationOfAValidFileIsRejected) {
  const std::string bytes = valid_file();
  // Starts at the empty file and stops one byte short of the whole. Cuts therefore fall inside the
  // length prefix, the header and the tensor data.
  for (size_t length = 0; length < bytes.size(); ++length) {
    SCOPED_TRACE(length);
    write(bytes.substr(0, length));
    expect_rejected();
  }
  // The uncut bytes must still load with all four tensors; otherwise the rejections above could
  // come from a bad starting file.
  write(bytes);
  EXPECT_EQ(load_safetensors(path_).first.size(), 4u);
}

TEST_F(SafetensorsFuzzTest, RandomBytesAndRandomCorruptionsNeverCrash) {
  const std::string valid = valid_file();
  // The fixed seed gives the same bytes on every run, so a failing round can be repeated.
  std::mt19937 generator(1234);
  for (int round = 0; round < 300; ++round) {
    std::string bytes;
    // Every third round is pure noise of 0 to 199 bytes. The other two overwrite one to four bytes
    // of a valid file, which gets further into the loader than noise usually does.
    if (round % 3 == 0) {
      bytes.resize(generator() % 200);
      for (char& c : bytes) c = static_cast<char>(generator());
    } else {
      bytes = valid;
      const int flips = 1 + generator() % 4;
      for (int i = 0; i < flips; ++i)
        bytes[generator() % bytes.size()] = static_cast<char>(generator());
    }
    write(bytes);
    // Both outcomes are accepted, since a changed byte may only alter a tensor's value, or be
    // replaced by itself. An exception of another type is not caught here and fails the test.
    try {
      const auto loaded = load_safetensors(path_);
      for (const auto& [name, a] : loaded.first) {
        // Volatile keeps the compiler from dropping the sum, and with it the reads of the loaded
        // values.
        volatile double sink = 0;
        for (double v : a.to_vector<double>()) sink = sink + v;  // touch every element
      }
    } catch (const std::runtime_error&) {
    }
  }
}

TEST_F(SafetensorsFuzzTest, LyingHeaderFieldsAreRejectedWithTheProblemNamed) {
  struct Case {
    std::string header;
    std::string data;
    std::string problem;
  };
  const std::string f32 = R"("dtype":"F32")";
  // Each case is a header, its data and a part of the expected message. The large numbers probe
  // 64-bit arithmetic: 4611686018427387904 is 2^62, so the shape [2^62, 4] has 2^64 elements, and
  // [2^62] alone needs 2^64 bytes as F32. Both products wrap to 0 if computed unchecked.
  // 18446744073709551615 is 2^64 - 1, which does not fit a signed 64-bit integer. In the plainer
  // cases, [3] needs 12 bytes but has a range of 8, and the ranges [0, 8] and [4, 12] share bytes
  // 4 to 7.
  const std::vector<Case> cases = {
      {R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0,16]}})", std::string(8, '\0'),
       "outside the 8-byte data section"},
      {R"({"x":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", std::string(8, '\0'),
       "does not fill its 8-byte range"},
      {R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[8,0]}})", std::string(8, '\0'),
       "outside"},
      {R"({"x":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", std::string(8, '\0'),
       "non-negative integer"},
      {R"({"x":{"dtype":"F32","shape":[2.0],"data_offsets":[0,8]}})", std::string(8, '\0'),
       "non-negative integer"},
      {R"({"x":{"dtype":"F32","shape":[4611686018427387904,4],"data_offsets":[0,8]}})",
       std::string(8, '\0'), "too large"},
      {R"({"x":{"dtype":"F32","shape":[4611686018427387904],"data_offsets":[0,8]}})",
       std::string(8, '\0'), "does not fill"},
      {R"({"x":{"dtype":"F32","shape":[18446744073709551615],"data_offsets":[0,8]}})",
       std::string(8, '\0'), "non-negative integer"},
      {R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0,18446744073709551615]}})",
       std::string(8, '\0'), "non-negative integer"},
      {R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0]}})", std::string(8, '\0'),
       "not a pair"},
      {R"({"x":{"dtype":"F64","shape":[1],"data_offsets":[0,8]}})", std::string(8, '\0'),
       "unsupported dtype 'F64'"},
      {R"({"x":{"dtype":7,"shape":[1],"data_offsets":[0,4]}})", std::string(4, '\0'),
       "not a string"},
      {R"({"x":{"shape":[1],"data_offsets":[0,4]}})", std::string(4, '\0'), "lacks its 'dtype'"},
      {R"({"x":{"dtype":"F32","shape":[1],"data_offsets":[0,4],"extra":1}})", std::string(4, '\0'),
       "unknown field 'extra'"},
      {R"({"x":[1,2]})", "", "not an object"},
      {R"([1,2,3])", "", "header is not a JSON object"},
      {"{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}", "",
       "entry of tensor 'x' is not an object"},  // deep nesting must not exhaust the stack
      {R"("text")", "", "header is not a JSON object"},
      {R"({"x":)", "", "not valid JSON"},
      {R"({"__metadata__":{"k":1}})", "", "value of 'k' is not a string"},
      {R"({"__metadata__":[]})", "", "__metadata__ is not an object"},
      {R"({"x":{"dtype":"BOOL","shape":[2],"data_offsets":[0,2]}})", std::string("\x01\x02", 2),
       "other than 0 or 1"},
      {R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"y":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
       std::string(12, '\0'), "'x' [0, 8] and 'y' [4, 12] overlap"},
      {R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"y":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})",
       std::string(8, '\0'), "overlap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    write_file(c.header, c.data);
    // Matching the text as well shows that the header was refused for the intended reason and not
    // by some earlier check.
    const std::string text = expect_rejected();
    EXPECT_NE(text.find(c.problem), std::string::npos) << text;
  }
}

TEST_F(SafetensorsFuzzTest, HeaderLengthsBeyondTheFileOrTheLimitAreRejected) {
  struct Case {
    uint64_t length;
    // Counts the bytes after the 8-byte prefix, so 50 here makes the 58-byte file named in the
    // first message.
    size_t file_bytes;
    std::string problem;
  };
  // A length of 2^64 - 1 would wrap to 7 if the 8 prefix bytes were added to it, and 2^63 turns
  // negative as a signed number. The last length is one byte over 100 MiB, but its file is large
  // enough to hold it, so only the limit can be the reason to refuse it.
  const std::vector<Case> cases = {
      {100, 50, "exceeds the 58-byte file"},
      {~uint64_t{0}, 50, "exceeds"},
      {uint64_t{1} << 63, 50, "exceeds"},
      {(uint64_t{100} << 20) + 1, (size_t{100} << 20) + 2, "exceeds the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string bytes(8 + c.file_bytes, ' ');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(c.length >> (8 * i));
    write(bytes);
    const std::string text = expect_rejected();
    EXPECT_NE(text.find(c.problem), std::string::npos) << text;
  }
  // An empty file does not even hold the length prefix.
  write("");
  EXPECT_NE(expect_rejected().find("too short"), std::string::npos);
}

TEST_F(SafetensorsFuzzTest, MissingFilesDirectoriesAndFifosAreRejected) {
  // Nothing has been written yet, so path_ names no file. This check must come before the FIFO is
  // created there.
  EXPECT_NE(expect_rejected().find("cannot open"), std::string::npos);
  // A FIFO with no writer: opening it for reading must not wait for one.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_NE(expect_rejected().find("is a pipe (FIFO), not a regular file"), std::string::npos);
  // expect_rejected loads path_ and looks for it in the message, so path_ itself has to name the
  // directory for a moment. The FIFO's name is kept to be put back.
  const std::string fifo = path_;
  path_ = fs::temp_directory_path().string();
  EXPECT_NE(expect_rejected().find("is a directory, not a regular file"), std::string::npos);
  // Must be reached even if a check above fails, which is why they are EXPECT and not ASSERT: the
  // fixture would otherwise be left holding the temp directory's path.
  path_ = fifo;  // removed by the fixture
}

}  // namespace
}  // namespace tensor
