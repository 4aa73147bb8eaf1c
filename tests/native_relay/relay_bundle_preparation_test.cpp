#include "native_relay/relay_bundle_preparation.h"

#include "desktop_client/relay/relay_bundle_link.h"
#include "desktop_client/relay/relay_bundle_manifest.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <vector>

namespace zorvan::native {
namespace {

namespace relay = desktop::relay;
using relay::RelayBundleLocalState;
using relay::RelayFileSnapshot;

QString uuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

RelayFileSnapshot source(const QString& name, std::int64_t size) {
    RelayFileSnapshot file;
    file.local_path = "/data/" + name;
    file.display_name = name;
    file.size = size;
    file.source_id = uuid();
    return file;
}

RelayBundleLocalState state_for(const QList<RelayFileSnapshot>& sources) {
    RelayBundleLocalState state;
    state.bundle_id = uuid();
    for (qsizetype i = 0; i < sources.size(); ++i) {
        relay::RelayBundleLocalChild child;
        child.ordinal = static_cast<std::int32_t>(i);
        child.child_id = uuid();
        child.size = sources.at(i).size;
        state.total_size += child.size;
        state.children.push_back(child);
    }
    return state;
}

const RelayBundleSourceCheck kAlwaysSame = [](RelayFileSnapshot*, QString*) { return true; };

QJsonObject tree_for(const QList<RelayFileSnapshot>& sources, QString* directory_id = nullptr) {
    relay::RelayBundleManifest tree;
    tree.version = 2;
    const QString folder = uuid();
    tree.directories = {{folder, "", "Docs"}};
    for (const RelayFileSnapshot& file : sources) tree.files.append({uuid(), file.size, file.display_name, folder});
    if (directory_id != nullptr) *directory_id = folder;
    return relay::relay_bundle_manifest_to_json(tree);
}

TEST(RelayBundlePreparationTest, FailureSentencesTable) {
    const QList<RelayFileSnapshot> files = {source("a.txt", 5), source("b.txt", 0)};
    const RelayBundleLocalState good = state_for(files);
    struct Case {
        const char* name;
        RelayBundleLocalState state;
        QList<RelayFileSnapshot> sources;
        RelayBundleSourceCheck check;
        QJsonObject tree;
        QString error;
        int expected_checks; // -1: not counted
    };
    RelayBundleLocalState no_id = good;
    no_id.bundle_id.clear();
    RelayBundleLocalState wrong_ordinal = good;
    wrong_ordinal.children[1].ordinal = 2;
    RelayBundleLocalState wrong_size = good;
    wrong_size.children[0].size = 6;
    RelayBundleLocalState no_child_id = good;
    no_child_id.children[0].child_id.clear();
    RelayBundleLocalState other_total = good;
    other_total.total_size = 6;
    RelayBundleLocalState one_child = good;
    one_child.children.pop_back();
    QJsonObject tree_one_fewer = tree_for({files.at(0)});
    QList<RelayFileSnapshot> renamed = files;
    renamed[1].display_name = "c.txt";
    const RelayBundleSourceCheck refusing = [](RelayFileSnapshot*, QString* error) {
        *error = "a.txt changed while Zorvanta was reading it.";
        return false;
    };
    const std::vector<Case> cases = {
        {"missing bundle id", no_id, files, kAlwaysSame, {}, "Relay bundle metadata is incomplete.", 0},
        {"no sources and no tree", state_for({}), {}, kAlwaysSame, {}, "Relay bundle metadata is incomplete.", 0},
        {"tree lists one file fewer", good, files, kAlwaysSame, tree_one_fewer,
         "Relay bundle metadata is incomplete.", 0},
        {"tree that does not parse", good, files, kAlwaysSame, QJsonObject{{"version", 7}},
         "Relay bundle metadata is incomplete.", 0},
        {"child count differs", one_child, files, kAlwaysSame, {}, "Relay bundle metadata is incomplete.", 0},
        {"no source check", good, files, {}, {}, "Relay bundle metadata is incomplete.", -1},
        {"source check refuses", good, files, refusing, {}, "a.txt changed while Zorvanta was reading it.", 1},
        {"ordinal out of place", wrong_ordinal, files, kAlwaysSame, {}, "Relay bundle child metadata is invalid.", 2},
        {"child size differs", wrong_size, files, kAlwaysSame, {}, "Relay bundle child metadata is invalid.", 1},
        {"child without id", no_child_id, files, kAlwaysSame, {}, "Relay bundle child metadata is invalid.", 1},
        {"name changed after selection", good, renamed, kAlwaysSame, tree_for(files),
         "The selected folder inventory changed. Select it again.", 2},
        {"total differs", other_total, files, kAlwaysSame, {}, "Relay bundle size changed. Select the files again.",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int checks = 0;
        RelayBundleSourceCheck counted;
        if (c.check) {
            counted = [&checks, &c](RelayFileSnapshot* file, QString* error) {
                ++checks;
                return c.check(file, error);
            };
        }
        const RelayBundlePreparation result = prepare_relay_bundle_send(c.state, c.sources, counted, c.tree);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        EXPECT_TRUE(result.prepared.isEmpty());
        if (c.expected_checks >= 0) {
            EXPECT_EQ(checks, c.expected_checks);
        }
    }
}

TEST(RelayBundlePreparationTest, PlainSelectionGivesAVersionOneRecordWhoseKeyAppearsOnlyAsJobKey) {
    const QList<RelayFileSnapshot> files = {source("a.txt", 5)};
    const RelayBundleLocalState state = state_for(files);
    const RelayBundleSourceCheck touching = [](RelayFileSnapshot* file, QString*) {
        file->last_modified_ms = 1234; // the check may refresh the snapshot
        return true;
    };
    const RelayBundlePreparation result = prepare_relay_bundle_send(state, files, touching, {});
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    const QJsonObject& p = result.prepared;
    EXPECT_EQ(p.keys(), QStringList({"cancel_capability", "finalize_capability", "job_key", "locator",
                                     "manifest_ciphertext", "manifest_version", "sources", "uploader_grants",
                                     "version"}));
    EXPECT_EQ(p.value("version").toInt(), 1);
    EXPECT_EQ(p.value("manifest_version").toInt(), 1);
    EXPECT_EQ(p.value("sources").toArray().size(), 1);
    EXPECT_EQ(p.value("sources").toArray().at(0).toObject().value("last_modified_ms").toVariant().toLongLong(), 1234);
    EXPECT_EQ(p.value("uploader_grants").toArray().size(), 1);
    EXPECT_EQ(relay::base64url_decode_canonical(p.value("uploader_grants").toArray().at(0).toString()).size(), 32);

    const QByteArray key = relay::base64url_decode_canonical(p.value("job_key").toString());
    ASSERT_EQ(key.size(), 32);
    const QString locator = p.value("locator").toString();
    EXPECT_EQ(locator.size(), 22);
    EXPECT_EQ(p.value("finalize_capability").toString(),
              relay::base64url_encode(relay::derive_relay_bundle_finalize_capability(key)));
    EXPECT_EQ(p.value("cancel_capability").toString(),
              relay::base64url_encode(relay::derive_relay_bundle_cancel_capability(key)));
    const auto manifest = relay::open_relay_bundle_manifest(
        relay::base64url_decode_canonical(p.value("manifest_ciphertext").toString()), key, locator, 1);
    ASSERT_TRUE(manifest);
    ASSERT_EQ(manifest->files.size(), 1);
    EXPECT_EQ(manifest->files[0].child_id, state.children[0].child_id);
    EXPECT_EQ(manifest->files[0].file_name, "a.txt");
    EXPECT_TRUE(manifest->files[0].parent_id.isEmpty());

    // The key text stands in the record once, under job_key, and in no other member.
    QJsonObject without_key = p;
    without_key.remove("job_key");
    const QByteArray rest = QJsonDocument(without_key).toJson(QJsonDocument::Compact);
    EXPECT_FALSE(rest.contains(p.value("job_key").toString().toLatin1()));
    EXPECT_FALSE(rest.contains(key.toHex()));

    const RelayBundlePreparation again = prepare_relay_bundle_send(state, files, kAlwaysSame, {});
    ASSERT_TRUE(again.ok);
    for (const char* member : {"job_key", "locator", "manifest_ciphertext", "finalize_capability"}) {
        SCOPED_TRACE(member);
        EXPECT_NE(again.prepared.value(member), p.value(member));
    }
    EXPECT_NE(again.prepared.value("uploader_grants"), p.value("uploader_grants"));
}

TEST(RelayBundlePreparationTest, FolderSelectionsKeepTheirTreeAndEmptyFiles) {
    const QList<RelayFileSnapshot> files = {source("a.txt", 5), source("empty", 0)};
    QString folder;
    const QJsonObject tree = tree_for(files, &folder);
    const RelayBundlePreparation result = prepare_relay_bundle_send(state_for(files), files, kAlwaysSame, tree);
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.prepared.value("manifest_version").toInt(), 2);
    const QByteArray key = relay::base64url_decode_canonical(result.prepared.value("job_key").toString());
    const auto manifest = relay::open_relay_bundle_manifest(
        relay::base64url_decode_canonical(result.prepared.value("manifest_ciphertext").toString()), key,
        result.prepared.value("locator").toString(), 2);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->directories.size(), 1);
    EXPECT_EQ(manifest->files[1].size, 0);
    EXPECT_EQ(manifest->files[1].parent_id, folder);

