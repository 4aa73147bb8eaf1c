#include "desktop_client/relay/relay_bundle_manifest.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <limits>
#include <vector>

namespace zorvan::desktop::relay {
namespace {

QString uuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

QJsonObject file_json(const QString& id, const QJsonValue& size, const QString& name, const QJsonValue& parent = {}) {
    QJsonObject f{{"child_id", id}, {"size", size}, {"file_name", name}};
    if (!parent.isUndefined()) f.insert("parent_id", parent);
    return f;
}

QJsonObject dir_json(const QString& id, const QString& parent, const QString& name) {
    return {{"directory_id", id}, {"parent_id", parent}, {"name", name}};
}

QJsonObject v1(const QJsonArray& files) { return {{"version", 1}, {"files", files}}; }
QJsonObject v2(const QJsonArray& directories, const QJsonArray& files) {
    return {{"version", 2}, {"directories", directories}, {"files", files}};
}

// A chain of `levels` nested folders; the deepest has levels - 1 ancestors.
QJsonArray nested_folders(int levels) {
    QJsonArray directories;
    QString parent;
    for (int i = 0; i < levels; ++i) {
        const QString id = uuid();
        directories.append(dir_json(id, parent, QStringLiteral("d%1").arg(i)));
        parent = id;
    }
    return directories;
}

TEST(RelayBundleManifestReader, AcceptanceTable) {
    const QString a = uuid();
    const QString b = uuid();
    const QString d = uuid();
    const QString e = uuid();
    const QString max = QString::number(std::numeric_limits<std::int64_t>::max());
    const QString max_less_one = QString::number(std::numeric_limits<std::int64_t>::max() - 1);
    struct Case {
        const char* name;
        QJsonObject manifest;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"v1 one file", v1({file_json(a, "5", "a.txt")}), true},
        {"version 1.5", QJsonObject{{"version", 1.5}, {"files", QJsonArray{file_json(a, "5", "a.txt")}}}, false},
        {"version 3", QJsonObject{{"version", 3}, {"files", QJsonArray{file_json(a, "5", "a.txt")}}}, false},
        {"version as text", QJsonObject{{"version", "1"}, {"files", QJsonArray{file_json(a, "5", "a.txt")}}}, false},
        {"version 2.0", QJsonObject{{"version", 2.0}, {"directories", QJsonArray{}},
                                    {"files", QJsonArray{file_json(a, "5", "a", "")}}}, true},
        {"files not an array", QJsonObject{{"version", 1}, {"files", QJsonObject{}}}, false},
        {"v1 no files", v1({}), false},
        {"v2 only empty folders", v2({dir_json(d, "", "x")}, {}), true},
        {"v2 nothing at all", v2({}, {}), false},
        {"v2 without directories", QJsonObject{{"version", 2}, {"files", QJsonArray{file_json(a, "1", "a", "")}}},
         false},
        {"size as number", v1({file_json(a, 5, "a")}), false},
        {"size with leading zero", v1({file_json(a, "05", "a")}), false},
        {"size with plus", v1({file_json(a, "+5", "a")}), false},
        {"size minus zero", v1({file_json(a, "-0", "a")}), false},
        {"negative size", v1({file_json(a, "-5", "a")}), false},
        {"size with trailing space", v1({file_json(a, "5 ", "a")}), false},
        {"size zero", v1({file_json(a, "0", "a")}), true},
        {"repeated child id", v1({file_json(a, "1", "a"), file_json(a, "1", "b")}), false},
        {"child id equals a directory id", v2({dir_json(d, "", "x")}, {file_json(d, "1", "a", "")}), false},
        {"bad child id", v1({file_json("nope", "1", "a")}), false},
        {"v2 unknown parent", v2({dir_json(d, "", "x")}, {file_json(a, "1", "a", e)}), false},
        {"v2 file without parent_id", v2({dir_json(d, "", "x")}, {file_json(a, "1", "a")}), false},
        {"folder its own parent", v2({dir_json(d, d, "x")}, {}), false},
        {"two folders parents of each other", v2({dir_json(d, e, "x"), dir_json(e, d, "y")}, {}), false},
        {"repeated directory id", v2({dir_json(d, "", "x"), dir_json(d, "", "y")}, {}), false},
        {"directory not an object", v2({QJsonValue(5)}, {}), false},
        {"129 nested folders", v2(nested_folders(129), {}), true},
        {"130 nested folders", v2(nested_folders(130), {}), false},
        {"sizes summing to the maximum", v1({file_json(a, max_less_one, "a"), file_json(b, "1", "b")}), true},
        {"one byte more", v1({file_json(a, max, "a"), file_json(b, "1", "b")}), false},
        {"v1 name with trailing dot", v1({file_json(a, "1", "name.")}), false},
        {"v2 name with trailing dot", v2({}, {file_json(a, "1", "name.", "")}), true},
        {"v2 folder named with a colon", v2({dir_json(d, "", "a:b")}, {}), true},
        {"v2 folder named with a slash", v2({dir_json(d, "", "a/b")}, {}), false},
        {"over 1 MiB", v1({file_json(a, "1", "a"), file_json(b, "1", QString(1048576, 'x'))}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_relay_bundle_manifest(c.manifest).has_value(), c.accepted);
    }
}

TEST(RelayBundleManifestReader, WritesAndReadsBackTheSameRecord) {
    RelayBundleManifest manifest;
    manifest.version = 2;
    const QString d = uuid();
    manifest.directories = {{d, "", "Docs"}};
    manifest.files = {{uuid(), 3, "a.txt", d}, {uuid(), 0, "b", ""}};
    const QJsonObject json = relay_bundle_manifest_to_json(manifest);
    EXPECT_EQ(QJsonDocument(json).toJson(QJsonDocument::Compact).left(16), QByteArray("{\"directories\":["));
    EXPECT_EQ(json.value("files").toArray().at(0).toObject().value("size").toString(), "3");
    const auto parsed = parse_relay_bundle_manifest(json);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(relay_bundle_manifest_to_json(*parsed), json);
    // Version 1 writes neither parent ids nor folders.
    manifest.version = 1;
    const QJsonObject flat = relay_bundle_manifest_to_json(manifest);
    EXPECT_FALSE(flat.contains("directories"));
    EXPECT_FALSE(flat.value("files").toArray().at(0).toObject().contains("parent_id"));
}

TEST(RelayBundleManifestSealing, OpensOnlyForItsKeyLocatorAndLinkVersion) {
    const QByteArray key = generate_relay_bundle_key();
    const QString locator = generate_relay_bundle_locator();
    RelayBundleManifest flat;
    flat.files = {{uuid(), 5, "a.txt", ""}};
    RelayBundleManifest tree;
    tree.version = 2;
    tree.directories = {{uuid(), "", "Docs"}};
    tree.files = {{uuid(), 5, "a.txt", tree.directories[0].directory_id}};

    const QByteArray sealed = seal_relay_bundle_manifest(flat, key, locator);
    ASSERT_FALSE(sealed.isEmpty());
    const QByteArray json = QJsonDocument(relay_bundle_manifest_to_json(flat)).toJson(QJsonDocument::Compact);
    EXPECT_EQ(sealed.size(), json.size() + 40);
    const auto opened = open_relay_bundle_manifest(sealed, key, locator, 2);
    ASSERT_TRUE(opened);
    EXPECT_EQ(relay_bundle_manifest_to_json(*opened), relay_bundle_manifest_to_json(flat));

    QByteArray flipped_nonce = sealed;
    flipped_nonce[3] = static_cast<char>(flipped_nonce[3] ^ 0x10);
    EXPECT_FALSE(open_relay_bundle_manifest(sealed, key, generate_relay_bundle_locator(), 2));
    EXPECT_FALSE(open_relay_bundle_manifest(sealed, generate_relay_bundle_key(), locator, 2));
    EXPECT_FALSE(open_relay_bundle_manifest(flipped_nonce, key, locator, 2));
    EXPECT_FALSE(open_relay_bundle_manifest(sealed, key, locator.left(21), 2));

    const QByteArray sealed_tree = seal_relay_bundle_manifest(tree, key, locator);
    ASSERT_FALSE(sealed_tree.isEmpty());
    EXPECT_FALSE(open_relay_bundle_manifest(sealed_tree, key, locator, 1));
    RelayBundleLink link;
    link.valid = true;
    link.key = key;
    link.locator = locator;
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        link.version = version;
        EXPECT_EQ(open_relay_bundle_manifest_for_link(sealed, link).has_value(), version == 1);
        EXPECT_EQ(open_relay_bundle_manifest_for_link(sealed_tree, link).has_value(), version == 2);
    }
    link.valid = false;
    EXPECT_FALSE(open_relay_bundle_manifest_for_link(sealed, link));

    // Sealing refuses what the reader refuses, and a bad locator.
    RelayBundleManifest empty;
    EXPECT_TRUE(seal_relay_bundle_manifest(empty, key, locator).isEmpty());
    EXPECT_TRUE(seal_relay_bundle_manifest(flat, key, "short").isEmpty());
    EXPECT_TRUE(seal_relay_bundle_manifest(flat, key.left(31), locator).isEmpty());
    // A manifest that is not in canonical form still opens when its reading rules hold.
    const QByteArray spaced = QJsonDocument(relay_bundle_manifest_to_json(flat)).toJson(QJsonDocument::Indented);
    const QByteArray sealed_spaced = relay_bundle_seal(spaced, derive_relay_bundle_manifest_key(key),
                                                       relay_bundle_manifest_associated_data(locator));
    EXPECT_TRUE(open_relay_bundle_manifest(sealed_spaced, key, locator, 1));
}

} // namespace
} // namespace zorvan::desktop::relay
