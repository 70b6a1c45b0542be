// Element types of arrays: the Dtype enumeration, its sizes and names, the 16-bit float
// types bfloat16_t and float16_t (conversions round to nearest even), and the mapping
// from C++ element types to Dtype. Everything here is a value type and thread-safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace tensor {

enum class Dtype : uint8_t { float32, float16, bfloat16, int32, uint32, uint8, bool_ };

// Short names, so that calls read like zeros({2, 3}, tensor::bfloat16).
inline constexpr Dtype float32 = Dtype::float32;
inline constexpr Dtype float16 = Dtype::float16;
inline constexpr Dtype bfloat16 = Dtype::bfloat16;
inline constexpr Dtype int32 = Dtype::int32;
inline constexpr Dtype uint32 = Dtype::uint32;
inline constexpr Dtype uint8 = Dtype::uint8;
inline constexpr Dtype bool_ = Dtype::bool_;

// Bytes per element (bool takes one byte).
constexpr size_t size_of(Dtype dtype) {
  switch (dtype) {
    case Dtype::float32:
    case Dtype::int32:
    case Dtype::uint32:
      return 4;
    case Dtype::float16:
    case Dtype::bfloat16:
      return 2;
    case Dtype::uint8:
    case Dtype::bool_:
      return 1;
  }
  return 0;
}

// Lower-case name: "float32", "float16", "bfloat16", "int32", "uint32", "uint8", "bool".
constexpr std::string_view dtype_name(Dtype dtype) {
  switch (dtype) {
    case Dtype::float32:
      return "float32";
    case Dtype::float16:
      return "float16";
    case Dtype::bfloat16:
      return "bfloat16";
    case Dtype::int32:
      return "int32";
    case Dtype::uint32:
      return "uint32";
    case Dtype::uint8:
      return "uint8";
    case Dtype::bool_:
      return "bool";
  }
  return "unknown";
}

// True for float32, float16 and bfloat16.
constexpr bool is_floating_point(Dtype dtype) {
  return dtype == Dtype::float32 || dtype == Dtype::float16 || dtype == Dtype::bfloat16;
}

// Brain float: the upper 16 bits of an IEEE float32.
struct bfloat16_t {
  uint16_t bits = 0;

  bfloat16_t() = default;
  explicit bfloat16_t(float value) : bits(from_float(value)) {}
  explicit operator float() const { return std::bit_cast<float>(uint32_t{bits} << 16); }

  // Rounds to nearest even; NaN stays a (quiet) NaN. Branch-free, so that loops of
  // conversions vectorize.
  static constexpr uint16_t from_float(float value) {
    const uint32_t x = std::bit_cast<uint32_t>(value);
    const uint32_t rounded = (x + 0x7fffu + ((x >> 16) & 1u)) >> 16;
    const uint32_t quiet = (x >> 16) | 0x40u;
    return static_cast<uint16_t>((x & 0x7fffffffu) > 0x7f800000u ? quiet : rounded);
  }
};

// IEEE 754 binary16.
struct float16_t {
  uint16_t bits = 0;

  float16_t() = default;
  explicit float16_t(float value) : bits(from_float(value)) {}
  explicit operator float() const { return to_float(bits); }

  // Rounds to nearest even; values beyond the largest half (65504) round to infinity,
  // tiny values to subnormals or zero; NaN stays a (quiet) NaN.
  static constexpr uint16_t from_float(float value) {
    const uint32_t x = std::bit_cast<uint32_t>(value);
    const uint32_t sign = (x >> 16) & 0x8000u;
    uint32_t ax = x & 0x7fffffffu;
    if (ax > 0x7f800000u) return static_cast<uint16_t>(sign | 0x7e00u);
    if (ax >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // >= 65520
    if (ax < 0x38800000u) {  // below 2^-14: subnormal; the addition rounds at 2^-24
      const float shifted = std::bit_cast<float>(ax) + 0.5f;
      return static_cast<uint16_t>(sign | (std::bit_cast<uint32_t>(shifted) - 0x3f000000u));
    }
    ax += 0xc8000fffu + ((ax >> 13) & 1u);  // rebias exponent 127 -> 15 and round
    return static_cast<uint16_t>(sign | (ax >> 13));
  }

  static constexpr float to_float(uint16_t h) {
    const uint32_t sign = uint32_t{h & 0x8000u} << 16;
    const uint32_t exponent = (h >> 10) & 0x1fu;
    const uint32_t mantissa = h & 0x3ffu;
    if (exponent == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
    if (exponent == 0) {
      const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
      return sign ? -magnitude : magnitude;
    }
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
  }
};

// The Dtype stored for C++ element type T (float, float16_t, bfloat16_t, int32_t,
// uint32_t, uint8_t, bool).
template <class T>
struct DtypeOf;
template <>
struct DtypeOf<float> {
  static constexpr Dtype value = Dtype::float32;
};
template <>
struct DtypeOf<float16_t> {
  static constexpr Dtype value = Dtype::float16;
};
template <>
struct DtypeOf<bfloat16_t> {
  static constexpr Dtype value = Dtype::bfloat16;
};
template <>
struct DtypeOf<int32_t> {
  static constexpr Dtype value = Dtype::int32;
};
template <>
struct DtypeOf<uint32_t> {
  static constexpr Dtype value = Dtype::uint32;
};
template <>
struct DtypeOf<uint8_t> {
  static constexpr Dtype value = Dtype::uint8;
};
template <>
struct DtypeOf<bool> {
  static constexpr Dtype value = Dtype::bool_;
};
template <class T>
inline constexpr Dtype dtype_of = DtypeOf<T>::value;

// The Dtype an array made from values of type T gets by default: dtype_of<T>, plus
// double -> float32 and int64_t -> int32 so that literals work.
template <class T>
struct DefaultDtype {
  static constexpr Dtype value = DtypeOf<T>::value;
};
template <>
struct DefaultDtype<double> {
  static constexpr Dtype value = Dtype::float32;
};
template <>
struct DefaultDtype<int64_t> {
  static constexpr Dtype value = Dtype::int32;
};
template <class T>
inline constexpr Dtype default_dtype = DefaultDtype<T>::value;

// Numeric conversion between any two element types (through float for the 16-bit floats).
template <class To, class From>
constexpr To convert_element(From value) {
  if constexpr (std::is_same_v<To, From>) {
    return value;
  } else if constexpr (std::is_same_v<From, bfloat16_t> || std::is_same_v<From, float16_t>) {
    return convert_element<To>(static_cast<float>(value));
  } else if constexpr (std::is_same_v<To, bfloat16_t> || std::is_same_v<To, float16_t>) {
    return To(static_cast<float>(value));
  } else if constexpr (std::is_same_v<To, bool>) {
    return value != From{};
  } else {
    return static_cast<To>(value);
  }
}

// Calls fn(T{}) with T the C++ element type of dtype; returns what fn returns.
template <class Fn>
decltype(auto) dispatch_dtype(Dtype dtype, Fn&& fn) {
  switch (dtype) {
    case Dtype::float32:
      return fn(float{});
    case Dtype::float16:
      return fn(float16_t{});
    case Dtype::bfloat16:
      return fn(bfloat16_t{});
    case Dtype::int32:
      return fn(int32_t{});
    case Dtype::uint32:
      return fn(uint32_t{});
    case Dtype::uint8:
      return fn(uint8_t{});
    case Dtype::bool_:
      return fn(bool{});
  }
  return fn(float{});
}

}  // namespace tensor
