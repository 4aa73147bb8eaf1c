// The .zvr archive writer: exact bytes, independent readers, ZIP64 boundaries, names and the writer's states.

#include "zvr_writer/writer.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <cstring>
#include <future>
#include <map>
#include <unistd.h>

namespace zorvan::zvr {
namespace {

constexpr ZvrArchiveLimits kRoomyLimits{100000, 4096, 1ull << 40, 1ull << 41};
constexpr std::uint64_t k4GiBMinusOne = 0xFFFFFFFFull;

std::uint64_t le(const QByteArray& bytes, qsizetype at, int width)
{
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    }
    return value;
}

// A seekable device that keeps small writes (headers) and only counts large ones (entry data), so archives
// past 4 GiB can be checked without holding their bytes.
class SparseDevice : public QIODevice {
public:
    static constexpr qint64 kBulkWriteBytes = 1 << 16;

    SparseDevice() { open(QIODevice::ReadWrite | QIODevice::Unbuffered); }

    qint64 size() const override { return end_; }
    bool isSequential() const override { return false; }

    // The bytes of [offset, offset + length); skipped data reads as zero.
    QByteArray bytes_at(qint64 offset, qint64 length) const
    {
        QByteArray out(length, '\0');
        for (const auto& [start, bytes] : kept_) {
            const qint64 from = std::max(start, offset);
            const qint64 to = std::min(start + bytes.size(), offset + length);
            if (from < to) {
                std::memcpy(out.data() + (from - offset), bytes.constData() + (from - start), to - from);
            }
        }
        return out;
    }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 length) override
    {
        const qint64 at = pos();
        if (length < kBulkWriteBytes) {
            keep(at, QByteArray(data, length));
        }
        end_ = std::max(end_, at + length);
        return length;
    }

private:
    void keep(qint64 at, const QByteArray& bytes)
    {
        // Headers are written field by field: grow the segment they continue, or patch one they fall inside.
        auto next = kept_.upper_bound(at);
        if (next != kept_.begin()) {
            auto& [start, segment] = *std::prev(next);
            if (at <= start + segment.size() && (next == kept_.end() || at + bytes.size() <= next->first)) {
                if (at + bytes.size() > start + segment.size()) {
                    segment.resize(at + bytes.size() - start);
                }
                std::memcpy(segment.data() + (at - start), bytes.constData(), bytes.size());
                return;
            }
        }
        kept_[at] = bytes;
    }

    std::map<qint64, QByteArray> kept_;
    qint64 end_ = 0;
};

// Repeats a 1000003-byte pattern; its CRC-32 over long lengths comes from Python's zlib
// (tests/zvr_writer/long_entry_crc32.py), since any constant fill of 0xFFFFFFFF bytes has CRC-32 0.
QByteArray pattern_chunk()
{
    static const QByteArray chunk = [] {
        QByteArray bytes(1000003, '\0');
        for (qsizetype i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
        }
        return bytes;
    }();
    return chunk;
}
constexpr std::uint32_t kPatternCrc4GiBMinusOne = 0x6709a454u;
constexpr std::uint32_t kPatternCrc4GiBMinusTwo = 0xdb84e836u;

void feed_pattern(std::uint64_t size, const std::function<void(const QByteArray&)>& take)
{
    const QByteArray chunk = pattern_chunk();
    for (std::uint64_t left = size; left > 0;) {
        const auto length = static_cast<qsizetype>(std::min<std::uint64_t>(left, chunk.size()));
        take(length == chunk.size() ? chunk : chunk.left(length));
        left -= length;
    }
}

ZvrArchiveWriteEntry entry_of(const QByteArray& name, const QByteArray& data)
{
    return {name, static_cast<std::uint64_t>(data.size()), zvr_crc32(data),
            [data](const ZvrArchiveSink& sink, QString* error) { return sink(data, error); }};
}

struct Thrown {
    QString message;
    int kind = -1;
};

