#include "native_relay/relay_directory_selection.h"

#include "desktop_client/relay/relay_bundle_manifest.h"
#include "native_relay/local_relay_source.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <vector>

namespace zorvan::native {
namespace {

using test_support::write_file;
namespace relay = desktop::relay;

class RelaySelectionScanTest : public ::testing::Test {
protected:
    QString path(const QString& relative) const { return dir_.filePath(relative); }
    void make_dir(const QString& relative) { ASSERT_TRUE(QDir(dir_.path()).mkpath(relative)); }
    void make_file(const QString& relative, const QByteArray& bytes) { ASSERT_TRUE(write_file(path(relative), bytes)); }
    void make_link(const QString& target, const QString& relative) { ASSERT_TRUE(QFile::link(target, path(relative))); }

    QTemporaryDir dir_;
};

QStringList file_names(const RelaySelectionScanResult& result) {
    QStringList names;
    for (const auto& file : result.manifest.files) names << file.file_name;
    return names;
}

TEST_F(RelaySelectionScanTest, WalksAFolderTreeLeavingOutLinksAndOtherItems) {
    make_dir("pick/sub");
    make_file("pick/a.txt", "abc");
    make_file("pick/sub/b.txt", "bb");
    make_file("pick/sub/empty", "");
    make_link(path("pick/a.txt"), "pick/file-link");
    make_link(path("pick/sub"), "pick/dir-link");
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("pick/fifo")).constData(), 0600), 0);

    // The same folder twice (once with a dot segment) and a file inside it: one folder, scanned once.
    const RelaySelectionScanResult result = scan_relay_selection(
        {path("pick"), path("pick/a.txt"), dir_.path() + "/./pick/", path("pick")}, {});
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_TRUE(result.error.isEmpty());
    ASSERT_EQ(result.manifest.directories.size(), 2);
    EXPECT_EQ(result.manifest.directories[0].name, "pick");
    EXPECT_TRUE(result.manifest.directories[0].parent_id.isEmpty());
    EXPECT_EQ(result.manifest.directories[1].name, "sub");
    EXPECT_EQ(result.manifest.directories[1].parent_id, result.manifest.directories[0].directory_id);
    EXPECT_EQ(file_names(result), QStringList({"a.txt", "b.txt", "empty"}));
    EXPECT_EQ(result.manifest.files[0].parent_id, result.manifest.directories[0].directory_id);
    EXPECT_EQ(result.manifest.files[2].size, 0);
    EXPECT_EQ(result.warnings, QStringList({path("pick/dir-link") + ": Links are not transferred.",
                                            path("pick/fifo") + ": This item type is not supported.",
                                            path("pick/file-link") + ": Links are not transferred."}));

    // The manifest reads back, and every snapshot still names its file.
    const auto manifest = relay::parse_relay_bundle_manifest(relay::relay_bundle_manifest_to_json(result.manifest));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->version, 2);
    ASSERT_EQ(result.files.size(), 3);
    for (qsizetype i = 0; i < result.files.size(); ++i) {
        const relay::RelayFileSnapshot& file = result.files[i];
        SCOPED_TRACE(file.local_path.toStdString());
        EXPECT_EQ(file.source_id, result.manifest.files[i].child_id);
        EXPECT_EQ(file.size, result.manifest.files[i].size);
        EXPECT_GT(file.last_modified_ms, 0);
        // The send opens each file again through the relay source with the recorded identity.
        LocalRelaySource source(file.local_path, file.source_id, file.source_identity_json, false);
        QString error;
        ASSERT_TRUE(source.open(&error)) << error.toStdString();
        const RelaySourceIdentity recorded{file.source_id, file.size, file.last_modified_ms, file.source_identity_json};
        EXPECT_TRUE(source.verify_identity(recorded, &error)) << error.toStdString();
    }
    // A file rewritten after the scan no longer verifies against its snapshot.
    const relay::RelayFileSnapshot& rewritten = result.files[0];
    ASSERT_TRUE(write_file(rewritten.local_path, "longer contents than before"));
    LocalRelaySource source(rewritten.local_path, rewritten.source_id, QString(), false);
    QString error;
    ASSERT_TRUE(source.open(&error)) << error.toStdString();
    EXPECT_FALSE(source.verify_identity(
        {rewritten.source_id, rewritten.size, rewritten.last_modified_ms, rewritten.source_identity_json}, &error));
    EXPECT_EQ(error, QString::fromLatin1(kRelaySourceChangedText));
    EXPECT_EQ(result.files[1].local_path, path("pick/sub/b.txt"));
}

TEST_F(RelaySelectionScanTest, PicksCompareExactlyAndLinkedAncestorsAreRefused) {
    make_dir("Docs");
    make_dir("docs");
    make_file("docs/x", "x");
    make_file("Docs/y", "y");
    make_link(path("docs"), "via");
    const RelaySelectionScanResult result =
        scan_relay_selection({path("Docs"), path("docs/x"), path("via/x")}, {});
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(file_names(result), QStringList({"y", "x"}));
    EXPECT_EQ(result.warnings, QStringList({path("via/x") + ": This item's source ancestors cannot be read safely."}));
}

