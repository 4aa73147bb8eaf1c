#include "native_relay/local_relay_source.h"

#include "../desktop_client/upload_source_test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <thread>
#include <unistd.h>

namespace zorvan::native {
namespace {

using file_test::overwrite_in_place;
using file_test::replace_at_path;

constexpr char kChangedText[] = "The selected file changed and cannot be resumed safely.";

int open_descriptor_count() { return int(QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size()); }

class LocalRelaySourceTest : public ::testing::Test {
protected:
    QString make_file(const QString& name, const QByteArray& bytes) {
        const QString path = folder.filePath(name);
        EXPECT_TRUE(test_support::write_file(path, bytes));
        return path;
    }

    // An opened source over `bytes`; its identity is the one a send records.
    std::unique_ptr<LocalRelaySource> opened(const QByteArray& bytes, const QString& source_id = {}) {
        path = make_file(QStringLiteral("source.bin"), bytes);
        auto source = std::make_unique<LocalRelaySource>(path, source_id, QString(), false);
        QString error;
        EXPECT_TRUE(source->open(&error)) << error.toStdString();
        return source;
    }

    QTemporaryDir folder;
    QString path;
    std::atomic<bool> running{false};
};

TEST_F(LocalRelaySourceTest, ReportsTheOpenFilesIdentityWithThePathStandingForAnEmptySourceId) {
    const auto source = opened("0123456789");
    const RelaySourceIdentity identity = source->identity();
    EXPECT_EQ(identity.source_id, path);
    EXPECT_EQ(identity.size, 10);
    EXPECT_GT(identity.modified_ms, 0);
    const auto parsed = desktop::parse_upload_source_identity(identity.identity_json);
    ASSERT_TRUE(parsed.has_value()) << identity.identity_json.toStdString();
    EXPECT_EQ(parsed->size, 10);
    EXPECT_EQ(source->failure_kind(), 0);

    const auto named = opened("0123456789", QStringLiteral("picked-1"));
    EXPECT_EQ(named->identity().source_id, "picked-1");
    source->close();
    EXPECT_TRUE(source->identity().identity_json.isEmpty());
}

TEST_F(LocalRelaySourceTest, OpenFailuresCarryTheirKindAndText) {
    const QString unreadable = make_file(QStringLiteral("locked.bin"), "x");
    ASSERT_EQ(::chmod(QFile::encodeName(unreadable).constData(), 0), 0);
    struct Case {
        const char* name;
        QString path;
        int kind;
        QString text;
    };
    std::vector<Case> cases = {
        {"missing file", folder.filePath("absent.bin"), 2, "The selected file is no longer available."},
        {"folder", folder.path(), 2, "The selected file is no longer available."},
        {"no path", QString(), 2, "The selected file is no longer available."},
    };
    // Permission bits do not stop the superuser.
    if (::geteuid() != 0) {
        cases.push_back({"no read permission", unreadable, 3, "Zorvanta does not have permission to read locked.bin."});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalRelaySource source(c.path, QString(), QString(), false);
        QString error;
        EXPECT_FALSE(source.open(&error));
        EXPECT_EQ(source.failure_kind(), c.kind);
        EXPECT_EQ(error, c.text);
        EXPECT_FALSE(source.is_open());
    }
}

TEST_F(LocalRelaySourceTest, SeeksAndReadsWithinTheFile) {
    const auto empty = opened(QByteArray());
    EXPECT_EQ(empty->size(), 0);

    const auto source = opened("abcdef");
    struct Seek {
        const char* name;
        std::int64_t position;
        bool ok;
    };
    for (const Seek& c : std::vector<Seek>{{"to the end", 6, true}, {"past the end", 7, false}, {"negative", -1, false},
                                           {"to the start", 0, true}}) {
        SCOPED_TRACE(c.name);
        QString error = "unset";
        EXPECT_EQ(source->seek(c.position, &error), c.ok);
        EXPECT_EQ(error, c.ok ? QString() : QString("Could not seek the selected file."));
        EXPECT_EQ(source->failure_kind(), c.ok ? 0 : 5);
        if (!c.ok) {
            ASSERT_TRUE(source->open(nullptr)); // clears the kind again
        }
    }
    QString error;
    EXPECT_EQ(source->read(4, &error), "abcd");
    EXPECT_EQ(source->read(4, &error), "ef");
    EXPECT_EQ(source->read(4, &error), QByteArray());
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(source->read(0, &error), QByteArray());
    EXPECT_EQ(error, "Could not read the selected file.");
    EXPECT_EQ(source->failure_kind(), 5);
}

TEST_F(LocalRelaySourceTest, VerifiesOnlyTheRecordedFile) {
    const auto source = opened("same bytes");
    const RelaySourceIdentity recorded = source->identity();
    QString error;
    EXPECT_TRUE(source->verify_identity(recorded, &error)) << error.toStdString();

    struct Case {
        const char* name;
        std::function<void(RelaySourceIdentity&)> change;
    };
    const std::vector<Case> cases = {
        {"modification time one millisecond off", [](RelaySourceIdentity& i) { ++i.modified_ms; }},
        {"other size", [](RelaySourceIdentity& i) { ++i.size; }},
        {"other source id", [](RelaySourceIdentity& i) { i.source_id += "x"; }},
        {"identity text that does not parse", [](RelaySourceIdentity& i) { i.identity_json = "{\"v\":1}"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelaySourceIdentity expected = recorded;
        c.change(expected);
        EXPECT_FALSE(source->verify_identity(expected, &error));
        EXPECT_EQ(error, kChangedText);
    }
    // The same size rewritten in place changes the file's change time.
    overwrite_in_place(path, "SAME BYTES");
    EXPECT_FALSE(source->verify_identity(recorded, &error));
    EXPECT_EQ(source->failure_kind(), 0);
}

TEST_F(LocalRelaySourceTest, ReadHandlesReadByPositionOnTheirOwnDescriptor) {
    auto source = opened("0123456789");
    const RelaySourceIdentity identity = source->identity();
    const int before = open_descriptor_count();
    std::shared_ptr<RelaySourceReadHandle> handle = source->open_read_handle(identity, nullptr);
    ASSERT_TRUE(handle);
    EXPECT_EQ(open_descriptor_count(), before + 1);
    EXPECT_EQ(handle->identity().identity_json, identity.identity_json);

    struct Case {
        const char* name;
        std::int64_t offset;
        std::int64_t length;
        int buffer_bytes; // -1: none, the handle allocates
        QByteArray data;
        bool complete;
        bool changed;
        QString error;
    };
    const std::vector<Case> cases = {
        {"middle", 3, 4, -1, "3456", true, false, ""},
        {"into a buffer", 0, 10, 10, "0123456789", true, false, ""},
        {"nothing at the end", 10, 0, -1, "", true, false, ""},
        {"past the end", 8, 3, -1, "", false, true, kChangedText},
        {"negative offset", -1, 1, -1, "", false, true, kChangedText},
        {"buffer too small", 0, 4, 3, "", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray buffer(std::max(c.buffer_bytes, 0), '\0');
        const RelaySourceReadResult result = handle->read_at(
            c.offset, c.length, running, c.buffer_bytes < 0 ? std::span<char>() : std::span<char>(buffer.data(), buffer.size()));
        EXPECT_EQ(result.data, c.data);
        EXPECT_EQ(result.complete, c.complete);
        EXPECT_EQ(result.changed, c.changed);
        EXPECT_EQ(result.error, c.error);
        if (c.buffer_bytes > 0 && c.complete) {
            EXPECT_EQ(result.data.constData(), buffer.constData());
        }
    }
    // Positional reads leave the source's own position alone.
    EXPECT_EQ(source->pos(), 0);
    EXPECT_EQ(source->read(2, nullptr), "01");

    std::atomic<bool> stopped{true};
    const RelaySourceReadResult stopped_read = handle->read_at(0, 2, stopped, {});
    EXPECT_FALSE(stopped_read.complete);
    EXPECT_EQ(stopped_read.error, "Transfer processing stopped.");

    // The handle outlives its source, and closes its descriptor once.
    source.reset();
    EXPECT_EQ(handle->read_at(0, 2, running, {}).data, "01");
    QString error;
    EXPECT_TRUE(handle->close(&error));
    EXPECT_EQ(open_descriptor_count(), before - 1);
    EXPECT_TRUE(handle->close(&error));
    EXPECT_EQ(open_descriptor_count(), before - 1);
}

TEST_F(LocalRelaySourceTest, ReadHandlesNoticeAFileChangedUnderThem) {
    struct Case {
        const char* name;
        std::function<void(const QString&)> change;
    };
    const std::vector<Case> cases = {
        {"rewritten in place", [](const QString& p) { overwrite_in_place(p, "ABCD"); }},
        {"grown", [](const QString& p) {
             QFile file(p);
             ASSERT_TRUE(file.open(QIODevice::Append));
             file.write("more");
         }},
        {"replaced at its path", [](const QString& p) { replace_at_path(p, "0123456789"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = opened("0123456789");
        const auto handle = source->open_read_handle(source->identity(), nullptr);
        ASSERT_TRUE(handle);
        ASSERT_TRUE(handle->read_at(0, 4, running, {}).complete);
        c.change(path);
        const RelaySourceReadResult result = handle->read_at(0, 4, running, {});
        EXPECT_FALSE(result.complete);
        EXPECT_TRUE(result.changed);
        EXPECT_TRUE(result.data.isEmpty());
        EXPECT_EQ(result.error, kChangedText);
        EXPECT_FALSE(source->open_read_handle(source->identity(), nullptr));
    }
}

TEST_F(LocalRelaySourceTest, GivesNoReadHandleForAnotherIdentityOrOnAnotherThread) {
    const auto source = opened("abc");
    RelaySourceIdentity other = source->identity();
    other.size = 4;
    QString error;
    EXPECT_FALSE(source->open_read_handle(other, &error));
    EXPECT_EQ(error, kChangedText);

    std::shared_ptr<RelaySourceReadHandle> from_thread;
    const RelaySourceIdentity identity = source->identity();
    std::thread([&] { from_thread = source->open_read_handle(identity, nullptr); }).join();
    EXPECT_FALSE(from_thread);
}

} // namespace
} // namespace zorvan::native

namespace zorvan::native {
namespace {

class RelaySourceCheckTest : public ::testing::Test {
protected:
    QTemporaryDir folder;
};

TEST_F(RelaySourceCheckTest, AcceptsOnlyTheRecordedFileAndCompletesTheRecord) {
    const QString path = folder.filePath("picked.bin");
    ASSERT_TRUE(test_support::write_file(path, "0123456789"));
    const QString empty = folder.filePath("empty.bin");
    ASSERT_TRUE(test_support::write_file(empty, QByteArray()));
    RelaySourceIdentity recorded{path, -1, 0, QString()};
    ASSERT_TRUE(recorded.validate(false, nullptr));
    const QString changed = desktop::upload_source_changed_message(path);

    struct Case {
        const char* name;
        RelaySourceIdentity record;
        bool allow_empty;
        QString error; // empty: accepted
    };
    const std::vector<Case> cases = {
        {"nothing recorded", {path, -1, 0, {}}, false, {}},
        {"the record made at selection", recorded, false, {}},
        {"another size", {path, 11, 0, {}}, false, changed},
        {"a modification time one millisecond off", {path, -1, recorded.modified_ms + 1, {}}, false, changed},
        {"an identity text that does not parse", {path, 10, recorded.modified_ms, "{\"v\":1}"}, false, changed},
        {"an empty file where empty files are not allowed", {empty, -1, 0, {}}, false, "Empty files are not supported."},
        {"an empty file where they are", {empty, -1, 0, {}}, true, {}},
        {"a missing file", {folder.filePath("gone.bin"), -1, 0, {}}, false, "The selected file is no longer available."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelaySourceIdentity record = c.record;
        QString error = "unset";
        EXPECT_EQ(validate_relay_source(&record, c.allow_empty, &error), c.error.isEmpty());
        if (!c.error.isEmpty()) {
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(record.source_id, c.record.source_id) << "a failed check leaves the record alone";
            EXPECT_EQ(record.size, c.record.size);
            continue;
        }
        EXPECT_TRUE(error.isEmpty());
        EXPECT_EQ(record.source_id, QFileInfo(c.record.source_id).absoluteFilePath());
        EXPECT_EQ(record.size, QFileInfo(c.record.source_id).size());
        EXPECT_GT(record.modified_ms, 0);
        EXPECT_TRUE(desktop::parse_upload_source_identity(record.identity_json).has_value());
    }

    // The file rewritten in place keeps its size and may keep its time; its identity tells.
    file_test::overwrite_in_place(path, "ABCDEFGHIJ");
    RelaySourceIdentity stale = recorded;
    stale.modified_ms = 0;
    QString error;
    EXPECT_FALSE(validate_relay_source(&stale, false, &error));
    EXPECT_EQ(error, changed);
    EXPECT_FALSE(validate_relay_source(nullptr, false, &error));
    EXPECT_EQ(error, "Relay source metadata is missing.");
}

TEST_F(RelaySourceCheckTest, MakesARelativePathAbsolute) {
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(folder.path()));
    ASSERT_TRUE(test_support::write_file("relative.bin", "abc"));
    RelaySourceIdentity record{"relative.bin", -1, 0, {}};
    const bool ok = validate_relay_source(&record, false, nullptr);
    QDir::setCurrent(previous);
    ASSERT_TRUE(ok);
    EXPECT_EQ(record.source_id, QDir(folder.path()).absoluteFilePath("relative.bin"));
}

} // namespace
} // namespace zorvan::native
