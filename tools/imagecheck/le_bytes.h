// Little-endian loads and bounds checks for byte buffers, the same on any host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tovek::imagecheck {

// Callers check bounds first; these only assemble little-endian values so the
// tool behaves the same whatever the build host's byte order.
inline uint64_t load_le(std::span<const uint8_t> bytes, size_t offset, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    value |= uint64_t{bytes[offset + i]} << (8 * i);
  }
  return value;
}

inline bool in_bounds(std::span<const uint8_t> bytes, uint64_t offset, uint64_t length) {
  return offset <= bytes.size() && length <= bytes.size() - offset;
}

}  // namespace tovek::imagecheck
