#include "zvr_writer/writer.h"

#include <QIODevice>
#include <QSet>

#include <array>
#include <limits>

namespace zorvan::zvr {
namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50u;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50u;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50u;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50u;
constexpr std::uint32_t kEndSignature = 0x06054b50u;
constexpr std::uint16_t kVersionPlain = 20;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kUtf8NamesFlag = 0x0800;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kTime = 0;
constexpr std::uint16_t kDate1980January1 = 0x0021;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint64_t kZip64Threshold = 0xFFFFFFFFu;
constexpr std::uint64_t kZip64EntryCount = 0xFFFF;
constexpr std::uint64_t kZip64EndRecordRestSize = 44;
constexpr qint64 kCrcFieldOffset = 14;
constexpr int kMaxNameBytes = 65535;

constexpr std::array<std::uint32_t, 256> make_crc_table()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        }
        table[i] = c;
    }
    return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();

[[noreturn]] void fail(const QString& message, int kind) { throw ZvrArchiveError(message, kind); }

void check_device(const QIODevice& output)
{
    if (!output.isOpen() || !(output.openMode() & QIODevice::WriteOnly)) {
        fail(QStringLiteral("The %1 device is not open for the required operation.").arg(QStringLiteral("output")),
             ZvrArchiveError::OutputFailed);
    }
}

void check_limits(const ZvrArchiveLimits& limits)
{
    if (limits.max_entries == 0 || limits.max_entry_name_bytes == 0 || limits.max_entry_size == 0 ||
        limits.max_total_size == 0) {
        fail(QStringLiteral("Archive limits must be positive."), ZvrArchiveError::InvalidRequest);
    }
}

std::uint64_t position(const QIODevice& output, const char* step)
{
    const qint64 at = output.pos();
    if (at < 0) {
        fail(QStringLiteral("Could not determine archive position while %1.").arg(QLatin1String(step)),
             ZvrArchiveError::OutputFailed);
    }
    return static_cast<std::uint64_t>(at);
}

void write_bytes(QIODevice& output, const char* data, qint64 size)
{
    qint64 taken = 0;
    while (taken < size) {
        const qint64 written = output.write(data + taken, size - taken);
        if (written <= 0) {
            fail(QStringLiteral("Could not write the .zvr archive: %1").arg(output.errorString()),
                 ZvrArchiveError::OutputFailed);
        }
        taken += written;
    }
}

template <typename Integer> void write_le(QIODevice& output, Integer value)
{
    std::array<char, sizeof(Integer)> bytes{};
    for (std::size_t i = 0; i < sizeof(Integer); ++i) {
        bytes[i] = static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFFu);
    }
    write_bytes(output, bytes.data(), static_cast<qint64>(bytes.size()));
}

void write_u16(QIODevice& output, std::uint64_t value) { write_le(output, static_cast<std::uint16_t>(value)); }
void write_u32(QIODevice& output, std::uint64_t value) { write_le(output, static_cast<std::uint32_t>(value)); }
void write_u64(QIODevice& output, std::uint64_t value) { write_le(output, value); }

struct EntryRecord {
    QByteArray name;
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t local_header_offset = 0;
    bool zip64_local = false;
    bool zip64_size = false;
    bool zip64_offset = false;
};

EntryRecord make_record(const QByteArray& name, std::uint64_t size, std::uint32_t crc32, std::uint64_t offset)
{
    EntryRecord record;
    record.name = name;
    record.size = size;
    record.crc32 = crc32;
    record.local_header_offset = offset;
    record.zip64_local = size >= kZip64Threshold;
    record.zip64_size = record.zip64_local;
    record.zip64_offset = offset >= kZip64Threshold;
    return record;
}

bool starts_with_drive_path(const QByteArray& name)
{
    if (name.size() < 3) {
        return false;
    }
    const char letter = name.at(0);
    const bool ascii_letter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
    return ascii_letter && name.at(1) == ':' && name.at(2) == '/';
}