template <typename Call> Thrown thrown_by(Call call)
{
    try {
        call();
    } catch (const ZvrArchiveError& error) {
        return {error.message(), error.kind()};
    }
    return {};
}

struct CentralRecord {
    std::uint64_t version = 0;
    std::uint64_t crc = 0;
    std::uint64_t small_size = 0;
    std::uint64_t extra_length = 0;
    std::uint64_t small_offset = 0;
    QByteArray extra;
};

CentralRecord central_at(const QByteArray& bytes, qsizetype at)
{
    EXPECT_EQ(le(bytes, at, 4), 0x02014b50u);
    const auto name_length = static_cast<qsizetype>(le(bytes, at + 28, 2));
    const auto extra_length = static_cast<qsizetype>(le(bytes, at + 30, 2));
    return {le(bytes, at + 6, 2), le(bytes, at + 16, 4), le(bytes, at + 24, 4), le(bytes, at + 30, 2),
            le(bytes, at + 42, 4), bytes.mid(at + 46 + name_length, extra_length)};
}

TEST(ZvrCrc32, MatchesTheCheckValueOfZip)
{
    EXPECT_EQ(zvr_crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(zvr_crc32(QByteArray()), 0u);
}

TEST(ZvrArchiveWriterTest, OneEmptyEntryIsExactlyOneHundredBytesInBothForms)
{
    const QByteArray expected = QByteArray::fromHex(
        // local header: signature, version 20, UTF-8 flag, stored, time 0, date 1980-01-01, CRC, sizes, name "a"
        "504b0304" "1400" "0008" "0000" "0000" "2100" "00000000" "00000000" "00000000" "0100" "0000" "61"
        // central header: made by and needed 20, ..., offset 0, name "a"
        "504b0102" "1400" "1400" "0008" "0000" "0000" "2100" "00000000" "00000000" "00000000" "0100" "0000"
        "0000" "0000" "0000" "00000000" "00000000" "61"
        // end record: one entry, directory of 47 bytes at offset 31
        "504b0506" "0000" "0000" "0100" "0100" "2f000000" "1f000000" "0000");
    ASSERT_EQ(expected.size(), 100);

    QBuffer batch;
    batch.open(QIODevice::WriteOnly);
    ZvrArchiveWriter::write(batch, {entry_of("a", {})}, kRoomyLimits);
    EXPECT_EQ(batch.data().toHex(), expected.toHex());

    QBuffer incremental;
    incremental.open(QIODevice::ReadWrite);
    ZvrIncrementalArchiveWriter writer(incremental, kRoomyLimits);
    writer.begin_entry("a", 0);
    writer.finish_entry();
    writer.finish();
    EXPECT_EQ(writer.state(), ZvrIncrementalArchiveWriter::State::Finished);
    EXPECT_EQ(incremental.data().toHex(), expected.toHex());
}

// Reads the archive with Python's zipfile and `unzip -t`, neither of which shares code with the writer.
QJsonObject read_with_python(const QString& path)
{
    const char* script = R"(
import hashlib, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    out = {"testzip": z.testzip(), "entries": {}}
    for info in z.infolist():
        data = z.read(info)
        out["entries"][info.filename] = {"size": info.file_size, "utf8": bool(info.flag_bits & 0x800),
                                         "stored": info.compress_type == 0,
                                         "sha256": hashlib.sha256(data).hexdigest()}
print(json.dumps(out))
)";
    QProcess python;
    python.start("python3", {"-c", script, path});
    EXPECT_TRUE(python.waitForFinished(60000));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    return QJsonDocument::fromJson(python.readAllStandardOutput()).object();
}

int unzip_test(const QString& path)
{
    QProcess unzip;
    unzip.start("unzip", {"-tqq", path});
    EXPECT_TRUE(unzip.waitForFinished(60000));
    return unzip.exitStatus() == QProcess::NormalExit ? unzip.exitCode() : -1;
}

