#include "native_relay/transfer_file_io.h"

#include "../desktop_client/upload_source_test_support.h"

#include "native_client/transfer_resources.h"
#include "native_relay/transfer_file_durability.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QObject>
#include <QTemporaryDir>
#include <QThread>

#include <sys/stat.h>

using namespace zorvan::native;
using namespace zorvan::file_test;
using zorvan::desktop::relay::RelayFileOpenMode;


namespace {




struct FlushRecord {
    TransferFileFlushTarget target;
    ino_t inode;
};

// Records every flush to stable storage with the inode it reached; can make flushes fail.
class FlushRecorder {
public:
    FlushRecorder() {
        set_transfer_file_flush_observer([this](int descriptor, TransferFileFlushTarget target) {
            struct stat st {};
            ::fstat(descriptor, &st);
            records.push_back({target, st.st_ino});
            return !fail;
        });
    }
    ~FlushRecorder() { set_transfer_file_flush_observer({}); }

    std::vector<FlushRecord> records;
    bool fail = false;
};

ino_t inode_of(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

class TransferFileIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        owner_ = resources_.register_owner(&context_, 256);
        ASSERT_TRUE(owner_);
    }

    QString path(const QString& name) const { return dir_.filePath(name); }

    std::shared_ptr<TransferMemoryReservation> reserve(quint64 bytes) {
        auto reservation = resources_.reserve(owner_, std::max<quint64>(bytes, 1));
        EXPECT_TRUE(reservation);
        return reservation;
    }

    TransferFileBuffer funded(const QByteArray& bytes) {
        const auto charge = static_cast<quint64>(std::max(bytes.size(), bytes.capacity()));
        return TransferFileBuffer{reserve(charge), {}, bytes, 0};
    }

    std::unique_ptr<TransferFileIo> open_new(const QString& name, QString* error = nullptr) {
        return TransferFileIo::open(path(name), RelayFileOpenMode::open_or_create_read_write, error);
    }

    QTemporaryDir dir_;
    TransferResources resources_{TransferManagedMemoryLimit{256ULL * 1024 * 1024}, TransferResourceLimits{}};
    QObject context_;
    std::shared_ptr<TransferResourceOwner> owner_;
};