    // Only empty folders: no sources, no children, total 0.
    relay::RelayBundleManifest only_folders;
    only_folders.version = 2;
    only_folders.directories = {{uuid(), "", "Empty"}};
    const RelayBundlePreparation empty = prepare_relay_bundle_send(
        state_for({}), {}, kAlwaysSame, relay::relay_bundle_manifest_to_json(only_folders));
    ASSERT_TRUE(empty.ok) << empty.error.toStdString();
    EXPECT_TRUE(empty.prepared.value("sources").toArray().isEmpty());
    EXPECT_TRUE(empty.prepared.value("uploader_grants").toArray().isEmpty());
    EXPECT_EQ(empty.prepared.value("manifest_version").toInt(), 2);
}

TEST(RelayBundlePayloadHelpers, BundleIdOfPayloadAndListHelpers) {
    RelayBundleLocalState state = state_for({source("a", 1)});
    state.children[0].state = relay::RelayTransferState::paused;
    const QJsonObject safe = relay::relay_bundle_local_state_to_json(state);
    EXPECT_EQ(relay_bundle_id_of_payload({{"bundle_safe_state", safe}}), state.bundle_id);
    EXPECT_EQ(relay_bundle_id_of_payload({{"bundle_safe_state", safe}, {"bundle_parent_transfer_id", " " + state.bundle_id}}),
              state.bundle_id);
    EXPECT_TRUE(relay_bundle_id_of_payload({{"bundle_safe_state", safe}, {"bundle_parent_transfer_id", uuid()}}).isEmpty());
    EXPECT_TRUE(relay_bundle_id_of_payload({{"bundle_safe_state", QJsonObject()}}).isEmpty());
    EXPECT_TRUE(payload_belongs_to_bundle({{"bundle_safe_state", safe}}, state.bundle_id, state.bundle_id));
    EXPECT_FALSE(payload_belongs_to_bundle({{"bundle_safe_state", safe}}, state.bundle_id, uuid()));
    EXPECT_EQ(resume_paused_bundle_children(state).children[0].state, relay::RelayTransferState::queued);

    QStringList list{"a", "b", "a", "c"};
    move_string_to_end(list, "a");
    EXPECT_EQ(list, QStringList({"b", "c", "a"}));
    move_string_to_end(list, "");
    EXPECT_EQ(list, QStringList({"b", "c", "a"}));
    EXPECT_EQ(merge_string_lists({"a", "b"}, {"B", "", "a", "c", "c"}), QStringList({"a", "b", "B", "c"}));
}

} // namespace
} // namespace zorvan::native
