#pragma once

// The operating-system side of opening an upload source; implemented per platform.

#include <QString>

#include <cstdint>

namespace zorvan::desktop::upload_source_platform {

struct OpenOutcome {
    int descriptor = -1;          // read-only, close-on-exec, sequential-read hint; -1 on failure
    std::uint32_t error_code = 0; // the failure as a Win32-style code for the message tables
    int native_error = 0;         // what the system reported (errno), for the log line
};

// Opens an existing regular file for reading; the last path component may be a link (the user picked
// the path, and a picked shortcut means its target).
OpenOutcome open_for_reading(const QString& absolute_path);

void close_descriptor(int descriptor);

} // namespace zorvan::desktop::upload_source_platform