TEST_F(TransferFileIoTest, OpensInEachModeWithoutFollowingLinks) {
    write_file(path("existing.bin"), "old content");
    QDir(dir_.path()).mkdir("real");
    ASSERT_TRUE(QFile::link(path("real"), path("linked")));
    ASSERT_TRUE(QFile::link(path("existing.bin"), path("link.bin")));
    struct Case {
        const char* name;
        QString path;
        RelayFileOpenMode mode;
        bool ok;
        QByteArray content_after;
    };
    const std::vector<Case> cases = {
        {"create new", path("fresh.bin"), RelayFileOpenMode::create_new, true, ""},
        {"create new over an existing file", path("existing.bin"), RelayFileOpenMode::create_new, false,
         "old content"},
        {"open existing read", path("existing.bin"), RelayFileOpenMode::open_existing_read, true, "old content"},
        {"open existing read write", path("existing.bin"), RelayFileOpenMode::open_existing_read_write, true,
         "old content"},
        {"open existing that is missing", path("missing.bin"), RelayFileOpenMode::open_existing_read_write, false,
         "<unreadable>"},
        {"link as the file", path("link.bin"), RelayFileOpenMode::open_existing_read, false, "old content"},
        {"link in the parent folders", path("linked/inner.bin"), RelayFileOpenMode::open_or_create_read_write, false,
         "<unreadable>"},
        {"folder as the file", path("real"), RelayFileOpenMode::open_existing_read, false, "<unreadable>"},
        {"create or truncate", path("existing.bin"), RelayFileOpenMode::create_or_truncate, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error = "untouched";
        auto io = TransferFileIo::open(c.path, c.mode, &error);
        EXPECT_EQ(io != nullptr, c.ok);
        EXPECT_EQ(error, c.ok ? QString("untouched") : QString("Could not safely open the transfer file."));
        EXPECT_EQ(read_all(c.path), c.content_after);
        if (io) {
            EXPECT_FALSE(io->is_closed());
            EXPECT_EQ(io->path(), c.path);
            EXPECT_FALSE(io->identity().isEmpty());
        }
    }
}

TEST_F(TransferFileIoTest, CreationReceiptsComeOnlyWithNewFilesAndBeforeAnyData) {
    QString seen_identity;
    QString error = "untouched";
    auto io = TransferFileIo::open(path("partial.bin"), RelayFileOpenMode::create_new, &error,
                                   [&](const QString& identity, QString*) {
                                       seen_identity = identity;
                                       return QFile::exists(path("partial.bin")) && read_all(path("partial.bin")).isEmpty();
                                   });
    ASSERT_TRUE(io);
    EXPECT_EQ(seen_identity, io->identity());

    struct Case {
        const char* name;
        RelayFileOpenMode mode;
        std::function<bool(const QString&, QString*)> receipt;
        QString error;
        bool file_left;
    };
    const std::vector<Case> cases = {
        {"receipt with open or create", RelayFileOpenMode::open_or_create_read_write,
         [](const QString&, QString*) { return true; }, "A creation receipt requires a newly created transfer file.",
         false},
        {"receipt with create or truncate", RelayFileOpenMode::create_or_truncate,
         [](const QString&, QString*) { return true; }, "A creation receipt requires a newly created transfer file.",
         false},
        {"receipt refuses quietly", RelayFileOpenMode::create_new, [](const QString&, QString*) { return false; },
         "Could not record transfer file cleanup ownership.", true},
        {"receipt refuses with its reason", RelayFileOpenMode::create_new,
         [](const QString&, QString* e) {
             *e = "Cleanup ledger is full.";
             return false;
         },
         "Cleanup ledger is full.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString target = path(QString("receipt-%1.bin").arg(c.name).replace(' ', '-'));
        QString e;
        EXPECT_FALSE(TransferFileIo::open(target, c.mode, &e, c.receipt));
        EXPECT_EQ(e, c.error);
        EXPECT_EQ(QFile::exists(target), c.file_left);
    }
}

TEST_F(TransferFileIoTest, WritesReadsAndResizesThroughTheRetainedDescriptor) {
    QString error = "untouched";
    auto io = open_new("data.bin", &error);
    ASSERT_TRUE(io);
    ASSERT_TRUE(io->write(0, funded("hello "), &error));
    ASSERT_TRUE(io->write_staged(6, funded("world"), &error));
    ASSERT_TRUE(io->sync(&error));
    EXPECT_EQ(read_all(path("data.bin")), "hello world");
    EXPECT_EQ(io->size(&error), 11);

    ASSERT_TRUE(io->resize(5, &error));
    EXPECT_EQ(read_all(path("data.bin")), "hello");
    ASSERT_TRUE(io->resize(8, &error));
    EXPECT_EQ(read_all(path("data.bin")), QByteArray("hello\0\0\0", 8));
    EXPECT_EQ(error, "untouched");

    struct Case {
        const char* name;
        qint64 offset;
        qint64 length;
        quint64 capacity;
        bool ok;
        QByteArray bytes;
        QString error;
    };
    const std::vector<Case> cases = {
        {"middle", 1, 3, 16, true, "ell", "untouched"},
        {"nothing", 2, 0, 16, true, "", "untouched"},
        {"more than the grant", 0, 17, 16, false, "", "Could not read the transfer file."},
        {"negative offset", -1, 2, 16, false, "", "Could not read the transfer file."},
        {"negative length", 0, -2, 16, false, "", "Could not read the transfer file."},
        {"past the end", 6, 4, 16, false, "", "The transfer file read was incomplete."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString e = "untouched";
        const auto buffer = io->read(c.offset, c.length, reserve(c.capacity), &e);
        EXPECT_EQ(buffer.has_value(), c.ok);
        EXPECT_EQ(e, c.error);
        if (buffer) {
            EXPECT_EQ(buffer->bytes, c.bytes);
            EXPECT_TRUE(buffer->reservation);
            EXPECT_FALSE(buffer->owner);
            EXPECT_EQ(buffer->reservation_offset, 0u);
        }
    }
    EXPECT_FALSE(io->read(0, 1, nullptr, &error));
}

TEST_F(TransferFileIoTest, RefusesASecondOperationWhileOneRuns) {
    auto io = open_new("busy.bin");
    ASSERT_TRUE(io);
    // The flush of a write runs inside the write: an operation started from there overlaps it.
    std::vector<QString> overlapping_errors;
    set_transfer_file_flush_observer([&](int, TransferFileFlushTarget) {
        QString e;
        EXPECT_FALSE(io->size(&e));
        overlapping_errors.push_back(e);
        EXPECT_FALSE(io->close(&e));
        overlapping_errors.push_back(e);
        return true;
    });
    QString error = "untouched";
    EXPECT_TRUE(io->write(0, funded("abc"), &error));
    set_transfer_file_flush_observer({});
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(overlapping_errors,
              std::vector<QString>(2, "The file already has an active operation."));
    EXPECT_FALSE(io->is_closed());
    EXPECT_EQ(read_all(path("busy.bin")), "abc");
    EXPECT_EQ(io->size(&error), 3);
}

TEST_F(TransferFileIoTest, ChecksHandleAndPathExactlyWhereEachOperationNeedsThem) {
    auto io = open_new("moved.bin");
    ASSERT_TRUE(io);
    ASSERT_TRUE(io->write(0, funded("0123456789"), nullptr));
    const auto identity_before = io->commit_identity();
    ASSERT_TRUE(identity_before.has_value());
    EXPECT_EQ(identity_before, read_relay_commit_file_identity(path("moved.bin")));
    replace_at_path(path("moved.bin"), "someone else's bytes");

    struct Case {
        const char* name;
        std::function<bool(QString*)> run;
        bool ok;
        QString error;
    };
    const std::vector<Case> cases = {
        {"read", [&](QString* e) { return io->read(0, 1, reserve(1), e).has_value(); }, false,
         "Could not read the transfer file."},
        {"write", [&](QString* e) { return io->write(0, funded("x"), e); }, false,
         "Could not durably write the transfer file."},
        {"staged write", [&](QString* e) { return io->write_staged(0, funded("x"), e); }, false,
         "Could not write the staged transfer file."},
        {"gathered write", [&](QString* e) { return io->write_gather(0, {funded("x")}, e); }, false,
         "Could not prepare the transfer write batch."},
        {"resize", [&](QString* e) { return io->resize(1, e); }, false, "Could not durably resize the transfer file."},
        {"sync", [&](QString* e) { return io->sync(e); }, false, "Could not durably flush the transfer file."},
        {"verify", [&](QString* e) { return io->verify(e); }, false, "The transfer file path changed."},
        {"size checks the handle only", [&](QString* e) { return io->size(e) == 10; }, true, "untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString e = "untouched";
        EXPECT_EQ(c.run(&e), c.ok);
        EXPECT_EQ(e, c.error);
    }
    EXPECT_FALSE(io->commit_identity().has_value());
    EXPECT_EQ(read_all(path("moved.bin")), "someone else's bytes");

    QString error = "untouched";
    EXPECT_TRUE(io->close(&error));
    EXPECT_EQ(error, "untouched");
    // Closed for good: the handle check fails now, and verify says no without a reason.
    EXPECT_FALSE(io->size(&error));
    EXPECT_EQ(error, "The transfer file handle is unavailable or changed.");
    error = "untouched";
    EXPECT_FALSE(io->verify(&error));
    EXPECT_EQ(error, "untouched");
    EXPECT_FALSE(io->read(0, 1, reserve(1), &error));
    EXPECT_EQ(error, "Could not read the transfer file.");
}

TEST_F(TransferFileIoTest, GatheredWritesStayWithinEightFundedBuffersAndEightMebibytes) {
    constexpr qint64 kMiB = 1024 * 1024;
    static char shared_memory[1200];
    auto eight_mib_in_eight = [&] {
        std::vector<TransferFileBuffer> buffers;
        for (int i = 0; i < 8; ++i) {
            buffers.push_back(funded(QByteArray(kMiB, static_cast<char>('a' + i))));
        }
        return buffers;
    };
    struct Case {
        const char* name;
        qint64 offset;
        std::function<std::vector<TransferFileBuffer>()> buffers;
        QString error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"eight buffers of exactly 8 MiB", 0, eight_mib_in_eight, ""},
        {"nine buffers", 0,
         [&] { return std::vector<TransferFileBuffer>(9, funded("x")); }, "The transfer write batch is invalid."},
        {"no buffers", 0, [] { return std::vector<TransferFileBuffer>{}; }, "The transfer write batch is invalid."},
        {"negative offset", -1, [&] { return std::vector<TransferFileBuffer>{funded("x")}; },
         "The transfer write batch is invalid."},
        {"one byte over 8 MiB", 0,
         [&] {
             auto buffers = eight_mib_in_eight();
             buffers.back() = funded(QByteArray(kMiB + 1, 'z'));
             return buffers;
         },
         "The transfer write batch exceeds its funded limit."},
        {"unfunded buffer", 0, [] { return std::vector<TransferFileBuffer>{TransferFileBuffer{{}, {}, "x", 0}}; },
         "The transfer write batch exceeds its funded limit."},
        {"buffer larger than its grant", 0,
         [&] { return std::vector<TransferFileBuffer>{TransferFileBuffer{reserve(2), {}, "xyz", 0}}; },
         "The transfer write batch exceeds its funded limit."},
        {"two views overdrawing one grant", 0,
         [&] {
             auto grant = reserve(1000);
             return std::vector<TransferFileBuffer>{
                 TransferFileBuffer{grant, {}, QByteArray::fromRawData(shared_memory, 600), 0},
                 TransferFileBuffer{grant, {}, QByteArray::fromRawData(shared_memory + 600, 600), 600}};
         },
         "The transfer write batch reuses an insufficient memory grant."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path("batch.bin"));
        auto io = open_new("batch.bin");
        ASSERT_TRUE(io);
        TransferFileWriteStats stats{5, 5, 5};
        QString e;
        const bool ok = io->write_gather(c.offset, c.buffers(), &e, &stats);
        EXPECT_EQ(ok, c.error.isEmpty());
        EXPECT_EQ(e, c.error);
        if (ok) {
            EXPECT_EQ(stats.buffers_written, 8u);
            EXPECT_EQ(stats.file_flushes, 1u);
            const QByteArray written = read_all(path("batch.bin"));
            ASSERT_EQ(written.size(), 8 * kMiB);
            EXPECT_EQ(written[0], 'a');
            EXPECT_EQ(written[8 * kMiB - 1], 'h');
        } else {
            EXPECT_EQ(stats.buffers_written, 0u);
            EXPECT_EQ(stats.file_flushes, 0u);
            EXPECT_EQ(read_all(path("batch.bin")), "");
        }
        EXPECT_EQ(stats.directory_flushes, 0u);
    }
}

TEST_F(TransferFileIoTest, EveryDurableStepReachesTheDiskAndOthersDoNot) {
    FlushRecorder recorder;
    auto io = open_new("durable.bin");
    ASSERT_TRUE(io);
    const ino_t file = inode_of(path("durable.bin"));
    const ino_t folder = inode_of(dir_.path());
    ASSERT_TRUE(recorder.records.empty()) << "opening flushes nothing";

    struct Case {
        const char* name;
        std::function<bool()> run;
        std::vector<TransferFileFlushTarget> flushes;
    };
    using T = TransferFileFlushTarget;
    const std::vector<Case> cases = {
        {"write", [&] { return io->write(0, funded("abcd"), nullptr); }, {T::file}},
        {"staged write", [&] { return io->write_staged(4, funded("efgh"), nullptr); }, {}},
        {"sync", [&] { return io->sync(nullptr); }, {T::file}},
        {"gathered write", [&] { return io->write_gather(8, {funded("ij"), funded("kl")}, nullptr); }, {T::file}},
        {"resize", [&] { return io->resize(20, nullptr); }, {T::file}},
        {"directory", [&] { return io->sync_directory(); }, {T::directory}},
        {"read", [&] { return io->read(0, 4, reserve(4), nullptr).has_value(); }, {}},
        {"size", [&] { return io->size(nullptr).has_value(); }, {}},
        {"verify", [&] { return io->verify(nullptr); }, {}},
        {"commit identity", [&] { return io->commit_identity().has_value(); }, {}},
        {"close", [&] { return io->close(nullptr); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.records.clear();
        EXPECT_TRUE(c.run());
        ASSERT_EQ(recorder.records.size(), c.flushes.size());
        for (size_t i = 0; i < c.flushes.size(); ++i) {
            EXPECT_EQ(recorder.records[i].target, c.flushes[i]);
            EXPECT_EQ(recorder.records[i].inode, c.flushes[i] == T::file ? file : folder);
        }
    }
    EXPECT_EQ(read_all(path("durable.bin")), QByteArray("abcdefghijkl").append(8, '\0'));
}

TEST_F(TransferFileIoTest, AFailedFlushFailsTheDurableStep) {
    FlushRecorder recorder;
    auto io = open_new("failing.bin");
    ASSERT_TRUE(io);
    recorder.fail = true;
    struct Case {
        const char* name;
        std::function<bool(QString*)> run;
        QString error;
    };
    const std::vector<Case> cases = {
        {"write", [&](QString* e) { return io->write(0, funded("a"), e); }, "Could not durably write the transfer file."},
        {"gathered write", [&](QString* e) { return io->write_gather(0, {funded("a")}, e); },
         "Could not durably write the transfer batch."},
        {"resize", [&](QString* e) { return io->resize(3, e); }, "Could not durably resize the transfer file."},
        {"sync", [&](QString* e) { return io->sync(e); }, "Could not durably flush the transfer file."},
        {"directory", [&](QString*) { return io->sync_directory(); }, "untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString e = "untouched";
        EXPECT_FALSE(c.run(&e));
        EXPECT_EQ(e, c.error);
    }
    // A failed operation leaves the object usable.
    recorder.fail = false;
    QString error = "untouched";
    EXPECT_TRUE(io->sync(&error));
    EXPECT_EQ(error, "untouched");
}

TEST_F(TransferFileIoTest, KeepsTheOpenModeOfItsFile) {
    write_file(path("ro.bin"), "readable");
    auto read_only = TransferFileIo::open(path("ro.bin"), RelayFileOpenMode::open_existing_read, nullptr);
    ASSERT_TRUE(read_only);
    QString e;
    EXPECT_FALSE(read_only->sync(&e));
    EXPECT_EQ(e, "Could not durably flush the transfer file.");
    EXPECT_FALSE(read_only->resize(1, &e));
    EXPECT_EQ(e, "Could not durably resize the transfer file.");
    EXPECT_FALSE(read_only->write(0, funded("x"), &e));
    EXPECT_EQ(e, "Could not durably write the transfer file.");
    EXPECT_EQ(read_only->read(0, 4, reserve(4), &e)->bytes, "read");
    EXPECT_EQ(read_all(path("ro.bin")), "readable");

    auto write_only = TransferFileIo::open(path("wo.bin"), RelayFileOpenMode::create_new, nullptr);
    ASSERT_TRUE(write_only);
    ASSERT_TRUE(write_only->write(0, funded("abc"), &e));
    EXPECT_FALSE(write_only->read(0, 1, reserve(1), &e));
    EXPECT_EQ(e, "Could not read the transfer file.");
}

TEST_F(TransferFileIoTest, SecondCloseRepeatsTheFirstOutcome) {
    auto io = open_new("closing.bin");
    ASSERT_TRUE(io);
    QString error = "untouched";
    EXPECT_TRUE(io->close(&error));
    EXPECT_TRUE(io->is_closed());
    EXPECT_TRUE(io->close(&error));
    EXPECT_EQ(error, "untouched");
}

TEST_F(TransferFileIoTest, AttachesACertifiedFileOfThisThreadOnly) {
    write_file(path("certified.bin"), "payload");
    QFile file(path("certified.bin"));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));

    QString error = "untouched";
    auto io = TransferFileIo::attach_certified(file, path("certified.bin"), &error);
    ASSERT_TRUE(io);
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(file.isOpen());
    EXPECT_NE(file.handle(), -1);
    EXPECT_EQ(io->read(0, 7, reserve(7), &error)->bytes, "payload");
    ASSERT_TRUE(io->close(&error));
    ASSERT_TRUE(file.seek(0));
    EXPECT_EQ(file.readAll(), "payload");  // the caller's file stays open after the close

    QThread other;
    QFile foreign(path("certified.bin"));
    ASSERT_TRUE(foreign.open(QIODevice::ReadOnly));
    foreign.moveToThread(&other);
    EXPECT_FALSE(TransferFileIo::attach_certified(foreign, path("certified.bin"), &error));
    EXPECT_EQ(error, "The certified transfer file is unavailable on this lane.");

    QFile closed(path("certified.bin"));
    EXPECT_FALSE(TransferFileIo::attach_certified(closed, path("certified.bin"), &error));
    EXPECT_EQ(error, "The certified transfer file is unavailable on this lane.");

    // A file whose path no longer names it cannot be certified.
    EXPECT_FALSE(TransferFileIo::attach_certified(file, path("elsewhere.bin"), &error));
    EXPECT_EQ(error, "The transfer file path changed.");
}