TEST(ZvrArchiveWriterTest, PythonZipfileAndUnzipAcceptArchivesOfBothForms)
{
    QByteArray large(300000, '\0');
    for (qsizetype i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>((i * 7919) >> 3);
    }
    const QList<QPair<QByteArray, QByteArray>> files = {
        {"manifest.json", R"({"version":1})"},
        {"chunks/0.bin", large},
        {"chunks/empty.bin", {}},
        {"C:", "drive-like but plain"},
        {QString::fromUtf8("Übersicht/名前.txt").toUtf8(), "unicode"},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());

    const QString batch_path = dir.filePath("batch.zvr");
    {
        QFile out(batch_path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        QList<ZvrArchiveWriteEntry> entries;
        for (const auto& [name, data] : files) {
            entries.append(entry_of(name, data));
        }
        ZvrArchiveWriter::write(out, entries, kRoomyLimits);
    }
    const QString incremental_path = dir.filePath("incremental.zvr");
    {
        QFile out(incremental_path);
        ASSERT_TRUE(out.open(QIODevice::ReadWrite));
        ZvrIncrementalArchiveWriter writer(out, kRoomyLimits);
        for (const auto& [name, data] : files) {
            writer.begin_entry(name, static_cast<std::uint64_t>(data.size()));
            for (qsizetype at = 0; at < data.size(); at += 65537) {
                writer.write_entry_data(data.mid(at, 65537));
            }
            writer.write_entry_data({});
            writer.finish_entry();
        }
        writer.finish();
    }

    for (const QString& path : {batch_path, incremental_path}) {
        SCOPED_TRACE(path.toStdString());
        const QJsonObject read = read_with_python(path);
        EXPECT_TRUE(read.value("testzip").isNull());
        const QJsonObject entries = read.value("entries").toObject();
        EXPECT_EQ(entries.size(), files.size());
        for (const auto& [name, data] : files) {
            const QJsonObject entry = entries.value(QString::fromUtf8(name)).toObject();
            EXPECT_EQ(entry.value("size").toInteger(), data.size()) << name.toStdString();
            EXPECT_TRUE(entry.value("utf8").toBool());
            EXPECT_TRUE(entry.value("stored").toBool());
            EXPECT_EQ(entry.value("sha256").toString(),
                      QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
        }
        EXPECT_EQ(unzip_test(path), 0);
    }
}

TEST(ZvrArchiveWriterTest, EntriesOfFourGibibytesSwitchToZip64ExactlyAtTheBoundary)
{
    // Three archives on their own threads (one writer per thread): the data passes through the CRC.
    auto below = std::async(std::launch::async, [] {
        auto device = std::make_unique<SparseDevice>();
        ZvrIncrementalArchiveWriter writer(*device, kRoomyLimits);
        writer.begin_entry("below", k4GiBMinusOne - 1);
        feed_pattern(k4GiBMinusOne - 1, [&](const QByteArray& piece) { writer.write_entry_data(piece); });
        writer.finish_entry();
        writer.finish();
        return device;
    });
    auto at = std::async(std::launch::async, [] {
        auto device = std::make_unique<SparseDevice>();
        ZvrIncrementalArchiveWriter writer(*device, kRoomyLimits);
        writer.begin_entry("at", k4GiBMinusOne);
        feed_pattern(k4GiBMinusOne, [&](const QByteArray& piece) { writer.write_entry_data(piece); });
        writer.finish_entry();
        // This one starts past 4 GiB: only its offset goes to the extra field.
        writer.begin_entry("after", 3);
        writer.write_entry_data("abc");
        writer.finish_entry();
        writer.finish();
        return device;
    });
    // The batch form writes where the device stands: starting past 4 GiB puts the offset in the extra field too.
    auto far = std::async(std::launch::async, [] {
        auto device = std::make_unique<SparseDevice>();
        device->seek(0x100000000ll);
        ZvrArchiveWriteEntry big{"far", k4GiBMinusOne, kPatternCrc4GiBMinusOne,
                                 [](const ZvrArchiveSink& sink, QString* error) {
                                     bool ok = true;
                                     feed_pattern(k4GiBMinusOne,
                                                  [&](const QByteArray& piece) { ok = ok && sink(piece, error); });
                                     return ok;
                                 }};
        ZvrArchiveWriter::write(*device, {big}, kRoomyLimits);
        return device;
    });

    {
        SCOPED_TRACE("0xFFFFFFFE bytes");
        const auto device = below.get();
        const QByteArray local = device->bytes_at(0, 35);
        EXPECT_EQ(le(local, 4, 2), 20u);
        EXPECT_EQ(le(local, 14, 4), kPatternCrc4GiBMinusTwo);
        EXPECT_EQ(le(local, 18, 4), k4GiBMinusOne - 1);
        EXPECT_EQ(le(local, 28, 2), 0u);
        const qint64 directory = 35 + static_cast<qint64>(k4GiBMinusOne - 1);
        const CentralRecord central = central_at(device->bytes_at(directory, 51), 0);
        EXPECT_EQ(central.version, 20u);
        EXPECT_EQ(central.small_size, k4GiBMinusOne - 1);
        EXPECT_EQ(central.extra_length, 0u);
        // The directory starts past 4 GiB: the end record says so and the ZIP64 records follow.
        const QByteArray tail = device->bytes_at(directory + 51, 56 + 20 + 22);
        EXPECT_EQ(le(tail, 0, 4), 0x06064b50u);
        EXPECT_EQ(le(tail, 48, 8), static_cast<std::uint64_t>(directory));
        EXPECT_EQ(le(tail, 56, 4), 0x07064b50u);
        EXPECT_EQ(le(tail, 64, 8), static_cast<std::uint64_t>(directory + 51));
        EXPECT_EQ(le(tail, 76 + 16, 4), 0xFFFFFFFFu);
        EXPECT_EQ(device->size(), directory + 51 + 98);
    }
    {
        SCOPED_TRACE("0xFFFFFFFF bytes");
        const auto device = at.get();
        const QByteArray local = device->bytes_at(0, 52);
        EXPECT_EQ(le(local, 4, 2), 45u);
        EXPECT_EQ(le(local, 14, 4), kPatternCrc4GiBMinusOne);
        EXPECT_EQ(le(local, 18, 4), 0xFFFFFFFFu);
        EXPECT_EQ(le(local, 22, 4), 0xFFFFFFFFu);
        EXPECT_EQ(le(local, 28, 2), 20u);
        EXPECT_EQ(local.mid(32, 20).toHex(), "01001000" "ffffffff00000000" "ffffffff00000000");
        const qint64 after_offset = 52 + static_cast<qint64>(k4GiBMinusOne);
        const qint64 directory = after_offset + 35 + 3;
        const QByteArray headers = device->bytes_at(directory, 2 * 46 + 2 + 5 + 20 + 12);
        const CentralRecord first = central_at(headers, 0);
        EXPECT_EQ(first.version, 45u);
        EXPECT_EQ(first.small_size, 0xFFFFFFFFu);
        EXPECT_EQ(first.extra_length, 20u);
        EXPECT_EQ(first.small_offset, 0u);
        const CentralRecord second = central_at(headers, 46 + 2 + 20);
        EXPECT_EQ(second.version, 45u);
        EXPECT_EQ(second.crc, zvr_crc32("abc"));
        EXPECT_EQ(second.small_size, 3u);
        EXPECT_EQ(second.small_offset, 0xFFFFFFFFu);
        EXPECT_EQ(le(second.extra, 4, 8), static_cast<std::uint64_t>(after_offset));
        EXPECT_EQ(le(second.extra, 0, 4), 0x00080001u);
    }
    {
        SCOPED_TRACE("0xFFFFFFFF bytes past 4 GiB");
        const auto device = far.get();
        const qint64 start = 0x100000000ll;
        const qint64 directory = start + 53 + static_cast<qint64>(k4GiBMinusOne);
        const CentralRecord central = central_at(device->bytes_at(directory, 46 + 3 + 28), 0);
        EXPECT_EQ(central.version, 45u);
        EXPECT_EQ(central.extra_length, 28u);
        EXPECT_EQ(central.small_offset, 0xFFFFFFFFu);
        EXPECT_EQ(le(central.extra, 0, 4), 0x00180001u);
        EXPECT_EQ(le(central.extra, 4, 8), k4GiBMinusOne);
        EXPECT_EQ(le(central.extra, 12, 8), k4GiBMinusOne);
        EXPECT_EQ(le(central.extra, 20, 8), static_cast<std::uint64_t>(start));
    }
}

TEST(ZvrArchiveWriterTest, SixtyFiveThousandFiveHundredThirtyFiveEntriesAddTheZip64EndRecords)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const int count : {65534, 65535}) {
        SCOPED_TRACE(count);
        const QString path = dir.filePath(QString("entries-%1.zvr").arg(count));
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::ReadWrite));
        ZvrIncrementalArchiveWriter writer(out, kRoomyLimits);
        for (int i = 0; i < count; ++i) {
            writer.begin_entry(QByteArray("e/") + QByteArray::number(i), 1);
            writer.write_entry_data("x");
            writer.finish_entry();
        }
        writer.finish();
        out.close();

        const QByteArray bytes = *test_support::read_file(path);
        const QByteArray end = bytes.right(22);
        EXPECT_EQ(le(end, 0, 4), 0x06054b50u);
        const bool zip64 = count == 65535;
        EXPECT_EQ(le(end, 8, 2), zip64 ? 0xFFFFu : 65534u);
        EXPECT_EQ(le(end, 10, 2), zip64 ? 0xFFFFu : 65534u);
        const QByteArray before_end = bytes.right(22 + 20 + 56);
        EXPECT_EQ(le(before_end, 0, 4) == 0x06064b50u, zip64);
        if (zip64) {
            EXPECT_EQ(le(before_end, 24, 8), 65535u);
            EXPECT_EQ(le(before_end, 32, 8), 65535u);
            EXPECT_EQ(le(before_end, 56, 4), 0x07064b50u);
            EXPECT_EQ(le(before_end, 64, 8), static_cast<std::uint64_t>(bytes.size() - 98));
            const QJsonObject read = read_with_python(path);
            EXPECT_TRUE(read.value("testzip").isNull());
            EXPECT_EQ(read.value("entries").toObject().size(), 65535);
        }
    }
}

