/*
 * Turns a 16 kHz mono 16-bit PCM WAV file into float samples, from memory or from disk. A byte
 * source hides where the bytes come from, and one parser works on either kind. The parser first
 * walks the chunks to validate the format and locate the samples, and only then decodes them in
 * blocks. That order matters, because the sources do not check ranges themselves and rely on the
 * parser's size checks. Failures surface as WavFileError with the file's name in the message.
 */
#include "wav_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "input_files/regular_file.h"

namespace qwen3_asr {
namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
constexpr uint64_t kFormatBytesRead = 26;  // a 'fmt ' chunk's fields end here
// Keeps the read buffer at 65536 bytes or less, however long the audio is.
constexpr uint64_t kBlockSamples = 1 << 15;  // samples decoded per read

// Assembles little-endian values byte by byte, so neither the host's byte order nor the pointer's
// alignment matters: bytes 80 3E (hex) give 0x3E80, which is 16000.
uint16_t u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t* p) { return uint32_t(u16(p)) | uint32_t(u16(p + 2)) << 16; }

// The bytes of a WAV file of known size, read at any offset.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Fills `out` with the bytes at `offset`; the range lies within size().
  virtual void read(uint64_t offset, std::span<uint8_t> out) const = 0;
};

// Only a view: the caller's bytes are not copied and must outlive this object.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  void read(uint64_t offset, std::span<uint8_t> out) const override {
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
  }

 private:
  std::span<const uint8_t> bytes_;
};

// A regular file, open for reading until destroyed.
class FileSource : public ByteSource {
 public:
  explicit FileSource(const std::string& path) : path_(path), file_(open()) {}

