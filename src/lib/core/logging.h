#pragma once

#include "core/logger.h"
#include "core/source_file_key.h"

#include <QString>
#include <QStringView>
#include <QUrl>

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zorvan {

// Hands a finished message to the process-wide logger. Never throws: with no logger
// configured, or on any failure on the way, the line is dropped.
void log(LogLevel level, std::uint32_t file_key, std::int32_t line, std::string_view message) noexcept;

// Formats with {fmt} "{}" placeholders, then logs as above. A literal without arguments
// also passes through the formatter, so "{{" prints as "{".
template <typename... Args>
void log(LogLevel level, std::uint32_t file_key, std::int32_t line, fmt::format_string<Args...> format,
         Args&&... args) noexcept {
    try {
        const std::string message = fmt::format(format, std::forward<Args>(args)...);
        log(level, file_key, line, std::string_view(message));
    } catch (const std::exception&) {
    }
}

// True when the configured logger runs at DEBUG; false when none is configured.
bool log_debug_enabled() noexcept;

// Scheme, lower-case host and port (when > 0); "<invalid>" for an invalid or empty URL.
QString log_text(const QUrl& url);
// log_text followed by the decoded path; never user info, query or fragment.
QString log_text_with_path(const QUrl& url);
// First `length` (clamped to 4..64) lower-case hex digits of SHA-256 of the trimmed value.
QString log_fingerprint(const QString& value, int length);
// First 8 hex digits of a new random UUID.
QString short_log_id();

} // namespace zorvan

// Qt texts go into log lines as UTF-8.
template <>
struct fmt::formatter<QString> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const QString& text, FormatContext& ctx) const -> decltype(ctx.out()) {
        const QByteArray utf8 = text.toUtf8();
        return fmt::formatter<std::string_view>::format(std::string_view(utf8.constData(), utf8.size()), ctx);
    }
};

template <>
struct fmt::formatter<QStringView> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(QStringView text, FormatContext& ctx) const -> decltype(ctx.out()) {
        const QByteArray utf8 = text.toUtf8();
        return fmt::formatter<std::string_view>::format(std::string_view(utf8.constData(), utf8.size()), ctx);
    }
};

// The key is fixed at compile time from the file that holds the statement.
#define ZV_LOG_FILE_KEY (std::integral_constant<std::uint32_t, ::zorvan::source_file_key(__FILE__)>::value)

// log<> picks the formatting form even for a bare literal.
#define ZV_LOG_AT(level, ...) ::zorvan::log<>((level), ZV_LOG_FILE_KEY, __LINE__, __VA_ARGS__)

#define ZV_LOG_ERROR(...) ZV_LOG_AT(::zorvan::LogLevel::Error, __VA_ARGS__)
#define ZV_LOG_WARNING(...) ZV_LOG_AT(::zorvan::LogLevel::Warning, __VA_ARGS__)
#define ZV_LOG_INFO(...) ZV_LOG_AT(::zorvan::LogLevel::Info, __VA_ARGS__)
// With debug off the message is neither formatted nor queued.
#define ZV_LOG_DEBUG(...)                                          \
    do {                                                           \
        if (::zorvan::log_debug_enabled()) {                       \
            ZV_LOG_AT(::zorvan::LogLevel::Debug, __VA_ARGS__);     \
        }                                                          \
    } while (false)
