// Array: a shape, a dtype and a shared, contiguous, row-major buffer. Copies of an Array
// share the buffer (like a shared_ptr); operations never modify their inputs and return
// new arrays. The buffer is owned through a std::shared_ptr: normally a block from the
// allocator of memory.h, or a region of a memory-mapped file kept alive by its owner.
// Reading one Array from several threads is safe; writing through data<T>() is meant
// only for a freshly created array that no other thread sees yet.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "tensor/dtype.h"

namespace tensor {

using Shape = std::vector<int64_t>;

// "[2, 3, 4]": a shape for error messages.
std::string format_shape(const Shape& shape);

// Product of the dimensions; throws std::invalid_argument on a negative dimension or an
// int64 overflow.
int64_t shape_size(const Shape& shape);

class Array {
 public:
  // An empty float32 array of shape [0].
  Array();

  // A new array with an uninitialised buffer from the allocator.
  Array(Shape shape, Dtype dtype);

  // Wraps existing memory: data must hold shape_size(shape) * size_of(dtype) bytes,
  // aligned to size_of(dtype), stay valid while owner is alive and be writable (a
  // private file mapping is). Not counted as active memory.
  Array(Shape shape, Dtype dtype, std::shared_ptr<const void> owner, void* data);

  const Shape& shape() const { return shape_; }
  // Dimension of axis; negative axes count from the end. Throws std::out_of_range.
  int64_t shape(int axis) const;
  int ndim() const { return static_cast<int>(shape_.size()); }
  int64_t size() const { return size_; }
  size_t itemsize() const { return size_of(dtype_); }
  size_t nbytes() const { return static_cast<size_t>(size_) * itemsize(); }
  Dtype dtype() const { return dtype_; }

  // Typed pointer to the first element. Throws std::invalid_argument unless T is the
  // array's element type.
  template <class T>
  T* data() {
    check_type(dtype_of<T>);
    return static_cast<T*>(data_);
  }
  template <class T>
  const T* data() const {
    check_type(dtype_of<T>);
    return static_cast<const T*>(data_);
  }
  void* raw_data() { return data_; }
  const void* raw_data() const { return data_; }

  // The single element converted to T. REQUIRES: size() == 1 (else std::invalid_argument).
  template <class T>
  T item() const;

  // All elements in row-major order, converted to T.
  template <class T>
  std::vector<T> to_vector() const;

  // The shared owner of the buffer (for code that must keep the memory alive).
  const std::shared_ptr<const void>& owner() const { return owner_; }

 private:
  void check_type(Dtype requested) const;

  Shape shape_;
  int64_t size_ = 0;
  Dtype dtype_ = Dtype::float32;
  std::shared_ptr<const void> owner_;
  void* data_ = nullptr;
};

// An array of the given shape holding values converted to dtype. Throws
// std::invalid_argument when values.size() does not match the shape.
template <class T>
Array array(const std::vector<T>& values, Shape shape, Dtype dtype = default_dtype<T>);
template <class T>
Array array(std::initializer_list<T> values, Shape shape, Dtype dtype = default_dtype<T>) {
  return array(std::vector<T>(values), std::move(shape), dtype);
}
// A 0-d array holding one value.
template <class T>
requires std::is_arithmetic_v<T> || std::is_same_v<T, bfloat16_t> || std::is_same_v<T, float16_t>
    Array array(T value, Dtype dtype = default_dtype<T>) {
  return array(std::vector<T>{value}, Shape{}, dtype);
}
// An array that copies nbytes of raw row-major data; nbytes must equal the shape's bytes.
Array array_from_bytes(const void* bytes, size_t nbytes, Shape shape, Dtype dtype);

Array zeros(Shape shape, Dtype dtype = Dtype::float32);
Array ones(Shape shape, Dtype dtype = Dtype::float32);
// Every element equal to value converted to dtype.
Array full(Shape shape, float value, Dtype dtype = Dtype::float32);
Array zeros_like(const Array& a);
Array ones_like(const Array& a);
// start, start + step, ... below stop (above stop for a negative step); step must not be 0.
// Integer bounds give int32 and floating ones float32, unless dtype says otherwise:
// arange(0, 10) and arange(10) are int32, arange(0.0, 10.0) is float32.
Array arange(double start, double stop, double step = 1.0, Dtype dtype = Dtype::float32);
// 0, 1, ..., stop - 1.
Array arange(int64_t stop, Dtype dtype = Dtype::int32);
template <std::integral Start, std::integral Stop, std::integral Step = int64_t>
Array arange(Start start, Stop stop, Step step = 1, Dtype dtype = Dtype::int32) {
  return arange(double(start), double(stop), double(step), dtype);
}

// ---- template definitions ----

template <class T>
T Array::item() const {
  if (size_ != 1) {
    throw std::invalid_argument("[item] the array must hold one element, shape is " +
                                format_shape(shape_));
  }
  return dispatch_dtype(dtype_, [&](auto tag) {
    return convert_element<T>(*static_cast<const decltype(tag)*>(data_));
  });
}

template <class T>
std::vector<T> Array::to_vector() const {
  std::vector<T> out(static_cast<size_t>(size_));
  dispatch_dtype(dtype_, [&](auto tag) {
    const auto* src = static_cast<const decltype(tag)*>(data_);
    for (int64_t i = 0; i < size_; ++i) out[i] = convert_element<T>(src[i]);
  });
  return out;
}

template <class T>
Array array(const std::vector<T>& values, Shape shape, Dtype dtype) {
  const int64_t n = shape_size(shape);
  if (static_cast<int64_t>(values.size()) != n) {
    throw std::invalid_argument("[array] " + std::to_string(values.size()) +
                                " values do not fill shape " + format_shape(shape));
  }
  Array out(std::move(shape), dtype);
  dispatch_dtype(dtype, [&](auto tag) {
    using Out = decltype(tag);
    Out* dst = static_cast<Out*>(out.raw_data());
    for (int64_t i = 0; i < n; ++i) {
      dst[i] = convert_element<Out>(values[i]);
    }
  });
  return out;
}

}  // namespace tensor