void check_entry(const QByteArray& name, std::uint64_t size, std::uint64_t accepted_sum, const ZvrArchiveLimits& limits)
{
    if (name.isEmpty() || name.size() > kMaxNameBytes ||
        static_cast<std::uint64_t>(name.size()) > limits.max_entry_name_bytes || name.contains('\0') ||
        name.contains('\\') || name.startsWith('/') || starts_with_drive_path(name)) {
        fail(QStringLiteral("Archive entry name is invalid."), ZvrArchiveError::InvalidRequest);
    }
    // Qt decodes malformed, overlong and surrogate sequences to U+FFFD, so they never re-encode to themselves.
    if (QString::fromUtf8(name).toUtf8() != name) {
        fail(QStringLiteral("Archive entry name is not canonical UTF-8."), ZvrArchiveError::InvalidRequest);
    }
    for (const QByteArray& part : name.split('/')) {
        if (part.isEmpty() || part == "." || part == "..") {
            fail(QStringLiteral("Archive entry name contains a traversal component."),
                 ZvrArchiveError::InvalidRequest);
        }
    }
    if (size > limits.max_entry_size || accepted_sum > limits.max_total_size ||
        size > limits.max_total_size - accepted_sum) {
        fail(QStringLiteral("Archive entry exceeds configured size limits."), ZvrArchiveError::InvalidRequest);
    }
}

void write_local_header(QIODevice& output, const EntryRecord& record)
{
    write_u32(output, kLocalHeaderSignature);
    write_u16(output, record.zip64_local ? kVersionZip64 : kVersionPlain);
    write_u16(output, kUtf8NamesFlag);
    write_u16(output, kStored);
    write_u16(output, kTime);
    write_u16(output, kDate1980January1);
    write_u32(output, record.crc32);
    const std::uint64_t small_size = record.zip64_local ? kZip64Threshold : record.size;
    write_u32(output, small_size);
    write_u32(output, small_size);
    write_u16(output, static_cast<std::uint64_t>(record.name.size()));
    write_u16(output, record.zip64_local ? 20 : 0);
    write_bytes(output, record.name.constData(), record.name.size());
    if (record.zip64_local) {
        write_u16(output, kZip64ExtraId);
        write_u16(output, 16);
        write_u64(output, record.size);
        write_u64(output, record.size);
    }
}

void write_central_header(QIODevice& output, const EntryRecord& record)
{
    const bool zip64 = record.zip64_size || record.zip64_offset;
    const int extra_values = (record.zip64_size ? 2 : 0) + (record.zip64_offset ? 1 : 0);
    const std::uint16_t version = zip64 ? kVersionZip64 : kVersionPlain;
    write_u32(output, kCentralHeaderSignature);
    write_u16(output, version);
    write_u16(output, version);
    write_u16(output, kUtf8NamesFlag);
    write_u16(output, kStored);
    write_u16(output, kTime);
    write_u16(output, kDate1980January1);
    write_u32(output, record.crc32);
    const std::uint64_t small_size = record.zip64_size ? kZip64Threshold : record.size;
    write_u32(output, small_size);
    write_u32(output, small_size);
    write_u16(output, static_cast<std::uint64_t>(record.name.size()));
    write_u16(output, extra_values == 0 ? 0 : 4 + 8 * extra_values);
    write_u16(output, 0); // comment length
    write_u16(output, 0); // disk number start
    write_u16(output, 0); // internal attributes
    write_u32(output, 0); // external attributes
    write_u32(output, record.zip64_offset ? kZip64Threshold : record.local_header_offset);
    write_bytes(output, record.name.constData(), record.name.size());
    if (extra_values > 0) {
        write_u16(output, kZip64ExtraId);
        write_u16(output, 8 * extra_values);
        if (record.zip64_size) {
            write_u64(output, record.size);
            write_u64(output, record.size);
        }
        if (record.zip64_offset) {
            write_u64(output, record.local_header_offset);
        }
    }
}

void write_directory_and_end(QIODevice& output, const QList<EntryRecord>& records)
{
    const std::uint64_t directory_offset = position(output, "writing the central directory");
    for (const EntryRecord& record : records) {
        write_central_header(output, record);
    }
    const std::uint64_t directory_size = position(output, "finishing the central directory") - directory_offset;
    const auto count = static_cast<std::uint64_t>(records.size());
    const bool zip64 =
        count >= kZip64EntryCount || directory_offset >= kZip64Threshold || directory_size >= kZip64Threshold;
    if (zip64) {
        const std::uint64_t record_offset = position(output, "writing ZIP64 metadata");
        write_u32(output, kZip64EndSignature);
        write_u64(output, kZip64EndRecordRestSize);
        write_u16(output, kVersionZip64);
        write_u16(output, kVersionZip64);
        write_u32(output, 0);
        write_u32(output, 0);
        write_u64(output, count);
        write_u64(output, count);
        write_u64(output, directory_size);
        write_u64(output, directory_offset);
        write_u32(output, kZip64LocatorSignature);
        write_u32(output, 0);
        write_u64(output, record_offset);
        write_u32(output, 1);
    }
    const std::uint64_t small_count = count >= kZip64EntryCount ? kZip64EntryCount : count;
    write_u32(output, kEndSignature);
    write_u16(output, 0);
    write_u16(output, 0);
    write_u16(output, small_count);
    write_u16(output, small_count);
    write_u32(output, directory_size >= kZip64Threshold ? kZip64Threshold : directory_size);
    write_u32(output, directory_offset >= kZip64Threshold ? kZip64Threshold : directory_offset);
    write_u16(output, 0);
}

