#include "desktop_client/files/desktop_upload_source.h"

#include "upload_source_test_support.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

using namespace zorvan::desktop;
using namespace zorvan::file_test;

namespace {

DesktopUploadSourceIdentity basic_identity() {
    DesktopUploadSourceIdentity identity;
    identity.device_id = "66306";
    identity.file_id = "1234567";
    identity.size = 42;
    identity.last_write_stamp = 1700000000123456789LL;
    identity.change_stamp = 1700000001987654321LL;
    return identity;
}

DesktopUploadSourceIdentity generation_identity() {
    DesktopUploadSourceIdentity identity = basic_identity();
    identity.change_stamp = 0;
    identity.birth_stamp = -5;
    identity.data_generation = 4294967295U;
    return identity;
}

DesktopUploadSourceIdentity journal_identity() {
    DesktopUploadSourceIdentity identity = basic_identity();
    identity.journal = UploadSourceJournalEvidence{18446744073709551615ULL, 987654321};
    return identity;
}

} // namespace

TEST(UploadSourceIdentity, WritesEachVersionWithSortedKeysAndStringNumbersAndReadsItBack) {
    struct Case {
        const char* name;
        DesktopUploadSourceIdentity identity;
        QString text;
    };
    const std::vector<Case> cases = {
        {"basic", basic_identity(),
         R"({"change_stamp":"1700000001987654321","device_id":"66306","file_id":"1234567",)"
         R"("last_write_stamp":"1700000000123456789","size":"42","version":1})"},
        {"data generation", generation_identity(),
         R"({"birth_stamp":"-5","data_generation":"4294967295","device_id":"66306","file_id":"1234567",)"
         R"("last_write_stamp":"1700000000123456789","size":"42","version":2})"},
        {"journal", journal_identity(),
         R"({"change_stamp":"1700000001987654321","device_id":"66306","file_id":"1234567","file_usn":"987654321",)"
         R"("journal_id":"18446744073709551615","last_write_stamp":"1700000000123456789","size":"42","version":3})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serialize_upload_source_identity(c.identity), c.text);
        const auto parsed = parse_upload_source_identity(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_TRUE(parsed->matches(c.identity));
        EXPECT_EQ(parsed->birth_stamp, c.identity.birth_stamp);
        EXPECT_EQ(parsed->change_stamp, c.identity.change_stamp);
        EXPECT_EQ(parsed->journal, c.identity.journal);
    }
}

TEST(UploadSourceIdentity, RefusesTextsThatAreNotReadableIdentities) {
    const QString ids = R"("device_id":"1","file_id":"2","last_write_stamp":"3")";
    struct Case {
        const char* name;
        QString text;
    };
    const std::vector<Case> cases = {
        {"not json", "identity"},
        {"array", "[1]"},
        {"version as string", "{" + ids + R"(,"size":"4","change_stamp":"5","version":"1"})"},
        {"version 4", "{" + ids + R"(,"size":"4","change_stamp":"5","version":4})"},
        {"version 0", "{" + ids + R"(,"size":"4","change_stamp":"5","version":0})"},
        {"version missing", "{" + ids + R"(,"size":"4","change_stamp":"5"})"},
        {"version with a fraction", "{" + ids + R"(,"size":"4","change_stamp":"5","version":1.5})"},
        {"size as a json number", "{" + ids + R"(,"size":4,"change_stamp":"5","version":1})"},
        {"size missing", "{" + ids + R"(,"change_stamp":"5","version":1})"},
        {"negative size", "{" + ids + R"(,"size":"-1","change_stamp":"5","version":1})"},
        {"size not decimal", "{" + ids + R"(,"size":"4k","change_stamp":"5","version":1})"},
        {"size past 64 bits", "{" + ids + R"(,"size":"9223372036854775808","change_stamp":"5","version":1})"},
        {"empty device id",
         R"({"device_id":"","file_id":"2","last_write_stamp":"3","size":"4","change_stamp":"5","version":1})"},
        {"device id as number",
         R"({"device_id":1,"file_id":"2","last_write_stamp":"3","size":"4","change_stamp":"5","version":1})"},
        {"write stamp as number",
         R"({"device_id":"1","file_id":"2","last_write_stamp":3,"size":"4","change_stamp":"5","version":1})"},
        {"version 1 without change stamp", "{" + ids + R"(,"size":"4","version":1})"},
        {"generation text 0", "{" + ids + R"(,"size":"4","birth_stamp":"1","data_generation":"0","version":2})"},
        {"generation past 32 bits",
         "{" + ids + R"(,"size":"4","birth_stamp":"1","data_generation":"4294967296","version":2})"},
        {"generation without birth stamp", "{" + ids + R"(,"size":"4","data_generation":"7","version":2})"},
        {"journal id text 0",
         "{" + ids + R"(,"size":"4","change_stamp":"5","journal_id":"0","file_usn":"9","version":3})"},
        {"file usn text 0",
         "{" + ids + R"(,"size":"4","change_stamp":"5","journal_id":"8","file_usn":"0","version":3})"},
        {"journal without change stamp", "{" + ids + R"(,"size":"4","journal_id":"8","file_usn":"9","version":3})"},
        {"journal id as number",
         "{" + ids + R"(,"size":"4","change_stamp":"5","journal_id":8,"file_usn":"9","version":3})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse_upload_source_identity(c.text).has_value()) << c.text.toStdString();
        EXPECT_EQ(upload_source_identity_kind(c.text), UploadSourceIdentityKind::basic);
    }
}

TEST(UploadSourceIdentity, IgnoresBlanksAroundTheTextAndKeysOfOtherVersions) {
    const QString v1_with_journal_keys =
        R"(  {"device_id":"1","file_id":"2","last_write_stamp":"3","size":"0","change_stamp":"5",)"
        R"("journal_id":"8","file_usn":"9","birth_stamp":"4","data_generation":"6","version":1}  )";
    const auto v1 = parse_upload_source_identity(v1_with_journal_keys);
    ASSERT_TRUE(v1.has_value());
    EXPECT_FALSE(v1->journal.has_value());
    EXPECT_EQ(v1->data_generation, 0u);
    EXPECT_EQ(v1->birth_stamp, 0);
    EXPECT_EQ(v1->change_stamp, 5);
    EXPECT_EQ(v1->size, 0);

    const QString v2_with_change_stamp =
        R"({"device_id":"1","file_id":"2","last_write_stamp":"3","size":"4","change_stamp":"5",)"
        R"("birth_stamp":"4","data_generation":"6","version":2})";
    const auto v2 = parse_upload_source_identity(v2_with_change_stamp);
    ASSERT_TRUE(v2.has_value());
    EXPECT_EQ(v2->change_stamp, 0);
    EXPECT_EQ(v2->data_generation, 6u);
}

TEST(UploadSourceIdentity, InvalidIdentitiesWriteNothingAndNeverCompareEqual) {
    struct Case {
        const char* name;
        DesktopUploadSourceIdentity identity;
    };
    DesktopUploadSourceIdentity no_file = basic_identity();
    no_file.file_id.clear();
    DesktopUploadSourceIdentity no_device = basic_identity();
    no_device.device_id.clear();
    DesktopUploadSourceIdentity negative = basic_identity();
    negative.size = -1;
    for (const Case& c : std::vector<Case>{{"empty file id", no_file},
                                           {"empty device id", no_device},
                                           {"negative size", negative},
                                           {"default", {}}}) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.identity.is_valid());
        const QString text = serialize_upload_source_identity(c.identity);
        EXPECT_TRUE(text.isEmpty());
        EXPECT_EQ(upload_source_identity_kind(text), UploadSourceIdentityKind::missing);
        EXPECT_FALSE(c.identity.same_file(c.identity));
        EXPECT_FALSE(c.identity.matches(c.identity));
    }
}

TEST(UploadSourceIdentity, TellsKindsOfStoredTexts) {
    struct Case {
        const char* name;
        QString text;
        UploadSourceIdentityKind kind;
    };
    const std::vector<Case> cases = {
        {"empty", "", UploadSourceIdentityKind::missing},
        {"three blanks", "   ", UploadSourceIdentityKind::basic},
        {"not json", "{oops", UploadSourceIdentityKind::basic},
        {"version 1", serialize_upload_source_identity(basic_identity()), UploadSourceIdentityKind::basic},
        {"version 2", serialize_upload_source_identity(generation_identity()),
         UploadSourceIdentityKind::data_generation},
        {"version 3", serialize_upload_source_identity(journal_identity()), UploadSourceIdentityKind::journal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(upload_source_identity_kind(c.text), c.kind);
    }
}

TEST(UploadSourceIdentity, SameFileIgnoresChangeEvidenceWhileMatchesRequiresIt) {
    struct Case {
        const char* name;
        std::function<void(DesktopUploadSourceIdentity&)> change;
        bool same_file;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"identical", [](auto&) {}, true, true},
        {"change stamp", [](auto& i) { i.change_stamp += 1; }, true, false},
        {"birth stamp of a basic identity", [](auto& i) { i.birth_stamp = 77; }, true, true},
        {"size", [](auto& i) { i.size += 1; }, false, false},
        {"write stamp", [](auto& i) { i.last_write_stamp += 1; }, false, false},
        {"device", [](auto& i) { i.device_id = "66307"; }, false, false},
        {"file id letter case", [](auto& i) { i.file_id = "00AB"; }, false, false},
        {"journal on one side only",
         [](auto& i) {
             i.journal = UploadSourceJournalEvidence{1, 2};
         },
         true, false},
        {"generation on one side only", [](auto& i) { i.data_generation = 3; }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopUploadSourceIdentity other = basic_identity();
        other.file_id = "00ab";
        DesktopUploadSourceIdentity changed = other;
        c.change(changed);
        EXPECT_EQ(other.same_file(changed), c.same_file);
        EXPECT_EQ(changed.same_file(other), c.same_file);
        EXPECT_EQ(other.matches(changed), c.matches);
        EXPECT_EQ(changed.matches(other), c.matches);
    }
}

TEST(UploadSourceIdentity, GenerationAndJournalIdentitiesCompareTheirOwnEvidence) {
    DesktopUploadSourceIdentity generation = generation_identity();
    DesktopUploadSourceIdentity other_birth = generation;
    other_birth.birth_stamp += 1;
    EXPECT_FALSE(generation.matches(other_birth));
    DesktopUploadSourceIdentity other_change = generation;
    other_change.change_stamp = 99; // not looked at when a generation is present
    EXPECT_TRUE(generation.matches(other_change));

    DesktopUploadSourceIdentity journal = journal_identity();
    DesktopUploadSourceIdentity later_usn = journal;
    later_usn.journal->file_usn += 1;
    EXPECT_TRUE(journal.same_file(later_usn));
    EXPECT_FALSE(journal.matches(later_usn));
    DesktopUploadSourceIdentity other_journal = journal;
    other_journal.journal->journal_id = 5;
    EXPECT_FALSE(journal.matches(other_journal));
}

TEST(UploadSourceIdentity, KeyTextOfAnOpenFileNamesItsInode) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("a.bin");
    QFile writer(path);
    ASSERT_TRUE(writer.open(QIODevice::WriteOnly));
    writer.write("x");
    writer.close();

    QProcess stat;
    stat.start("stat", {"--format=%i", path});
    ASSERT_TRUE(stat.waitForFinished(10000));
    const quint64 inode = stat.readAllStandardOutput().trimmed().toULongLong();
    ASSERT_NE(inode, 0u);

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QString error = "untouched";
    const QString key = read_open_file_identity(file, &error);
    EXPECT_EQ(error, "untouched");
    const QStringList parts = key.split(':');
    ASSERT_EQ(parts.size(), 2) << key.toStdString();
    EXPECT_FALSE(parts[0].isEmpty());
    EXPECT_EQ(parts[1].size(), 32);
    EXPECT_EQ(parts[1], parts[1].toLower());
    EXPECT_EQ(parts[1].toULongLong(nullptr, 16), inode);

    file.close();
    EXPECT_TRUE(read_open_file_identity(file, &error).isEmpty());
    EXPECT_EQ(error, "Could not inspect the open file.");
}

TEST(UploadSourceIdentity, LinuxHasNoChangeJournalEvidence) {
    EXPECT_FALSE(read_journal_evidence(0, 1, true).has_value());
    EXPECT_FALSE(read_journal_evidence(0, 1, false).has_value());
    EXPECT_FALSE(journal_proves_unchanged_for_handle(0, 1, {1, 2}, {1, 2}));
}
