#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The link's numbers, written apart from the library's and the daemon's own
// codecs so that the tests check the bytes on the wire.

// value as `width` little-endian bytes
inline std::vector<std::uint8_t> LittleEndian(std::uint64_t value, std::size_t width = 8)
{
    std::vector<std::uint8_t> bytes(width);
    for (std::size_t i = 0; i < width; ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return bytes;
}

// The number in the `width` bytes at `offset`, as far as the bytes reach.
inline std::uint64_t FromLittleEndian(const std::vector<std::uint8_t>& bytes, std::size_t offset = 0,
                                      std::size_t width = 8)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width && i < 8 && offset + i < bytes.size(); ++i)
        value |= std::uint64_t{bytes[offset + i]} << (8 * i);
    return value;
}