QString too_many_entries() { return QStringLiteral("Archive contains too many entries."); }
QString duplicate_names() { return QStringLiteral("Archive contains duplicate entry names."); }
QString no_entries() { return QStringLiteral("Archive must contain at least one entry."); }

} // namespace

ZvrArchiveError::ZvrArchiveError(const QString& message, int kind)
    : std::runtime_error(message.toUtf8().toStdString()), kind_(kind)
{
}

ZvrArchiveError::~ZvrArchiveError() = default;

std::uint32_t zvr_crc32_update(std::uint32_t state, const char* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        state = kCrcTable[(state ^ static_cast<unsigned char>(data[i])) & 0xFFu] ^ (state >> 8);
    }
    return state;
}

std::uint32_t zvr_crc32(const QByteArray& data)
{
    return ~zvr_crc32_update(kZvrCrc32Initial, data.constData(), static_cast<std::size_t>(data.size()));
}

void ZvrArchiveWriter::write(QIODevice& output, const QList<ZvrArchiveWriteEntry>& entries,
                             const ZvrArchiveLimits& limits)
{
    check_device(output);
    check_limits(limits);
    if (entries.isEmpty()) {
        fail(no_entries(), ZvrArchiveError::InvalidRequest);
    }
    if (static_cast<std::uint64_t>(entries.size()) > limits.max_entries) {
        fail(too_many_entries(), ZvrArchiveError::InvalidRequest);
    }
    QList<EntryRecord> records;
    QSet<QByteArray> names;
    std::uint64_t total = 0;
    for (const ZvrArchiveWriteEntry& entry : entries) {
        check_entry(entry.name, entry.size, total, limits);
        if (!entry.producer) {
            fail(QStringLiteral("Archive entry producer is required."), ZvrArchiveError::InvalidRequest);
        }
        if (names.contains(entry.name)) {
            fail(duplicate_names(), ZvrArchiveError::InvalidRequest);
        }
        names.insert(entry.name);
        if (entry.size > std::numeric_limits<std::uint64_t>::max() - total) {
            fail(QStringLiteral("Archive aggregate size overflows."), ZvrArchiveError::InvalidRequest);
        }
        total += entry.size;

        const EntryRecord record =
            make_record(entry.name, entry.size, entry.crc32, position(output, "writing a local entry"));
        write_local_header(output, record);

        std::uint64_t written = 0;
        std::uint32_t crc = kZvrCrc32Initial;
        const ZvrArchiveSink sink = [&](const QByteArray& chunk, QString*) {
            const auto length = static_cast<std::uint64_t>(chunk.size());
            if (length > entry.size || written > entry.size - length) {
                return false;
            }
            write_bytes(output, chunk.constData(), chunk.size());
            crc = zvr_crc32_update(crc, chunk.constData(), static_cast<std::size_t>(chunk.size()));
            written += length;
            return true;
        };
        QString producer_error;
        if (!entry.producer(sink, &producer_error)) {
            fail(producer_error.isEmpty() ? QStringLiteral("Archive entry producer failed.") : producer_error,
                 ZvrArchiveError::OutputFailed);
        }
        if (written != entry.size || ~crc != entry.crc32) {
            fail(QStringLiteral("Archive entry producer did not match its declared size or CRC-32."),
                 ZvrArchiveError::InvalidRequest);
        }
        records.append(record);
    }
    write_directory_and_end(output, records);
}

struct ZvrIncrementalArchiveWriter::Impl {
    QIODevice* output = nullptr;
    ZvrArchiveLimits limits;
    State state = State::Ready;
    QSet<QByteArray> names;
    QList<EntryRecord> finished;
    EntryRecord current;
    std::uint64_t finished_sum = 0;
    std::uint64_t current_written = 0;
    std::uint64_t expected_position = 0;
    std::uint32_t crc_register = kZvrCrc32Initial;