TEST(ZvrArchiveWriterTest, NamesSizesAndDuplicatesAreCheckedBeforeAnythingIsWritten)
{
    const QString invalid = "Archive entry name is invalid.";
    const QString not_canonical = "Archive entry name is not canonical UTF-8.";
    const QString traversal = "Archive entry name contains a traversal component.";
    const QString too_large = "Archive entry exceeds configured size limits.";
    struct Case {
        const char* label;
        QByteArray name;
        std::uint64_t size;
        QString message;
    };
    const ZvrArchiveLimits limits{10, 16, 100, 150};
    const std::vector<Case> cases = {
        {"nested", "a/b.bin", 0, ""},
        {"chunk", "chunks/0.bin", 0, ""},
        {"a drive letter alone", "C:", 0, ""},
        {"leading slash", "/a", 0, invalid},
        {"trailing slash", "a/", 0, traversal},
        {"doubled slash", "a//b", 0, traversal},
        {"dot", "./a", 0, traversal},
        {"dot dot", "a/../b", 0, traversal},
        {"drive path", "C:/x", 0, invalid},
        {"backslash", "a\\b", 0, invalid},
        {"empty", "", 0, invalid},
        {"NUL", QByteArray("a\0b", 3), 0, invalid},
        {"longer than the limit", QByteArray(17, 'n'), 0, invalid},
        {"as long as the limit", QByteArray(16, 'n'), 0, ""},
        {"truncated sequence", "a\xC3", 0, not_canonical},
        {"overlong slash", "a\xC0\xAF", 0, not_canonical},
        {"encoded surrogate", "\xED\xA0\x80", 0, not_canonical},
        {"replacement character itself", "\xEF\xBF\xBD", 0, ""},
        {"entry over its limit", "big", 101, too_large},
        {"entry at its limit", "big", 100, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QBuffer output;
        output.open(QIODevice::ReadWrite);
        ZvrIncrementalArchiveWriter writer(output, limits);
        const Thrown error = thrown_by([&] { writer.begin_entry(c.name, c.size); });
        EXPECT_EQ(error.message, c.message);
        if (!c.message.isEmpty()) {
            EXPECT_EQ(error.kind, ZvrArchiveError::InvalidRequest);
            EXPECT_EQ(output.size(), 0);
        }
        QBuffer batch;
        batch.open(QIODevice::WriteOnly);
        const Thrown batch_error =
            thrown_by([&] { ZvrArchiveWriter::write(batch, {entry_of(c.name, QByteArray(c.size, 'x'))}, limits); });
        EXPECT_EQ(batch_error.message, c.message);
    }

    // Names compare as bytes; the total counts what was accepted before.
    QBuffer output;
    output.open(QIODevice::ReadWrite);
    ZvrIncrementalArchiveWriter writer(output, limits);
    for (const QByteArray name : {"A", "a"}) {
        writer.begin_entry(name, 60);
        writer.write_entry_data(QByteArray(60, 'x'));
        writer.finish_entry();
    }
    EXPECT_EQ(thrown_by([&] { writer.begin_entry("b", 31); }).message, too_large);

    QBuffer batch;
    batch.open(QIODevice::WriteOnly);
    EXPECT_EQ(thrown_by([&] {
                  ZvrArchiveWriter::write(batch, {entry_of("A", "1"), entry_of("a", "2"), entry_of("A", "3")}, limits);
              }).message,
              "Archive contains duplicate entry names.");
    EXPECT_EQ(thrown_by([&] { ZvrArchiveWriter::write(batch, {}, limits); }).message,
              "Archive must contain at least one entry.");
    QList<ZvrArchiveWriteEntry> eleven;
    for (int i = 0; i < 11; ++i) {
        eleven.append(entry_of(QByteArray::number(i), {}));
    }
    EXPECT_EQ(thrown_by([&] { ZvrArchiveWriter::write(batch, eleven, limits); }).message,
              "Archive contains too many entries.");
    ZvrArchiveWriteEntry without_producer = entry_of("p", {});
    without_producer.producer = nullptr;
    EXPECT_EQ(thrown_by([&] { ZvrArchiveWriter::write(batch, {without_producer}, limits); }).message,
              "Archive entry producer is required.");
}

TEST(ZvrIncrementalArchiveWriterTest, CallsOutOfOrderAndEveryCallAfterAnErrorAreRefused)
{
    const QString invalid = "Invalid incremental archive writer operation.";
    const std::vector<std::pair<const char*, std::function<void(ZvrIncrementalArchiveWriter&)>>> misuses = {
        {"data before an entry", [](auto& w) { w.write_entry_data("x"); }},
        {"finish_entry before an entry", [](auto& w) { w.finish_entry(); }},
        {"two begins", [](auto& w) { w.begin_entry("a", 1); w.begin_entry("b", 1); }},
        {"finish inside an entry", [](auto& w) { w.begin_entry("a", 0); w.finish(); }},
        {"after finish", [](auto& w) { w.begin_entry("a", 0); w.finish_entry(); w.finish(); w.begin_entry("b", 0); }},
    };
    for (const auto& [label, misuse] : misuses) {
        SCOPED_TRACE(label);
        QBuffer output;
        output.open(QIODevice::ReadWrite);
        ZvrIncrementalArchiveWriter writer(output, kRoomyLimits);
        const Thrown error = thrown_by([&] { misuse(writer); });
        EXPECT_EQ(error.message, invalid);
        EXPECT_EQ(error.kind, ZvrArchiveError::InvalidRequest);
        EXPECT_EQ(writer.state(), ZvrIncrementalArchiveWriter::State::Failed);
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] { writer.begin_entry("z", 0); }, [&] { writer.write_entry_data({}); },
                 [&] { writer.finish_entry(); }, [&] { writer.finish(); }}) {
            EXPECT_EQ(thrown_by(call).message, invalid);
        }
    }

    // A failed operation leaves the writer failed, even where the call would otherwise be in order.
    QBuffer output;
    output.open(QIODevice::ReadWrite);
    ZvrIncrementalArchiveWriter writer(output, kRoomyLimits);
    EXPECT_EQ(thrown_by([&] { writer.begin_entry("/a", 0); }).message, "Archive entry name is invalid.");
    EXPECT_EQ(thrown_by([&] { writer.begin_entry("a", 0); }).message, invalid);
}

