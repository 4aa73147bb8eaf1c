#include "desktop_app/desktop_windows_job_launch.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>

#include <unistd.h>

namespace zorvan::desktop {

namespace {

// The audit session; 4294967295 means none was set for this process.
std::optional<std::uint32_t> read_session_id() {
    std::ifstream in("/proc/self/sessionid");
    std::string text;
    if (!in || !std::getline(in, text)) {
        return std::nullopt;
    }
    const std::optional<std::uint32_t> id = parse_job_flags(text);
    if (!id || *id == std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return id;
}

} // namespace

std::optional<std::uint32_t> parse_job_flags(const std::string& text) {
    if (text.empty() || text.size() > 10) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::string optional_number_text(const std::optional<std::uint32_t>& value) {
    return value ? std::to_string(*value) : std::string("unknown");
}

std::string tri_state_text(const std::optional<bool>& value) {
    if (!value) {
        return "unknown";
    }
    return *value ? "true" : "false";
}

WindowsJobLaunchResult relaunch_outside_windows_job() {
    WindowsJobLaunchResult result;
    result.session_id = read_session_id();
    result.elevated = ::geteuid() == 0;

    // Read and drop the marker at once, so nothing this process starts inherits it.
    std::string marker;
    if (const char* value = std::getenv(kWindowsJobLaunchMarker); value != nullptr && *value != '\0') {
        marker = value;
        ::unsetenv(kWindowsJobLaunchMarker);
    }

    result.in_job = false;
    if (!marker.empty()) {
        result.origin_job_flags = parse_job_flags(marker);
        result.outcome = "replacement_outside_jobs";
        return result;
    }
    result.outcome = "outside_jobs";
    return result;
}

} // namespace zorvan::desktop