    // Every operation starts Failed, so one that throws leaves the writer unusable.
    void begin_operation(State required)
    {
        const State was = state;
        state = State::Failed;
        if (was != required) {
            fail(QStringLiteral("Invalid incremental archive writer operation."), ZvrArchiveError::InvalidRequest);
        }
        check_device(*output);
        const std::uint64_t at = position(*output, "continuing an archive");
        if (at != expected_position || output->size() != static_cast<qint64>(expected_position)) {
            fail(QStringLiteral("Archive output changed between writer operations."), ZvrArchiveError::OutputFailed);
        }
    }

    void complete_operation(State end)
    {
        expected_position = position(*output, "completing a writer operation");
        state = end;
    }
};

ZvrIncrementalArchiveWriter::ZvrIncrementalArchiveWriter(QIODevice& output, const ZvrArchiveLimits& limits)
    : impl_(std::make_unique<Impl>())
{
    check_device(output);
    check_limits(limits);
    if (output.isSequential() || (output.openMode() & QIODevice::Append) || output.size() != 0 || output.pos() != 0 ||
        !output.seek(0)) {
        fail(QStringLiteral("Incremental archive output must be an empty seekable device without append mode."),
             ZvrArchiveError::OutputFailed);
    }
    impl_->output = &output;
    impl_->limits = limits;
}

ZvrIncrementalArchiveWriter::~ZvrIncrementalArchiveWriter() = default;

ZvrIncrementalArchiveWriter::State ZvrIncrementalArchiveWriter::state() const { return impl_->state; }

void ZvrIncrementalArchiveWriter::begin_entry(const QByteArray& name, std::uint64_t declared_size)
{
    Impl& d = *impl_;
    d.begin_operation(State::Ready);
    if (static_cast<std::uint64_t>(d.finished.size()) >= d.limits.max_entries) {
        fail(too_many_entries(), ZvrArchiveError::InvalidRequest);
    }
    check_entry(name, declared_size, d.finished_sum, d.limits);
    if (d.names.contains(name)) {
        fail(duplicate_names(), ZvrArchiveError::InvalidRequest);
    }
    d.names.insert(name);
    d.current = make_record(name, declared_size, 0, d.expected_position);
    d.current_written = 0;
    d.crc_register = kZvrCrc32Initial;
    write_local_header(*d.output, d.current);
    d.complete_operation(State::InEntry);
}

void ZvrIncrementalArchiveWriter::write_entry_data(const QByteArray& piece)
{
    Impl& d = *impl_;
    d.begin_operation(State::InEntry);
    const auto length = static_cast<std::uint64_t>(piece.size());
    if (length > d.current.size - d.current_written) {
        fail(QStringLiteral("Archive entry exceeds its declared size."), ZvrArchiveError::InvalidRequest);
    }
    write_bytes(*d.output, piece.constData(), piece.size());
    d.crc_register = zvr_crc32_update(d.crc_register, piece.constData(), static_cast<std::size_t>(piece.size()));
    d.current_written += length;
    d.complete_operation(State::InEntry);
}

void ZvrIncrementalArchiveWriter::finish_entry()
{
    Impl& d = *impl_;
    d.begin_operation(State::InEntry);
    if (d.current_written < d.current.size) {
        fail(QStringLiteral("Archive entry is shorter than its declared size."), ZvrArchiveError::InvalidRequest);
    }
    d.current.crc32 = ~d.crc_register;
    if (!d.output->seek(static_cast<qint64>(d.current.local_header_offset) + kCrcFieldOffset)) {
        fail(QStringLiteral("Could not seek to finalize the archive entry."), ZvrArchiveError::OutputFailed);
    }
    write_u32(*d.output, d.current.crc32);
    if (!d.output->seek(static_cast<qint64>(d.expected_position))) {
        fail(QStringLiteral("Could not restore the archive output position."), ZvrArchiveError::OutputFailed);
    }
    d.finished_sum += d.current.size;
    d.finished.append(d.current);
    d.complete_operation(State::Ready);
}

void ZvrIncrementalArchiveWriter::finish()
{
    Impl& d = *impl_;
    d.begin_operation(State::Ready);
    if (d.finished.isEmpty()) {
        fail(no_entries(), ZvrArchiveError::InvalidRequest);
    }
    write_directory_and_end(*d.output, d.finished);
    d.complete_operation(State::Finished);
}

} // namespace zorvan::zvr
