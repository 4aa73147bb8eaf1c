#pragma once

// Whether the application runs inside a job that it should leave, and the process facts the
// start-up line reports. Linux has no job objects: membership is known and false, so nothing is
// ever relaunched; the marker a relaunched copy carries is still read and removed. Runs before
// the Qt application exists and needs none.

#include <cstdint>
#include <optional>
#include <string>

namespace zorvan::desktop {

inline constexpr char kWindowsJobLaunchMarker[] = "ZORVANTA_INTERNAL_WINDOWS_JOB_LAUNCH";

struct WindowsJobLaunchResult {
    std::optional<bool> in_job;
    std::optional<bool> elevated;
    std::optional<std::uint32_t> session_id;
    std::optional<std::uint32_t> job_flags;
    std::optional<std::uint32_t> origin_job_flags;
    std::uint32_t win32_error = 0;
    const char* outcome = "job_unknown";
    bool relaunched = false;
};

WindowsJobLaunchResult relaunch_outside_windows_job();

// Decimal, or "unknown" when absent.
std::string optional_number_text(const std::optional<std::uint32_t>& value);
// "true", "false" or "unknown".
std::string tri_state_text(const std::optional<bool>& value);

// An unsigned 32-bit decimal number, or nothing.
std::optional<std::uint32_t> parse_job_flags(const std::string& text);

} // namespace zorvan::desktop
