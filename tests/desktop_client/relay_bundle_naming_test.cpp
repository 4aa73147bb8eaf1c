#include "desktop_client/relay/relay_bundle_naming.h"

#include <gtest/gtest.h>

#include <QUuid>

#include <vector>

namespace zorvan::desktop::relay {
namespace {

QString uuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

RelayBundleManifest flat(const QStringList& names) {
    RelayBundleManifest manifest;
    for (const QString& name : names) manifest.files.append({uuid(), 1, name, ""});
    return manifest;
}

TEST(RelayBundleNamingPlans, FlatPlanTable) {
    struct Case {
        const char* name;
        RelayBundleManifest manifest;
        QStringList names;
        QString error;
    };
    RelayBundleManifest tree;
    tree.version = 2;
    tree.files = {{uuid(), 1, "a", ""}};
    // 255 bytes whose two-byte stem finds no room beside the marker: the collision name starts with
    // the marker's space.
    const QString long_extension = QString(QChar(0x00E9)) + "." + QString(252, 'e');
    const std::vector<Case> cases = {
        {"same letters in three cases", flat({"Report.pdf", "report.pdf", "REPORT.PDF"}),
         {"Report.pdf", "report (2).pdf", "REPORT (3).PDF"}, ""},
        {"distinct names", flat({"a", "b"}), {"a", "b"}, ""},
        {"collision name that no longer validates", flat({long_extension, long_extension}), {},
         "Bundle file name cannot be safely stored."},
        {"version 2 refused", tree, {}, "Bundle manifest is invalid."},
        {"unreadable manifest", RelayBundleManifest{}, {}, "Bundle manifest is invalid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RelayBundleFileNamePlan plan = plan_relay_bundle_file_names(c.manifest);
        EXPECT_EQ(plan.ok, c.error.isEmpty());
        EXPECT_EQ(plan.error, c.error);
        if (plan.ok) {
            EXPECT_EQ(plan.names, c.names);
        }
    }
}

TEST(RelayBundleNamingPlans, LayoutPlanNamesFoldersBeforeFilesPerParent) {
    RelayBundleManifest manifest;
    manifest.version = 2;
    const QString docs = uuid();
    const QString other = uuid();
    const QString same_in_docs = uuid();
    const QString same_in_docs_again = uuid();
    const QString a = uuid();
    const QString b = uuid();
    const QString c = uuid();
    manifest.directories = {
        {docs, "", "Docs"},
        {other, "", "a:b."},
        {same_in_docs, docs, "x"},
        {same_in_docs_again, docs, "x"},
        {a, same_in_docs, "y"},
        {b, other, "x"},
        {c, a, "..."},
    };
    manifest.files = {
        {uuid(), 1, "Docs", ""},    // a file named like a folder in the same parent
        {uuid(), 1, "deep.txt", c}, // four levels deep
        {uuid(), 1, "top", ""},
    };
    const RelayBundleLayoutPlan plan = plan_relay_bundle_layout(manifest, {"docs", "Top"});
    ASSERT_TRUE(plan.ok) << plan.error.toStdString();
    // "docs" exists in the root already: the planned top-level folder moves to its " (2)" name.
    EXPECT_EQ(plan.directory_paths.value(docs), "Docs (2)");
    EXPECT_EQ(plan.directory_paths.value(other), "a_b");
    EXPECT_EQ(plan.directory_paths.value(same_in_docs), "Docs (2)/x");
    EXPECT_EQ(plan.directory_paths.value(same_in_docs_again), "Docs (2)/x (2)");
    EXPECT_EQ(plan.directory_paths.value(b), "a_b/x");
    EXPECT_EQ(plan.directory_paths.value(c), "Docs (2)/x/y/file");
    EXPECT_EQ(plan.file_paths, QStringList({"Docs (3)", "Docs (2)/x/y/file/deep.txt", "top (2)"}));

    RelayBundleManifest broken;
    broken.version = 2;
    EXPECT_EQ(plan_relay_bundle_layout(broken, {}).error, "Directory transfer metadata is invalid.");
    // A flat manifest lays out at the top level under its names in form C.
    const RelayBundleLayoutPlan flat_plan = plan_relay_bundle_layout(flat({"a", "A"}), {});
    EXPECT_EQ(flat_plan.file_paths, QStringList({"a", "A (2)"}));
}

} // namespace
} // namespace zorvan::desktop::relay