TEST(ZvrIncrementalArchiveWriterTest, EntriesMustMatchTheirDeclaredSizeAndTheCrcIsPatchedInPlace)
{
    QBuffer output;
    output.open(QIODevice::ReadWrite);
    ZvrIncrementalArchiveWriter writer(output, kRoomyLimits);
    writer.begin_entry("first", 5);
    writer.write_entry_data("hel");
    writer.write_entry_data("lo");
    writer.finish_entry();
    // The CRC sits at offset 14 of the local header, and the output is back at its end.
    EXPECT_EQ(le(output.data(), 14, 4), zvr_crc32("hello"));
    EXPECT_EQ(output.pos(), output.size());
    EXPECT_EQ(output.size(), 30 + 5 + 5);

    writer.begin_entry("second", 2);
    const qint64 before = output.size();
    const Thrown too_long = thrown_by([&] { writer.write_entry_data("abc"); });
    EXPECT_EQ(too_long.message, "Archive entry exceeds its declared size.");
    EXPECT_EQ(too_long.kind, ZvrArchiveError::InvalidRequest);
    EXPECT_EQ(output.size(), before);

    QBuffer short_output;
    short_output.open(QIODevice::ReadWrite);
    ZvrIncrementalArchiveWriter short_writer(short_output, kRoomyLimits);
    short_writer.begin_entry("short", 2);
    short_writer.write_entry_data("a");
    EXPECT_EQ(thrown_by([&] { short_writer.finish_entry(); }).message,
              "Archive entry is shorter than its declared size.");
}

