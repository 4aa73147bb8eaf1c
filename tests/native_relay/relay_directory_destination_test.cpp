#include "native_relay/relay_directory_destination.h"

#include "native_relay/cloud_recipient_cleanup.h"
#include "native_relay/transfer_file_durability.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QUuid>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace zorvan::native {
namespace {

namespace relay = desktop::relay;

QString uuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// Restores the process-wide flush hook even when a test fails part-way.
struct FlushObserverScope {
    explicit FlushObserverScope(TransferFileFlushObserver observer) {
        set_transfer_file_flush_observer(std::move(observer));
    }
    ~FlushObserverScope() { set_transfer_file_flush_observer({}); }
};

class RelayDirectoryDestinationTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = QDir(dir.path()).canonicalPath() + QStringLiteral("/dest");
        ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/Docs"))); // the user's own folder
        ASSERT_TRUE(test_support::write_file(root + QStringLiteral("/Docs/mine.txt"), "mine"));

        // Docs/sub holds a file, Docs/empty and Other are empty in the bundle itself.
        manifest.version = 2;
        manifest.directories = {{docs, "", "Docs"}, {other, "", "Other"}, {sub, docs, "sub"}, {empty, docs, "empty"}};
        manifest.files = {{uuid(), 3, "a.txt", sub}, {uuid(), 0, "top.txt", ""}};
    }

    QString at(const QString& relative) const { return root + QLatin1Char('/') + relative; }
    bool exists(const QString& relative) const { return QFileInfo(at(relative)).isDir(); }
    // The folders the bundle created, with "Docs" taken already by the user's folder.
    QStringList created() const {
        QStringList present;
        for (const char* name : {"Docs (2)", "Docs (2)/sub", "Docs (2)/empty", "Other"}) {
            if (QFileInfo(at(QString::fromUtf8(name))).isDir()) present << QString::fromUtf8(name);
        }
        return present;
    }
    RelayDirectoryDestinationResult create() {
        RelayDirectoryDestinationResult result = create_relay_directory_destination(manifest, root);
        EXPECT_TRUE(result.ok) << result.error.toStdString();
        return result;
    }

    QTemporaryDir dir;
    QString root;
    const QString docs = uuid();
    const QString other = uuid();
    const QString sub = uuid();
    const QString empty = uuid();
    relay::RelayBundleManifest manifest;
};

TEST_F(RelayDirectoryDestinationTest, CreatesAndRecordsEveryFolderParentsFirst) {
    const RelayDirectoryDestinationResult result = create();
    EXPECT_TRUE(result.error.isEmpty());
    EXPECT_EQ(result.file_paths, QStringList({at("Docs (2)/sub/a.txt"), at("top.txt")}));
    EXPECT_EQ(result.record.value("root_path").toString(), root);
    EXPECT_EQ(result.record.value("root_identity").toString(), owned_directory_identity(root, nullptr));
    EXPECT_EQ(result.record.keys(), QStringList({"directories", "root_identity", "root_path"}));

    struct Expected {
        QString id;
        QString relative;
        bool keep_empty;
    };
    const std::vector<Expected> expected = {
        {docs, "Docs (2)", false}, {other, "Other", true}, {sub, "Docs (2)/sub", false}, {empty, "Docs (2)/empty", true}};
    const QJsonArray directories = result.record.value("directories").toArray();
    ASSERT_EQ(directories.size(), qsizetype(expected.size()));
    for (qsizetype i = 0; i < directories.size(); ++i) {
        const QJsonObject entry = directories.at(i).toObject();
        const Expected& want = expected[size_t(i)];
        SCOPED_TRACE(want.relative.toStdString());
        EXPECT_EQ(entry.keys(), QStringList({"directory_id", "identity", "keep_empty", "path"}));
        EXPECT_EQ(entry.value("directory_id").toString(), want.id);
        EXPECT_EQ(entry.value("path").toString(), at(want.relative));
        EXPECT_EQ(entry.value("keep_empty").toBool(), want.keep_empty);
        EXPECT_EQ(entry.value("identity").toString(), owned_directory_identity(at(want.relative), nullptr));
    }
    QString error;
    EXPECT_TRUE(verify_relay_directory_destination(result.record, &error));
    EXPECT_TRUE(verify_relay_directory_destination(result.record, &error, at("Docs (2)/sub/a.txt")));

    // Cleanup that honours the bundle's empty folders keeps them and their parent.
    EXPECT_TRUE(remove_relay_directory_destination(result.record, true, &error)) << error.toStdString();
    EXPECT_EQ(created(), QStringList({"Docs (2)", "Docs (2)/empty", "Other"}));
    EXPECT_TRUE(remove_relay_directory_destination(result.record, false, &error)) << error.toStdString();
    EXPECT_TRUE(created().isEmpty());
    EXPECT_TRUE(QFile::exists(at("Docs/mine.txt")));
    // Everything already gone: nothing to do.
    EXPECT_TRUE(remove_relay_directory_destination(result.record, false, &error));
}

