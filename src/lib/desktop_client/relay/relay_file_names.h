#pragma once

// Names of received files and folders come from another person's manifest: these pure text rules
// decide whether a name can be stored as written, make any text storable, and number collisions.
// A name is one path component; its size is counted in bytes of its UTF-8 form.

#include <QString>

#include <cstdint>
#include <optional>

namespace zorvan::desktop::relay {

inline constexpr std::int64_t kRelayFileNameMaxUtf8Bytes = 255;

// The name in normalisation form C when it is safe to store unchanged, otherwise none.
std::optional<QString> validate_relay_file_name(const QString& name);
// The loose check of a version 2 manifest entry: backslashes, colons or device names pass and are
// made storable later by the sanitiser.
bool is_acceptable_relay_entry_name(const QString& name);
// Never empty, no forbidden character, at most 255 UTF-8 bytes.
QString sanitize_relay_file_name(const QString& name);
bool is_reserved_windows_device_name(const QString& name);
// Cuts whole characters from the end (never inside a surrogate pair) until the UTF-8 form fits.
QString truncate_to_utf8_bytes(const QString& text, std::int64_t budget);
// The name with " (number)" before its extension, kept within 255 UTF-8 bytes.
QString relay_collision_file_name(const QString& name, int number);

} // namespace zorvan::desktop::relay