TEST(ZvrIncrementalArchiveWriterTest, OutputChangedBetweenOperationsIsNoticedByTheNextOne)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::vector<std::pair<const char*, std::function<void(QFile&)>>> changes = {
        {"a byte appended", [](QFile& f) { f.write("!"); }},
        {"truncated", [](QFile& f) { f.resize(10); }},
        {"moved back", [](QFile& f) { f.seek(3); }},
    };
    for (const auto& [label, change] : changes) {
        SCOPED_TRACE(label);
        QFile out(dir.filePath(label));
        ASSERT_TRUE(out.open(QIODevice::ReadWrite));
        ZvrIncrementalArchiveWriter writer(out, kRoomyLimits);
        writer.begin_entry("a", 4);
        writer.write_entry_data("ab");
        change(out);
        const Thrown error = thrown_by([&] { writer.write_entry_data("cd"); });
        EXPECT_EQ(error.message, "Archive output changed between writer operations.");
        EXPECT_EQ(error.kind, ZvrArchiveError::OutputFailed);
        EXPECT_EQ(thrown_by([&] { writer.finish_entry(); }).message, "Invalid incremental archive writer operation.");
    }
}

TEST(ZvrIncrementalArchiveWriterTest, OnlyAnEmptySeekableDeviceWithoutAppendModeIsTaken)
{
    const QString refused = "Incremental archive output must be an empty seekable device without append mode.";
    QBuffer not_empty;
    not_empty.setData("x");
    not_empty.open(QIODevice::ReadWrite);
    QBuffer appending;
    appending.open(QIODevice::WriteOnly | QIODevice::Append);
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe(fds), 0);
    QFile pipe_end;
    ASSERT_TRUE(pipe_end.open(fds[1], QIODevice::WriteOnly, QFileDevice::AutoCloseHandle));
    QBuffer read_only;
    read_only.open(QIODevice::ReadOnly);
    QBuffer closed;
    QBuffer fine;
    fine.open(QIODevice::ReadWrite);

    const QString not_open = "The output device is not open for the required operation.";
    struct Case {
        const char* label;
        QIODevice* device;
        ZvrArchiveLimits limits;
        QString message;
        int kind;
    };
    const std::vector<Case> cases = {
        {"not empty", &not_empty, kRoomyLimits, refused, ZvrArchiveError::OutputFailed},
        {"append mode", &appending, kRoomyLimits, refused, ZvrArchiveError::OutputFailed},
        {"a pipe", &pipe_end, kRoomyLimits, refused, ZvrArchiveError::OutputFailed},
        {"read only", &read_only, kRoomyLimits, not_open, ZvrArchiveError::OutputFailed},
        {"closed", &closed, kRoomyLimits, not_open, ZvrArchiveError::OutputFailed},
        {"a zero limit", &fine, {1, 1, 0, 1}, "Archive limits must be positive.", ZvrArchiveError::InvalidRequest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Thrown error = thrown_by([&] { ZvrIncrementalArchiveWriter writer(*c.device, c.limits); });
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.kind, c.kind);
    }
    ::close(fds[0]);
}