TEST_F(RelayDirectoryDestinationTest, BundleWithoutFoldersRecordsNone) {
    manifest.directories.clear();
    manifest.files = {{uuid(), 1, "mine.txt", ""}};
    const RelayDirectoryDestinationResult result = create();
    EXPECT_TRUE(result.record.value("directories").toArray().isEmpty());
    EXPECT_EQ(result.file_paths, QStringList({at("mine.txt")}));
    QString error;
    EXPECT_TRUE(remove_relay_directory_destination(result.record, false, &error));
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList({"Docs"}));
}

TEST_F(RelayDirectoryDestinationTest, RemovalLeavesAloneWhatOthersChanged) {
    struct Case {
        const char* name;
        std::function<void(RelayDirectoryDestinationTest&, QJsonObject&)> change;
        bool ok;
        QString error;
        QStringList left;
    };
    const auto set_path = [](QJsonObject& record, qsizetype index, const QString& path) {
        QJsonArray directories = record.value("directories").toArray();
        QJsonObject entry = directories.at(index).toObject();
        entry.insert("path", path);
        directories.replace(index, entry);
        record.insert("directories", directories);
    };
    const std::vector<Case> cases = {
        {"a folder the user filled stays with its parents while the other empty ones go",
         [](auto& t, auto&) { ASSERT_TRUE(test_support::write_file(t.at("Docs (2)/sub/note.txt"), "x")); }, true, "",
         {"Docs (2)", "Docs (2)/sub"}},
        {"a folder replaced by another of the same name is kept, and so is its parent",
         [](auto& t, auto&) {
             ASSERT_TRUE(QDir().rename(t.at("Docs (2)/sub"), t.at("moved")));
             ASSERT_TRUE(QDir().mkdir(t.at("Docs (2)/sub")));
         },
         false, kRelayDestinationFolderChanged, {"Docs (2)", "Docs (2)/sub"}},
        {"a link in place of a folder counts as changed and is not followed",
         [](auto& t, auto&) {
             ASSERT_TRUE(QDir().rmdir(t.at("Other")));
             ASSERT_TRUE(QDir().mkdir(t.at("elsewhere")));
             ASSERT_TRUE(QFile::link(t.at("elsewhere"), t.at("Other")));
         },
         false, kRelayDestinationFolderChanged, {"Other"}}, // the link, still leading to its folder
        {"a folder the user removed already is skipped", [](auto& t, auto&) { ASSERT_TRUE(QDir().rmdir(t.at("Other"))); },
         true, "", {}},
        {"a record whose folder escapes the root through dot segments stops the walk",
         [&](auto& t, auto& record) { set_path(record, 3, t.root + "/../outside"); }, false, "",
         {"Docs (2)", "Docs (2)/sub", "Docs (2)/empty", "Other"}},
        {"a record naming a sibling that shares the root's prefix stops the walk",
         [&](auto& t, auto& record) { set_path(record, 3, t.root + "2/empty"); }, false, "",
         {"Docs (2)", "Docs (2)/sub", "Docs (2)/empty", "Other"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayDirectoryDestinationResult result = create();
        ASSERT_TRUE(result.ok);
        c.change(*this, result.record);
        QString error = QStringLiteral("stale");
        EXPECT_EQ(remove_relay_directory_destination(result.record, false, &error), c.ok);
        EXPECT_EQ(error, c.error.isEmpty() ? QString() : c.error);
        EXPECT_EQ(created(), c.left);
        EXPECT_TRUE(QFile::exists(at("Docs/mine.txt")));
        ASSERT_TRUE(QDir(root).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(at("Docs")));
        ASSERT_TRUE(test_support::write_file(at("Docs/mine.txt"), "mine"));
    }
}

TEST_F(RelayDirectoryDestinationTest, ReplacedRootIsRefusedWithoutTouchingAnything) {
    const RelayDirectoryDestinationResult result = create();
    ASSERT_TRUE(QDir().rename(root, root + "-moved"));
    ASSERT_TRUE(QDir().mkpath(at("Other")));
    QString error;
    EXPECT_FALSE(verify_relay_directory_destination(result.record, &error));
    EXPECT_EQ(error, kRelayDestinationChanged);
    error.clear();
    EXPECT_FALSE(remove_relay_directory_destination(result.record, false, &error));
    EXPECT_EQ(error, kRelayDestinationChanged);
    EXPECT_TRUE(exists("Other"));
    EXPECT_TRUE(QFileInfo(root + "-moved/Other").isDir());
}

TEST_F(RelayDirectoryDestinationTest, VerificationOpensOnlyTheFoldersOnTheTargetsWay) {
    const RelayDirectoryDestinationResult result = create();
    // The old folder stays elsewhere so its file id cannot be handed to the new one.
    ASSERT_TRUE(QDir().rename(at("Other"), at("moved")));
    ASSERT_TRUE(QDir().mkdir(at("Other")));
    struct Case {
        const char* name;
        QString target;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"a target below unchanged folders", at("Docs (2)/sub/a.txt"), true},
        {"a target directly in the root", at("top.txt"), true},
        {"a target below the replaced folder", at("Other/x"), false},
        {"every folder", QString(), false},
        {"a target outside the root", root + "2/x", false},
        {"the root itself", root, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_EQ(verify_relay_directory_destination(result.record, &error, c.target), c.ok);
        EXPECT_EQ(error, c.ok ? QString() : QString::fromLatin1(kRelayDestinationChanged));
    }
    QJsonObject no_root = result.record;
    no_root.remove("root_identity");
    EXPECT_FALSE(verify_relay_directory_destination(no_root, nullptr));
    // A recorded folder outside the root fails even when the target does not lead through it.
    QJsonArray directories = result.record.value("directories").toArray();
    QJsonObject escaping = directories.at(1).toObject();
    escaping.insert("path", root + "/Docs (2)/../../elsewhere");
    directories.replace(1, escaping);
    QJsonObject escaped = result.record;
    escaped.insert("directories", directories);
    QString error;
    EXPECT_FALSE(verify_relay_directory_destination(escaped, &error, at("Docs (2)/sub/a.txt")));
    EXPECT_EQ(error, kRelayDestinationChanged);
}

TEST_F(RelayDirectoryDestinationTest, FailedCreationRollsBackEveryFolderItMade) {
    ASSERT_TRUE(test_support::write_file(at("a-file"), "x"));
    relay::RelayBundleManifest broken;
    broken.version = 2;
    broken.directories = {{uuid(), uuid(), "orphan"}};
    struct Case {
        const char* name;
        QString root;
        relay::RelayBundleManifest manifest;
        // Called before each folder's directory flush; false fails that flush.
        std::function<bool(int flush)> on_flush;
        QString error;
        QStringList left;
    };
    const std::vector<Case> cases = {
        {"a missing root", at("missing"), manifest, {}, kRelayDestinationUnverifiable, {}},
        {"a root that is a file", at("a-file"), manifest, {}, kRelayDestinationUnverifiable, {}},
        {"the file system root", "/", manifest, {}, kRelayDestinationUnverifiable, {}},
        {"a manifest the plan refuses", root, broken, {}, "Directory transfer metadata is invalid.", {}},
        {"a flush that fails after the third folder", root, manifest, [](int flush) { return flush < 3; },
         kRelayDestinationNotDurable, {}},
        {"a planned name that appears meanwhile", root, manifest,
         [this](int flush) {
             if (flush == 1) {
                 EXPECT_TRUE(QDir().mkdir(at("Other")));
             }
             return true;
         },
         kRelayDestinationCreateFailed, {"Other"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int flushes = 0;
        FlushObserverScope scope([&](int, TransferFileFlushTarget target) {
            if (target != TransferFileFlushTarget::directory || !c.on_flush) return true;
            return c.on_flush(++flushes);
        });
        const RelayDirectoryDestinationResult result = create_relay_directory_destination(c.manifest, c.root);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        // Even the folders the bundle holds empty are rolled back; the user's own stay.
        EXPECT_EQ(created(), c.left);
        EXPECT_TRUE(QFile::exists(at("Docs/mine.txt")));
        if (c.on_flush) {
            EXPECT_GE(result.record.value("directories").toArray().size(), 1);
            EXPECT_EQ(result.record.value("root_path").toString(), root);
        }
        QDir().rmdir(at("Other"));
    }
}

} // namespace
} // namespace zorvan::native
