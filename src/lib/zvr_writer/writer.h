#pragma once

// The ".zvr" verification archive: a ZIP archive (ZIP64 where needed) of stored entries, streamed onto a
// seekable output device. The writer knows nothing about Vaults; callers choose the names and supply the bytes.

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

class QIODevice;

namespace zorvan::zvr {

struct ZvrArchiveLimits {
    std::uint64_t max_entries = 0;
    std::uint64_t max_entry_name_bytes = 0;
    std::uint64_t max_entry_size = 0;
    std::uint64_t max_total_size = 0;
};

// The sink leaves the error text untouched; it refuses (false) a chunk that would pass the declared size.
using ZvrArchiveSink = std::function<bool(const QByteArray& chunk, QString* error)>;
using ZvrArchiveProducer = std::function<bool(const ZvrArchiveSink& sink, QString* error)>;

struct ZvrArchiveWriteEntry {
    QByteArray name;
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
    ZvrArchiveProducer producer;
};

class ZvrArchiveError : public std::runtime_error {
public:
    enum Kind : int {
        InvalidRequest = 0, // limits, names, sizes, call order, an entry that differs from its declaration
        OutputFailed = 1,   // the device, a position, a write or seek, or a producer failed
    };

    ZvrArchiveError(const QString& message, int kind);
    ~ZvrArchiveError() override;

    int kind() const { return kind_; }
    QString message() const { return QString::fromUtf8(what()); }

private:
    int kind_;
};

// The ZIP CRC-32 (reflected 0xEDB88320, preset and final complement), continued from `state`: start with
// kZvrCrc32Initial and complement the final register.
inline constexpr std::uint32_t kZvrCrc32Initial = 0xFFFFFFFFu;
std::uint32_t zvr_crc32_update(std::uint32_t state, const char* data, std::size_t size);
std::uint32_t zvr_crc32(const QByteArray& data);

class ZvrArchiveWriter {
public:
    // Writes at the device's current position; never seeks or closes it.
    static void write(QIODevice& output, const QList<ZvrArchiveWriteEntry>& entries, const ZvrArchiveLimits& limits);
};

// One writer and its device are driven by one thread at a time.
class ZvrIncrementalArchiveWriter {
public:
    enum class State { Ready, InEntry, Finished, Failed };

    // `output` must be empty, seekable, not in append mode, and outlive the writer.
    ZvrIncrementalArchiveWriter(QIODevice& output, const ZvrArchiveLimits& limits);
    ~ZvrIncrementalArchiveWriter();

    ZvrIncrementalArchiveWriter(const ZvrIncrementalArchiveWriter&) = delete;
    ZvrIncrementalArchiveWriter& operator=(const ZvrIncrementalArchiveWriter&) = delete;

    void begin_entry(const QByteArray& name, std::uint64_t declared_size);
    void write_entry_data(const QByteArray& piece);
    void finish_entry();
    void finish();

    State state() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace zorvan::zvr