  uint64_t size() const override { return file_.size(); }
  void read(uint64_t offset, std::span<uint8_t> out) const override {
    // pread may deliver fewer bytes than asked, so it is repeated until the span is full. A call
    // interrupted by a signal is retried, and 0 means the end of the file was reached although
    // size() had promised more. Since pread takes an explicit offset, no file position has to be
    // tracked.
    for (size_t done = 0; done < out.size();) {
      const ssize_t n =
          ::pread(file_.fd(), out.data() + done, out.size() - done, off_t(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot be read", errno);
      if (n == 0) fail("cannot be read: it became shorter while being read", 0);
      done += size_t(n);
    }
  }

 private:
  // Opens path_ without waiting on a FIFO; its errors are told as a WAV file's.
  input_files::RegularFile open() const {
    try {
      return input_files::RegularFile(path_);
    } catch (const input_files::NotRegularFileError& e) {
      throw WavFileError("WAV file " + std::string(e.what()) + "; give the path of a WAV file.");
    } catch (const std::system_error& e) {
      fail("cannot be opened", e.code().value());
    }
  }

  [[noreturn]] void fail(const std::string& what, int error) const {
    // An error of 0 means there is no system error to explain, and the strerror part is left out.
    throw WavFileError("WAV file '" + path_ + "' " + what +
                       (error != 0 ? std::string(": ") + std::strerror(error) : "") + ".");
  }

  // Must stay declared before file_: members are initialised in declaration order, and open() uses
  // path_ while file_ is being built. As a reference, it also needs the caller's string to outlive
  // this object.
  const std::string& path_;
  const input_files::RegularFile file_;
};

struct Format {
  uint16_t tag = 0;
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  uint16_t bitsPerSample = 0;
};

// "44100 Hz, 2 channels, 16-bit integer PCM": what a format header describes.
std::string describe(const Format& f) {
  std::string kind = f.tag == kFormatPcm     ? "integer PCM"
                     : f.tag == kFormatFloat ? "floating-point"
                                             : "WAV format ";
  // A tag without a name of its own is shown by number, as in "16-bit WAV format 85".
  if (f.tag != kFormatPcm && f.tag != kFormatFloat) kind += std::to_string(f.tag);
  return std::to_string(f.sampleRate) + " Hz, " + std::to_string(f.channels) +
         (f.channels == 1 ? " channel, " : " channels, ") + std::to_string(f.bitsPerSample) +
         "-bit " + kind;
}

// Where the samples of a checked file lie.
struct DataChunk {
  uint64_t offset = 0;
  uint64_t samples = 0;
};

// Keeps references to the source and the name, so both must outlive it. decode() trusts the range
// it is given, which should come from dataChunk().
class Parser {
 public:
  Parser(const ByteSource& source, const std::string& name) : source_(source), name_(name) {}

  // Checks the header and every chunk before the 'data' chunk; throws WavFileError.
  DataChunk dataChunk() const {
    uint8_t riff[12];
    if (source_.size() < sizeof riff) fail("is not a RIFF/WAVE file");
    source_.read(0, riff);
    if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
      fail("is not a RIFF/WAVE file");
    // The declared size leaves out the first 8 bytes. One second of audio behind a 44-byte header
    // declares 32036, giving 32044 in all. The 64-bit sum cannot wrap even for the largest 32-bit
    // size. Bytes beyond this end are ignored.
    const uint64_t riffEnd = uint64_t(u32(riff + 4)) + 8;
    if (riffEnd > source_.size())
      fail("is truncated: its RIFF header declares " + std::to_string(riffEnd) +
           " bytes but the file has " + std::to_string(source_.size()));
    bool formatSeen = false;
    // Chunks start after the 12-byte RIFF header. The condition ensures a whole 8-byte chunk
    // header can be read; fewer leftover bytes end the walk.
    for (uint64_t at = 12; at + 8 <= riffEnd;) {
      uint8_t header[8];
      source_.read(at, header);
      const uint64_t size = u32(header + 4);
      const uint64_t body = at + 8;
      // Once this passes, the whole chunk lies inside the file, which is what makes the later
      // reads of its body valid.
      if (body + size > riffEnd)
        fail("is truncated: chunk '" + std::string(reinterpret_cast<const char*>(header), 4) +
             "' declares " + std::to_string(size) + " bytes but only " +
             std::to_string(riffEnd - body) + " remain");
      if (std::memcmp(header, "fmt ", 4) == 0) {
        checkFormat(body, size);
        formatSeen = true;
      } else if (std::memcmp(header, "data", 4) == 0) {
        if (!formatSeen) fail("has its 'data' chunk before the 'fmt ' chunk");
        if (size % 2 != 0)
          fail("has a 'data' chunk of " + std::to_string(size) +
               " bytes, which is not a whole number of 16-bit samples");
        // The first 'data' chunk ends the walk, so chunks after it are not examined. A size of 0
        // is accepted and yields no samples.
        return {body, size / 2};
      }
      // An odd size is followed by one padding byte: a 5-byte body at 44 puts the next chunk at
      // 50.
      at = body + size + (size & 1);  // chunks are padded to an even length
    }
    fail(formatSeen ? "has no 'data' chunk" : "has no 'fmt ' chunk");
  }

  // The first `count` samples of `data`, read a block at a time.
  std::vector<float> decode(const DataChunk& data, uint64_t count) const {
    // `count` must not exceed data.samples. As the chunk was checked against the file's size, a
    // false header cannot cause a huge allocation here.
    std::vector<float> out(count);
    std::vector<uint8_t> block(2 * std::min(count, kBlockSamples));
    for (uint64_t done = 0; done < count;) {
      // The last block may be shorter: 40000 samples are read as 32768 and then 7232.
      const uint64_t n = std::min(count - done, kBlockSamples);
      source_.read(data.offset + 2 * done, std::span(block.data(), 2 * n));
      // The cast to int16_t restores the sign before scaling: 0x8000 becomes -32768 and so -1.0,
      // while 0x7FFF gives just under 1.
      for (uint64_t i = 0; i < n; ++i)
        out[done + i] = float(int16_t(u16(block.data() + 2 * i))) / 32768.0f;
      done += n;
    }
    return out;
  }

 private:
  void checkFormat(uint64_t offset, uint64_t size) const {
    // The last field needed in every case, the bits per sample, ends at byte 16.
    if (size < 16) fail("has a 'fmt ' chunk of " + std::to_string(size) + " bytes");
    uint8_t chunk[kFormatBytesRead];
    // A plain 16-byte chunk fills only part of the buffer and leaves the rest uninitialised, so
    // the bytes at 24 may be used only when size is at least 26.
    source_.read(offset, std::span(chunk, std::min(size, kFormatBytesRead)));
    Format f;
    f.tag = u16(chunk);
    f.channels = u16(chunk + 2);
    f.sampleRate = u32(chunk + 4);
    f.bitsPerSample = u16(chunk + 14);
    // WAVE_FORMAT_EXTENSIBLE names the real encoding in the first two bytes of its
    // sub-format GUID, at offset 24 of the chunk.
    if (f.tag == kFormatExtensible && size >= 26) f.tag = u16(chunk + 24);
    if (f.tag != kFormatPcm || f.channels != 1 || f.sampleRate != 16000 || f.bitsPerSample != 16)
      fail("is " + describe(f) + " audio, but 16000 Hz, 1 channel, 16-bit integer PCM is needed");
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw WavFileError("WAV file '" + name_ + "' " + what + ".");
  }

  const ByteSource& source_;
  const std::string& name_;
};

}  // namespace

std::vector<float> parseSpeechWav(std::span<const uint8_t> bytes, const std::string& name) {
  const MemorySource source(bytes);
  const Parser parser(source, name);
  const DataChunk data = parser.dataChunk();
  return parser.decode(data, data.samples);
}

SpeechWavStart readSpeechWavStart(const std::string& path, uint64_t maxSamples) {
  const FileSource source(path);
  const Parser parser(source, path);
  const DataChunk data = parser.dataChunk();
  // The second value is the file's full count, whatever the limit: a limit of 16000 on a file of
  // 40000 samples returns 16000 samples and the number 40000.
  return {parser.decode(data, std::min(data.samples, maxSamples)), data.samples};
}

std::vector<float> readSpeechWav(const std::string& path) {
  // The default limit is the largest uint64_t, so the file's own count is what applies.
  return readSpeechWavStart(path).samples;
}

}  // namespace qwen3_asr
