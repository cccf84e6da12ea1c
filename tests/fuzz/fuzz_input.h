// Splits a fuzzer's input into the fields of a structured test case.  Reads
// past the end yield zeros and empty strings, so every input is usable.
#ifndef VELMAR_TESTS_FUZZ_FUZZ_INPUT_H_
#define VELMAR_TESTS_FUZZ_FUZZ_INPUT_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  template <class T>
  T take() {
    T value{};
    const size_t n = std::min(sizeof(T), size_ - position_);
    std::memcpy(&value, data_ + position_, n);
    position_ += n;
    return value;
  }

  // A length-prefixed byte string (16-bit length).
  std::string takeString() {
    const size_t length = std::min<size_t>(take<uint16_t>(), size_ - position_);
    std::string bytes(reinterpret_cast<const char*>(data_ + position_), length);
    position_ += length;
    return bytes;
  }

  std::string rest() {
    std::string bytes(reinterpret_cast<const char*>(data_ + position_), size_ - position_);
    position_ = size_;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

#endif  // VELMAR_TESTS_FUZZ_FUZZ_INPUT_H_
