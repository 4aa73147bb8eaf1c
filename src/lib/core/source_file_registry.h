#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

namespace zorvan {

struct SourceFileRow {
    std::uint32_t key = 0;
    const char* path = nullptr;  // absolute, with "\" separators, exactly as hashed
};

// Every implementation file of the tree plus the logging headers, generated when the
// tree is built; ascending by key, no key twice. Maps the "FK" of a log line to its file.
std::span<const SourceFileRow> source_file_registry_rows();

// The same rows as a map, filled before main runs.
const std::unordered_map<std::uint32_t, std::string>& source_file_registry();

} // namespace zorvan
