#pragma once

#include <cstdint>

namespace zorvan {

constexpr std::uint32_t kSourceFileKeyBasis = 0x811C9DC5u;

// 32-bit FNV-1a of the path with every "/" hashed as "\", so both spellings give one key.
// Hashing a prefix and passing its state on with the rest gives the key of the whole path.
constexpr std::uint32_t source_file_key(const char* path, std::uint32_t state = kSourceFileKeyBasis) {
    for (; *path != '\0'; ++path) {
        auto byte = static_cast<unsigned char>(*path);
        if (byte == '/') {
            byte = '\\';
        }
        state = (state ^ byte) * 0x01000193u;
    }
    return state;
}

} // namespace zorvan
