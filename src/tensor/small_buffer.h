// A few values of one type, kept inline when they fit: for the small arrays of hot calls
// and loops (a decoding step makes thousands), which would otherwise allocate each time.
#pragma once

#include <cstddef>
#include <vector>

namespace tensor::detail {

// n value-initialized values of T (zeros for numbers): inline when n <= N, else on the
// heap.
template <class T, size_t N>
class SmallBuffer {
 public:
  explicit SmallBuffer(size_t n) : heap_(n > N ? n : 0), data_(n > N ? heap_.data() : local_) {}
  SmallBuffer(const SmallBuffer&) = delete;
  SmallBuffer& operator=(const SmallBuffer&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  T local_[N]{};
  std::vector<T> heap_;
  T* data_;
};

}  // namespace tensor::detail