TEST_F(RelaySelectionScanTest, StoppingErrorsTable) {
    make_dir("pick/sub");
    make_file("pick/a.txt", "abc");
    make_file("pick/sub/b.txt", "bb");
    make_link(path("pick/a.txt"), "only-link");
    struct Case {
        const char* name;
        QStringList picks;
        std::function<bool()> cancelled;
        RelaySelectionScanSeams seams;
        QString error;
    };
    int calls = 0;
    const auto cancel_after = [&calls](int allowed) {
        calls = 0;
        return [&calls, allowed] { return ++calls > allowed; };
    };
    RelaySelectionScanSeams swap_folder;
    swap_folder.between_steps = [this](RelaySelectionScanStep step, const QString& at) {
        if (step != RelaySelectionScanStep::directory_listed || at != path("pick/sub")) return;
        ASSERT_TRUE(QDir(dir_.path()).rename("pick/sub", "pick/sub-old"));
        ASSERT_TRUE(QDir(dir_.path()).mkdir("pick/sub"));
    };
    RelaySelectionScanSeams swap_file;
    swap_file.between_steps = [this](RelaySelectionScanStep step, const QString& at) {
        if (step != RelaySelectionScanStep::item_inspected || at != path("pick/a.txt")) return;
        ASSERT_TRUE(write_file(path("pick/a.new"), "abc"));
        ASSERT_EQ(::rename(QFile::encodeName(path("pick/a.new")).constData(),
                           QFile::encodeName(path("pick/a.txt")).constData()),
                  0);
    };
    RelaySelectionScanSeams swap_parent;
    swap_parent.between_steps = [this](RelaySelectionScanStep step, const QString& at) {
        if (step != RelaySelectionScanStep::item_inspected || at != path("pick/a.txt")) return;
        ASSERT_TRUE(QDir(dir_.path()).rename("pick", "pick-old"));
        ASSERT_TRUE(QDir(dir_.path()).mkpath("pick/sub"));
    };
    const std::vector<Case> cases = {
        {"cancelled before the first item", {path("pick")}, [] { return true; }, {}, "Folder selection canceled."},
        {"cancelled while listing", {path("pick")}, cancel_after(2), {}, "Folder selection canceled."},
        {"folder swapped after its listing", {path("pick")}, {}, swap_folder,
         "A selected source folder changed. Select the files and folders again."},
        {"file replaced between lookup and open", {path("pick")}, {}, swap_file,
         "A selected source changed. Select the files and folders again."},
        // The file is gone from the new folder and left out; the next item finds its folder changed.
        {"parent folder swapped under a file", {path("pick")}, {}, swap_parent,
         "A selected source folder changed. Select the files and folders again."},
        {"only a link", {path("only-link")}, {}, {}, "No transferable files or folders were selected."},
        {"nothing that exists", {path("absent")}, {}, {}, "No transferable files or folders were selected."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RelaySelectionScanResult result = scan_relay_selection(c.picks, c.cancelled, c.seams);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        // Undo the swaps for the next case.
        if (QFileInfo::exists(path("pick-old"))) {
            ASSERT_TRUE(QDir(path("pick")).removeRecursively());
            ASSERT_TRUE(QDir(dir_.path()).rename("pick-old", "pick"));
        }
        if (QFileInfo::exists(path("pick/sub-old"))) {
            ASSERT_TRUE(QDir(path("pick/sub")).removeRecursively());
            ASSERT_TRUE(QDir(dir_.path()).rename("pick/sub-old", "pick/sub"));
        }
    }
    const RelaySelectionScanResult left_out = scan_relay_selection({path("only-link")}, {});
    EXPECT_EQ(left_out.warnings, QStringList({path("only-link") + ": Links are not transferred."}));
}

TEST_F(RelaySelectionScanTest, DirectoryDepthLimit) {
    QString deepest = "pick";
    for (int level = 2; level <= 128; ++level) deepest += QStringLiteral("/d");
    make_dir(deepest);
    make_file(deepest + "/file", "f"); // a file at depth 129 is fine
    const RelaySelectionScanResult within = scan_relay_selection({path("pick")}, {});
    ASSERT_TRUE(within.ok) << within.error.toStdString();
    EXPECT_EQ(within.manifest.directories.size(), 128);
    EXPECT_TRUE(relay::parse_relay_bundle_manifest(relay::relay_bundle_manifest_to_json(within.manifest)));

    make_dir(deepest + "/d"); // a directory at depth 129
    const RelaySelectionScanResult beyond = scan_relay_selection({path("pick")}, {});
    EXPECT_FALSE(beyond.ok);
    EXPECT_EQ(beyond.error, "The selected tree exceeds the directory depth limit.");
}

// Picked one by one at the top level, so that 10000 entries stay within the metadata limit.
TEST_F(RelaySelectionScanTest, FileStreamLimitCountsOnlyNonEmptyFiles) {
    make_dir("pick");
    QStringList picks;
    for (int i = 0; i < 10000; ++i) {
        const QString name = QStringLiteral("pick/%1").arg(i, 5, 10, QLatin1Char('0'));
        make_file(name, "x");
        picks << path(name);
    }
    make_file("pick/empty", "");
    picks << path("pick/empty");
    const RelaySelectionScanResult within = scan_relay_selection(picks, {});
    ASSERT_TRUE(within.ok) << within.error.toStdString();
    EXPECT_EQ(within.files.size(), 10001);

    make_file("pick/g", "y");
    picks << path("pick/g");
    const RelaySelectionScanResult beyond = scan_relay_selection(picks, {});
    EXPECT_FALSE(beyond.ok);
    EXPECT_EQ(beyond.error, "The selection exceeds the Relay file-stream limit.");
}

TEST_F(RelaySelectionScanTest, MetadataLimitStopsATreeOfManyFiles) {
    make_dir("pick");
    // Each entry inside a folder costs about 135 bytes of metadata: 8000 of them pass 1 MiB.
    for (int i = 0; i < 8000; ++i) make_file(QStringLiteral("pick/%1").arg(i, 5, 10, QLatin1Char('0')), "");
    const RelaySelectionScanResult result = scan_relay_selection({path("pick")}, {});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "The selected tree exceeds the transfer metadata limit.");
}

} // namespace
} // namespace zorvan::native
