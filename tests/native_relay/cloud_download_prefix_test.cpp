#include "native_relay/cloud_checkpoint.h"
#include "native_relay/cloud_test_support.h"
#include "support/test_support.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zorvan::native {
namespace {

using namespace cloud_test;

constexpr qint64 kMiB = 1048576;

// The read seam: a real file whose every read the test sees.
class CountingFile : public QFile {
public:
    using QFile::QFile;
    std::vector<qint64> reads;

protected:
    qint64 readData(char* data, qint64 max) override {
        reads.push_back(max);
        return QFile::readData(data, max);
    }
};

class CloudDownloadPrefixTest : public ::testing::Test {
protected:
    QString write(const QString& name, const QByteArray& bytes) {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(test_support::write_file(path, bytes));
        return path;
    }
    QTemporaryDir dir;
};

TEST_F(CloudDownloadPrefixTest, PrefixOfAFileOnDiskEqualsTheScriptsRecipientChain) {
    const QJsonObject file = vectors().value("chain_file").toObject();
    const qint64 size = file.value("size").toInteger();
    const QString path = write(QStringLiteral("chain.bin"), pattern_bytes(size, file.value("seed").toInt()));
    const QJsonArray steps = file.value("steps").toArray();
    QString error;
    for (std::uint64_t n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(verify_cloud_download_prefix(path, size, 1, n, &error),
                  steps.at(static_cast<qsizetype>(n - 1)).toObject().value("recipient_prefix").toString());
        EXPECT_TRUE(error.isEmpty());
    }
    EXPECT_EQ(verify_cloud_download_prefix(path, size, 1, 0, &error), QString(128, QLatin1Char('0')));
}

TEST_F(CloudDownloadPrefixTest, ThirtyThreeMebibytesReadAsThirtyTwoReadsThenOne) {
    const QString path = write(QStringLiteral("big.bin"), pattern_bytes(33 * kMiB, 9));
    CountingFile device(path);
    ASSERT_TRUE(device.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    QString error;
    const QString prefix = verify_cloud_download_prefix(&device, 33 * kMiB, 32, 2, &error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(prefix.size(), 128);
    EXPECT_EQ(device.reads, std::vector<qint64>(33, kMiB));
    // Nothing is read for no segments.
    device.reads.clear();
    EXPECT_EQ(verify_cloud_download_prefix(&device, 33 * kMiB, 32, 0, &error), QString(128, QLatin1Char('0')));
    EXPECT_TRUE(device.reads.empty());
}

TEST_F(CloudDownloadPrefixTest, ChangesCountOnlyInsideTheVerifiedSegments) {
    QByteArray bytes = pattern_bytes(3 * kMiB, 1);
    const QString path = write(QStringLiteral("file.bin"), bytes);
    QString error;
    const QString first = verify_cloud_download_prefix(path, 3 * kMiB, 1, 2, &error);
    ASSERT_FALSE(first.isEmpty());
    EXPECT_EQ(verify_cloud_download_prefix(path, 3 * kMiB, 1, 2, &error), first);
    bytes[2 * kMiB + 5] = static_cast<char>(bytes[2 * kMiB + 5] ^ 0x40);
    write(QStringLiteral("file.bin"), bytes);
    EXPECT_EQ(verify_cloud_download_prefix(path, 3 * kMiB, 1, 2, &error), first);
    bytes[100] = static_cast<char>(bytes[100] ^ 0x40);
    write(QStringLiteral("file.bin"), bytes);
    EXPECT_NE(verify_cloud_download_prefix(path, 3 * kMiB, 1, 2, &error), first);
    // A longer file than the checkpoint's size reads the same.
    EXPECT_EQ(verify_cloud_download_prefix(path, 3 * kMiB + 10, 1, 2, &error),
              verify_cloud_download_prefix(path, 3 * kMiB, 1, 2, &error));
}

TEST_F(CloudDownloadPrefixTest, CancelAndUnreadableInputsLeaveNoResult) {
    const QString path = write(QStringLiteral("file.bin"), pattern_bytes(4 * kMiB, 2));
    int polls = 0;
    // Polled before the segment, then after each read: the third poll follows the second read.
    const auto cancel_on_second_read = [&polls] { return ++polls == 3; };
    QString error;
    EXPECT_TRUE(verify_cloud_download_prefix(path, 4 * kMiB, 4, 1, &error, cancel_on_second_read).isEmpty());
    EXPECT_EQ(error, QStringLiteral("Cloud download verification was interrupted."));
    EXPECT_EQ(polls, 3);
    EXPECT_TRUE(verify_cloud_download_prefix(path, 4 * kMiB, 4, 1, &error, [] { return true; }).isEmpty());
    EXPECT_EQ(error, QStringLiteral("Cloud download verification was interrupted."));

    struct Case {
        const char* name;
        QString path;
        qint64 size;
        std::uint64_t fps;
        std::uint64_t segments;
    };
    const QString short_path = write(QStringLiteral("short.bin"), pattern_bytes(2 * kMiB - 1, 2));
    const std::vector<Case> cases = {
        {"a file shorter than the segments", short_path, 33 * kMiB, 32, 1},
        {"more segments than the file has", path, 4 * kMiB, 1, 5},
        {"a negative size", path, -1, 1, 1},
        {"frames per segment 2", path, 4 * kMiB, 2, 1},
        {"a missing file", dir.filePath(QStringLiteral("missing")), 4 * kMiB, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        error.clear();
        EXPECT_TRUE(verify_cloud_download_prefix(c.path, c.size, c.fps, c.segments, &error).isEmpty());
        EXPECT_EQ(error, QStringLiteral("Could not read the cloud download prefix."));
    }
    QFile closed(path);
    EXPECT_TRUE(verify_cloud_download_prefix(&closed, 4 * kMiB, 1, 1, &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("Could not read the cloud download prefix."));
}

}  // namespace
}  // namespace zorvan::native
