#pragma once

// The programs of an installation that the update helper knows, by their Linux file names.

namespace zorvan::desktop::update_helper {

inline constexpr char kDesktopProgramName[] = "zorvanta_desktop";
inline constexpr char kAgentProgramName[] = "zorvanta-agent";
inline constexpr char kCrashHandlerProgramName[] = "zorvanta-crash-handler";

// The product's public web site; the release notes live under it.
inline constexpr char kReleaseNotesUrl[] = "https://zorvanta.example/releases/desktop";

} // namespace zorvan::desktop::update_helper