class FailingDevice : public QIODevice {
public:
    FailingDevice() { open(QIODevice::WriteOnly | QIODevice::Unbuffered); }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char*, qint64) override
    {
        setErrorString("No space left on device");
        return -1;
    }
};

TEST(ZvrArchiveWriterTest, ProducersMustDeliverExactlyWhatTheyDeclared)
{
    const QString mismatch = "Archive entry producer did not match its declared size or CRC-32.";
    auto producing = [](QByteArray data) {
        return [data](const ZvrArchiveSink& sink, QString* error) { return sink(data, error); };
    };
    bool sink_refused_more = false;
    const std::vector<std::tuple<const char*, ZvrArchiveWriteEntry, QString, int>> cases = {
        {"one byte short", {"e", 4, zvr_crc32("abcd"), producing("abc")}, mismatch, 0},
        {"a wrong CRC", {"e", 4, zvr_crc32("abcd") ^ 1u, producing("abcd")}, mismatch, 0},
        {"more than declared",
         {"e", 4, zvr_crc32("abcd"),
          [&](const ZvrArchiveSink& sink, QString* error) {
              sink_refused_more = !sink("abcde", error);
              return sink("abcd", error) && !sink("e", error);
          }},
         "", -1},
        {"a failure with a reason",
         {"e", 1, 0, [](const ZvrArchiveSink&, QString* error) {
              *error = "Source file changed.";
              return false;
          }},
         "Source file changed.", 1},
        {"a failure without one", {"e", 1, 0, [](const ZvrArchiveSink&, QString*) { return false; }},
         "Archive entry producer failed.", 1},
    };
    for (const auto& [label, entry, message, kind] : cases) {
        SCOPED_TRACE(label);
        QBuffer output;
        output.open(QIODevice::WriteOnly);
        const Thrown error = thrown_by([&] { ZvrArchiveWriter::write(output, {entry}, kRoomyLimits); });
        EXPECT_EQ(error.message, message);
        EXPECT_EQ(error.kind, kind);
    }
    EXPECT_TRUE(sink_refused_more);

    FailingDevice failing;
    const Thrown write_failure = thrown_by([&] { ZvrArchiveWriter::write(failing, {entry_of("a", "x")}, kRoomyLimits); });
    EXPECT_EQ(write_failure.message, "Could not write the .zvr archive: No space left on device");
    EXPECT_EQ(write_failure.kind, ZvrArchiveError::OutputFailed);
}

} // namespace
} // namespace zorvan::zvr
