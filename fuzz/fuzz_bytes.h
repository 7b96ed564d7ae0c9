// Reads a fuzz input front to back, and writes seeds in the same layout, so that the seed
// generator and the targets cannot drift apart. Numbers are in the machine's byte order
// (little-endian here); an input that runs out reads as zeros.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace lum_fuzz {

class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

  template <typename T>
  T Take() {
    static_assert(std::is_trivially_copyable_v<T>);
    T value{};
    TakeInto(&value, sizeof(T));
    return value;
  }

  // Copies up to size bytes into target; the rest of target is left alone.
  std::size_t TakeInto(void* target, std::size_t size) {
    const std::size_t n = std::min(size, m_size - m_offset);
    if (n > 0) std::memcpy(target, m_data + m_offset, n);
    m_offset += n;
    return n;
  }

  bool Empty() const { return m_offset == m_size; }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_offset = 0;
};

class ByteWriter {
 public:
  template <typename T>
  ByteWriter& Put(T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    m_bytes.append(reinterpret_cast<const char*>(&value), sizeof(T));
    return *this;
  }
  ByteWriter& PutBytes(const void* data, std::size_t size) {
    m_bytes.append(static_cast<const char*>(data), size);
    return *this;
  }

  const std::string& Bytes() const { return m_bytes; }

 private:
  std::string m_bytes;
};

}  // namespace lum_fuzz
