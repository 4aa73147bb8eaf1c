#pragma once

// Shared by the reader fuzz targets: each target is a function that the libFuzzer entry calls in a fuzz
// build and that the corpus replay test calls in the normal build.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define ZV_FUZZ_TARGET(name) extern "C" int zv_fuzz_##name(const std::uint8_t* data, std::size_t size)

// A broken promise of a reader: abort, so the fuzzer keeps the input and a replay fails.
#define ZV_FUZZ_CHECK(condition)                                                                                      \
    do {                                                                                                              \
        if (!(condition)) {                                                                                           \
            std::fprintf(stderr, "reader promise broken: %s (%s:%d)\n", #condition, __FILE__, __LINE__);             \
            std::abort();                                                                                             \
        }                                                                                                             \
    } while (0)

namespace zorvan::fuzz {

inline QByteArray bytes_of(const std::uint8_t* data, std::size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

// The object the input holds as JSON, or an empty one.
inline QJsonObject json_object_of(const QByteArray& bytes)
{
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    return document.isObject() ? document.object() : QJsonObject();
}

// Readers that use Qt's event loop or network stack need an application object.
void ensure_core_application();

} // namespace zorvan::fuzz
