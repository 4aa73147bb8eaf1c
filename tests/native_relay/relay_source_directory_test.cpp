#include "native_relay/relay_source_directory.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

namespace zorvan::native {
namespace {

using test_support::write_file;

TEST(RelaySourceDirectory, IdentitiesAndHeldChains) {
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath("a/b"));
    ASSERT_TRUE(write_file(dir.filePath("a/file"), "x"));
    ASSERT_TRUE(QFile::link(dir.filePath("a"), dir.filePath("link")));

    const auto folder = inspect_source_item(dir.filePath("a"));
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->is_directory);
    EXPECT_FALSE(folder->is_regular_file);
    EXPECT_EQ(inspect_source_item(dir.filePath("a")), folder);
    const auto file = inspect_source_item(dir.filePath("a/file"));
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->is_regular_file);
    const auto link = inspect_source_item(dir.filePath("link"));
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->is_reparse_point);
    EXPECT_FALSE(link->is_directory);
    EXPECT_FALSE(inspect_source_item(dir.filePath("none")));

    // The chain of a file's folders; a link anywhere in it gives none.
    const auto ancestors = open_source_ancestors(dir.filePath("a/file"));
    ASSERT_TRUE(ancestors);
    EXPECT_EQ(ancestors->path, dir.filePath("a"));
    EXPECT_TRUE(ancestors->still_matches());
    EXPECT_FALSE(open_source_ancestors(dir.filePath("link/file")));
    EXPECT_FALSE(open_source_directory(dir.filePath("link"), ancestors->parent, *link, true));
    const auto root_chain = open_source_ancestors("/");
    ASSERT_TRUE(root_chain);
    EXPECT_EQ(root_chain->path, "/");
    EXPECT_FALSE(root_chain->parent);

    // Listing: an empty folder lists as empty; a folder moved away and replaced no longer matches.
    const auto b_identity = inspect_source_item(dir.filePath("a/b"));
    const auto b = open_source_directory(dir.filePath("a/b"), ancestors, *b_identity, true);
    ASSERT_TRUE(b);
    QStringList children;
    bool cancelled = false;
    EXPECT_TRUE(list_source_directory(*b, children, {}, cancelled));
    EXPECT_TRUE(children.isEmpty());
    children.clear();
    EXPECT_TRUE(list_source_directory(*ancestors, children, {}, cancelled));
    children.sort();
    EXPECT_EQ(children, QStringList({dir.filePath("a/b"), dir.filePath("a/file")}));
    children.clear();
    EXPECT_FALSE(list_source_directory(*ancestors, children, [] { return true; }, cancelled));
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(children.size(), 1);

    ASSERT_TRUE(QDir(dir.path()).rename("a/b", "a/b-old"));
    ASSERT_TRUE(QDir(dir.path()).mkdir("a/b"));
    EXPECT_FALSE(b->still_matches());
    EXPECT_TRUE(ancestors->still_matches());
    EXPECT_FALSE(open_source_directory(dir.filePath("a/b"), ancestors, *b_identity, false));
}

TEST(RelaySourceDirectory, FolderWithoutReadPermissionDoesNotList) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath("closed"));
    const auto chain = open_source_ancestors(dir.filePath("closed/x"));
    ASSERT_TRUE(chain);
    ASSERT_TRUE(QFile::setPermissions(dir.filePath("closed"), QFileDevice::ExeOwner));
    QStringList children;
    bool cancelled = false;
    EXPECT_FALSE(list_source_directory(*chain, children, {}, cancelled));
    EXPECT_FALSE(cancelled);
    QFile::setPermissions(dir.filePath("closed"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

} // namespace
} // namespace zorvan::native
