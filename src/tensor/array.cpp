/*
 * Checks shapes, obtains buffers and fills them for the array type. Both constructors that take a
 * shape pass it through checked_size, so element and byte counts fit in int64 before memory is
 * requested or wrapped. The factory functions allocate first and then write every element, because
 * a new buffer is uninitialised. Typed fills go through dispatch_dtype, which turns the runtime
 * dtype into a C++ type.
 */
#include "tensor/array.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "tensor/internal/allocator.h"

namespace tensor {

std::string format_shape(const Shape& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

int64_t shape_size(const Shape& shape) {
  // An empty shape keeps the 1: a 0-d array holds one element.
  int64_t size = 1;
  for (int64_t dim : shape) {
    if (dim < 0) {
      throw std::invalid_argument("[shape] negative dimension in shape " + format_shape(shape));
    }
    // Dividing first detects the overflow without causing it, and a zero dimension must skip the
    // division. Order matters: {0, 2^40, 2^40} gives 0, while {2^40, 2^40, 0} throws.
    if (dim != 0 && size > std::numeric_limits<int64_t>::max() / dim) {
      throw std::invalid_argument("[shape] element count of shape " + format_shape(shape) +
                                  " overflows int64");
    }
    size *= dim;
  }
  return size;
}

namespace {

// Element count of shape, also checking that its byte size fits in int64.
int64_t checked_size(const Shape& shape, Dtype dtype) {
  const int64_t size = shape_size(shape);
  // For example, 2^61 float32 elements would need 2^63 bytes, one more than int64 can hold.
  if (size > std::numeric_limits<int64_t>::max() / static_cast<int64_t>(size_of(dtype))) {
    throw std::invalid_argument("[array] byte size of shape " + format_shape(shape) +
                                " overflows int64");
  }
  return size;
}

}  // namespace

Array::Array() : shape_{0} {}

Array::Array(Shape shape, Dtype dtype)
    : shape_(std::move(shape)), size_(checked_size(shape_, dtype)), dtype_(dtype) {
  std::shared_ptr<void> buffer = detail::allocate_buffer(nbytes());
  // Read before the move, which leaves buffer null.
  data_ = buffer.get();
  owner_ = std::move(buffer);
}

Array::Array(Shape shape, Dtype dtype, std::shared_ptr<const void> owner, void* data)
    : shape_(std::move(shape)),
      size_(checked_size(shape_, dtype)),
      dtype_(dtype),
      owner_(std::move(owner)),
      data_(data) {}

int64_t Array::shape(int axis) const {
  const int n = ndim();
  // For shape [2, 3, 4], axis -1 becomes 2 and gives 4, while -4 and 3 throw; a 0-d array has no
  // valid axis.
  if (axis < -n || axis >= n) {
    throw std::out_of_range("[shape] axis " + std::to_string(axis) + " is out of range for shape " +
                            format_shape(shape_));
  }
  return shape_[axis < 0 ? axis + n : axis];
}

void Array::check_type(Dtype requested) const {
  if (requested != dtype_) {
    throw std::invalid_argument("[data] requested " + std::string(dtype_name(requested)) +
                                " elements of a " + std::string(dtype_name(dtype_)) +
                                " array of shape " + format_shape(shape_));
  }
}

Array array_from_bytes(const void* bytes, size_t nbytes, Shape shape, Dtype dtype) {
  Array out(std::move(shape), dtype);
  if (out.nbytes() != nbytes) {
    throw std::invalid_argument("[array_from_bytes] " + std::to_string(nbytes) +
                                " bytes do not fill a " + std::string(dtype_name(dtype)) +
                                " array of shape " + format_shape(out.shape()));
  }
  // memcpy needs valid pointers even for zero bytes, which an empty array need not have.
  if (nbytes > 0) std::memcpy(out.raw_data(), bytes, nbytes);
  return out;
}

Array full(Shape shape, float value, Dtype dtype) {
  Array out(std::move(shape), dtype);
  dispatch_dtype(dtype, [&](auto tag) {
    using T = decltype(tag);
    const T v = convert_element<T>(value);
    T* dst = static_cast<T*>(out.raw_data());
    for (int64_t i = 0; i < out.size(); ++i) dst[i] = v;
  });
  return out;
}

Array zeros(Shape shape, Dtype dtype) {
  Array out(std::move(shape), dtype);
  if (out.nbytes() > 0) std::memset(out.raw_data(), 0, out.nbytes());
  return out;
}

Array ones(Shape shape, Dtype dtype) { return full(std::move(shape), 1.0f, dtype); }
Array zeros_like(const Array& a) { return zeros(a.shape(), a.dtype()); }
Array ones_like(const Array& a) { return ones(a.shape(), a.dtype()); }

Array arange(double start, double stop, double step, Dtype dtype) {
  if (step == 0 || !std::isfinite(start) || !std::isfinite(stop) || !std::isfinite(step)) {
    throw std::invalid_argument("[arange] start, stop and step must be finite and step nonzero");
  }
  // From 0 to 10 by 3, the quotient 3.33 rounds up to 4 elements: 0, 3, 6 and 9. A step pointing
  // away from stop gives a count of zero or less and so an empty array.
  const double count = std::ceil((stop - start) / step);
  if (count > static_cast<double>(std::numeric_limits<int32_t>::max())) {
    throw std::invalid_argument("[arange] too many elements: " + std::to_string(count));
  }
  const int64_t n = count > 0 ? static_cast<int64_t>(count) : 0;
  Array out({n}, dtype);
  dispatch_dtype(dtype, [&](auto tag) {
    using T = decltype(tag);
    T* dst = static_cast<T*>(out.raw_data());
    // Multiplying from start each time keeps rounding errors from adding up along the array.
    for (int64_t i = 0; i < n; ++i)
      dst[i] = convert_element<T>(start + static_cast<double>(i) * step);
  });
  return out;
}

// A stop of zero or less gives an empty array.
Array arange(int64_t stop, Dtype dtype) {
  return arange(0.0, static_cast<double>(stop), 1.0, dtype);
}

}  // namespace tensor
