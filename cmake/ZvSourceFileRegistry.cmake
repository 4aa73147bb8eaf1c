# Writes the source-file registry: every .cpp of the tree plus the logging headers,
# as the compiler sees their paths. Run at build time (cmake -P) so new files show up
# without a re-configure; the output is only replaced when its content changes.
# Inputs: ZV_SOURCE_DIR, ZV_OUTPUT.

set(roots src tests bench tools)
set(paths)
foreach(root ${roots})
  if(IS_DIRECTORY "${ZV_SOURCE_DIR}/${root}")
    file(GLOB_RECURSE found "${ZV_SOURCE_DIR}/${root}/*.cpp")
    list(APPEND paths ${found})
  endif()
endforeach()
list(FILTER paths EXCLUDE REGEX "/node_modules/")
list(APPEND paths
  "${ZV_SOURCE_DIR}/src/lib/core/logger.h"
  "${ZV_SOURCE_DIR}/src/lib/core/logging.h")
list(REMOVE_DUPLICATES paths)
list(SORT paths)

set(body "")
foreach(path ${paths})
  string(REPLACE "/" "\\" hashed "${path}")
  string(REPLACE "\\" "\\\\" literal "${hashed}")
  string(REPLACE "\"" "\\\"" literal "${literal}")
  string(APPEND body "    \"${literal}\",\n")
endforeach()

set(content "// Generated at build time by cmake/ZvSourceFileRegistry.cmake. Do not edit.
#include \"core/source_file_registry.h\"
#include \"core/source_file_key.h\"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>

namespace zorvan {

namespace {

constexpr const char* kPaths[] = {
${body}};

constexpr auto kRows = [] {
    std::array<SourceFileRow, std::size(kPaths)> rows{};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i] = SourceFileRow{source_file_key(kPaths[i]), kPaths[i]};
    }
    std::sort(rows.begin(), rows.end(), [](const SourceFileRow& a, const SourceFileRow& b) { return a.key < b.key; });
    return rows;
}();

constexpr bool keys_unique() {
    for (std::size_t i = 1; i < kRows.size(); ++i) {
        if (kRows[i - 1].key == kRows[i].key) {
            return false;
        }
    }
    return true;
}
static_assert(keys_unique(), \"two source files share a key\");

} // namespace

std::span<const SourceFileRow> source_file_registry_rows() {
    return kRows;
}

const std::unordered_map<std::uint32_t, std::string>& source_file_registry() {
    static const std::unordered_map<std::uint32_t, std::string> registry = [] {
        std::unordered_map<std::uint32_t, std::string> map;
        map.reserve(kRows.size());
        for (const SourceFileRow& row : kRows) {
            map.emplace(row.key, row.path);
        }
        return map;
    }();
    return registry;
}

namespace {
// Fills the map while the program loads.
[[maybe_unused]] const auto& kRegistryAtLoad = source_file_registry();
} // namespace

} // namespace zorvan
")

file(WRITE "${ZV_OUTPUT}.tmp" "${content}")
file(COPY_FILE "${ZV_OUTPUT}.tmp" "${ZV_OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${ZV_OUTPUT}.tmp")
