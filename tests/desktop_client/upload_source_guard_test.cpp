#include "desktop_client/files/desktop_upload_source.h"

#include "upload_source_test_support.h"

#include "core/logger.h"
#include "core/logging.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

using namespace zorvan::desktop;
using namespace zorvan::file_test;

namespace {

int open_descriptor_count() {
    return static_cast<int>(QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

const QString kUnavailable = "The selected file is no longer available.";

// The process logger can be configured once; every test of this binary shares that file.
QString log_file_path() {
    static const QString directory = [] {
        const QString d = QDir::temp().filePath(QString("zv-upload-source-log-%1").arg(::getpid()));
        QDir(d).removeRecursively();
        zorvan::Logger::configure("upload_source_test", zorvan::LogLevel::Debug, 64 * 1024 * 1024, 2,
                                  QFile::encodeName(d).toStdString(), false);
        return d;
    }();
    return directory + "/upload_source_test.log";
}

// Lines of the log that name `path` by its fingerprint, once the writer thread has caught up with
// a marker logged after them.
QStringList log_lines_for(const QString& path) {
    static int markers = 0;
    const QString marker = QString("upload_source_test marker %1").arg(++markers);
    ZV_LOG_WARNING("{}", marker);
    QString text;
    QStringList lines;
    if (!zorvan::test_support::wait_until(
            [&] {
                text = zorvan::test_support::read_text(log_file_path());
                return text.contains(marker);
            },
            10000, 5)) {
        ADD_FAILURE() << "log marker never written";
        return lines;
    }
    const QString fp = zorvan::log_fingerprint(path, 12);
    for (const QString& line : text.split('\n')) {
        if (line.contains(fp)) {
            lines << line;
        }
    }
    return lines;
}

} // namespace

TEST(UploadSourceMessages, NameTheFileAndFallBackToTheSelectedFile) {
    EXPECT_EQ(upload_source_display_name("/home/u/report.pdf"), "report.pdf");
    EXPECT_EQ(upload_source_display_name(""), "the selected file");
    EXPECT_EQ(upload_source_display_name("/home/u/folder/"), "the selected file");
    EXPECT_EQ(upload_source_changed_message("/x/report.pdf"),
              "report.pdf changed while Zorvanta was reading it. The current upload was stopped so the file is not "
              "stored with mixed content. Try again after the file is stable.");
    EXPECT_TRUE(upload_source_changed_message("").startsWith("the selected file changed while"));
    EXPECT_EQ(upload_source_in_use_message("/x/a b.txt"),
              "a b.txt is in use or being modified. Close the app that is writing to it, then start the upload again.");
}

TEST(UploadSourceMessages, MapOpenErrorsToFailuresAndSentences) {
    struct Case {
        std::uint32_t code;
        DesktopUploadSourceFailure failure;
        QString sentence;
    };
    const QString in_use = upload_source_in_use_message("/d/song.flac");
    const std::vector<Case> cases = {
        {2, DesktopUploadSourceFailure::unavailable, kUnavailable},
        {3, DesktopUploadSourceFailure::unavailable, kUnavailable},
        {5, DesktopUploadSourceFailure::permission_denied, "Zorvanta does not have permission to read song.flac."},
        {32, DesktopUploadSourceFailure::in_use, in_use},
        {33, DesktopUploadSourceFailure::in_use, in_use},
        {1, DesktopUploadSourceFailure::open_failed, "Could not open song.flac for upload."},
        {87, DesktopUploadSourceFailure::open_failed, "Could not open song.flac for upload."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(upload_source_failure_for_error(c.code), c.failure);
        EXPECT_EQ(upload_source_open_error_message("/d/song.flac", c.code), c.sentence);
    }
}

TEST(UploadSourceMessages, RecognisersTellChangedFromInUseInAnyCaseAndPadding) {
    const QString changed = upload_source_changed_message("/d/x.bin");
    const QString in_use = upload_source_in_use_message("/d/x.bin");
    struct Case {
        const char* name;
        QString text;
        bool changed;
        bool in_use;
    };
    const std::vector<Case> cases = {
        {"changed", changed, true, false},
        {"changed, upper case and padded", "  \n" + changed.toUpper() + "\t ", true, false},
        {"changed for the selected file", upload_source_changed_message(""), true, false},
        {"changed inside a longer text", "Upload failed: " + changed, true, false},
        {"in use", in_use, false, true},
        {"in use, upper case and padded", "  " + in_use.toUpper() + "  ", false, true},
        {"only the first half of changed", "x.bin changed while Zorvanta was reading it.", false, false},
        {"changed without the leading blank", "changed while zorvanta was reading it. not stored with mixed content",
         false, false},
        {"unrelated", "The selected file is no longer available.", false, false},
        {"empty", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_upload_source_changed_message(c.text), c.changed);
        EXPECT_EQ(is_upload_source_in_use_message(c.text), c.in_use);
    }
}

class UploadSourceGuardTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    QString path(const QString& name) const { return dir_.filePath(name); }
    // Opens a guard on `file_path`, applies `change` and checks what each verification reports.
    void run_case(const std::function<void(const QString&)>& change, const QString& file_path,
                  const QString& changed_path, bool available, bool unchanged);

    QTemporaryDir dir_;
};

TEST_F(UploadSourceGuardTest, OpensAFileAndRecordsWhatItWas) {
    const QString file_path = path("report.pdf");
    write_file(file_path, "hello world");
    DesktopUploadSourceGuard guard;
    QString error = "untouched";
    ASSERT_TRUE(guard.open(file_path, &error, false));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(guard.failure(), DesktopUploadSourceFailure::none);
    EXPECT_EQ(guard.path(), QFileInfo(file_path).absoluteFilePath());
    EXPECT_EQ(guard.snapshot().size, 11);
    EXPECT_EQ(guard.snapshot().final_path, QFileInfo(file_path).canonicalFilePath());
    EXPECT_TRUE(guard.snapshot().has_file_index);
    EXPECT_GT(guard.snapshot().last_write_ms, 1000000000000LL);
    EXPECT_TRUE(guard.snapshot().identity.is_valid());
    EXPECT_EQ(guard.snapshot().identity.size, 11);
    EXPECT_GT(guard.snapshot().identity.change_stamp, 0);
    EXPECT_EQ(guard.snapshot().identity.data_generation, 0u);
    EXPECT_FALSE(guard.snapshot().identity.journal.has_value());
    EXPECT_EQ(guard.file().readAll(), "hello world");
    // Only version 1 identities come out of this platform.
    EXPECT_TRUE(serialize_upload_source_identity(guard.snapshot().identity).endsWith(R"("version":1})"));
    EXPECT_TRUE(guard.verify_unchanged(&error));
    EXPECT_TRUE(guard.verify_identity(guard.snapshot().identity, &error));
    EXPECT_EQ(error, "untouched");
}

TEST_F(UploadSourceGuardTest, RefusesPathsThatAreNotFilesAndEmptyFilesWhenAsked) {
    write_file(path("empty.txt"), "");
    QDir(dir_.path()).mkdir("folder");
    struct Case {
        const char* name;
        QString path;
        bool allow_empty;
        bool ok;
        DesktopUploadSourceFailure failure;
        QString error;
    };
    const std::vector<Case> cases = {
        {"missing", path("nothing.txt"), true, false, DesktopUploadSourceFailure::unavailable, kUnavailable},
        {"empty path", "", true, false, DesktopUploadSourceFailure::unavailable, kUnavailable},
        {"directory", path("folder"), true, false, DesktopUploadSourceFailure::unavailable, kUnavailable},
        {"empty refused", path("empty.txt"), false, false, DesktopUploadSourceFailure::empty,
         "Empty files are not supported."},
        {"empty allowed", path("empty.txt"), true, true, DesktopUploadSourceFailure::none, "untouched"},
    };
    log_file_path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopUploadSourceGuard guard;
        QString error = "untouched";
        EXPECT_EQ(guard.open(c.path, &error, c.allow_empty), c.ok);
        EXPECT_TRUE(log_lines_for(QFileInfo(c.path).absoluteFilePath()).isEmpty()) << "only open() failures log";
        EXPECT_EQ(guard.failure(), c.failure);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(guard.file().isOpen(), c.ok);
        if (c.failure == DesktopUploadSourceFailure::unavailable) {
            EXPECT_TRUE(guard.path().isEmpty());
        }
    }
}

TEST_F(UploadSourceGuardTest, AFileTheUserMayNotReadIsPermissionDenied) {
    const QString file_path = path("secret.txt");
    write_file(file_path, "x");
    ASSERT_EQ(::chmod(QFile::encodeName(file_path).constData(), 0), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(dir_.path()).constData(), 0755), 0);

    auto attempt = [&] {
        DesktopUploadSourceGuard guard;
        QString error;
        const bool ok = guard.open(file_path, &error, false);
        const bool expected = !ok && guard.failure() == DesktopUploadSourceFailure::permission_denied &&
                              error == "Zorvanta does not have permission to read secret.txt." &&
                              guard.path() == file_path;
        return expected ? 0 : 1;
    };
    if (::geteuid() != 0) {
        EXPECT_EQ(attempt(), 0);
        return;
    }
    // Root reads everything: try as an unprivileged user in a child process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        ::_exit(attempt());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(UploadSourceGuardTest, AFileUnderAConflictingLeaseIsInUse) {
    const QString file_path = path("busy.docx");
    write_file(file_path, "content");
    // A write lease held elsewhere makes a non-blocking open fail with EWOULDBLOCK: the one "in use"
    // answer that Linux gives a reader.
    const int holder = ::open(QFile::encodeName(file_path).constData(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    const auto old_handler = std::signal(SIGIO, SIG_IGN);
    if (::fcntl(holder, F_SETLEASE, F_WRLCK) != 0) {
        ::close(holder);
        std::signal(SIGIO, old_handler);
        GTEST_SKIP() << "file leases are not available here";
    }
    log_file_path();
    DesktopUploadSourceGuard guard;
    QString error;
    EXPECT_FALSE(guard.open(file_path, &error, false));
    EXPECT_EQ(guard.failure(), DesktopUploadSourceFailure::in_use);
    EXPECT_EQ(error, upload_source_in_use_message(file_path));
    const QStringList lines = log_lines_for(file_path);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains("WARNING")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(QString("desktop_upload_source open_failed file_fp=%1 native_error_code=%2")
                                      .arg(zorvan::log_fingerprint(file_path, 12))
                                      .arg(EWOULDBLOCK)))
        << lines[0].toStdString();
    ::fcntl(holder, F_SETLEASE, F_UNLCK);
    ::close(holder);
    std::signal(SIGIO, old_handler);
}

TEST_F(UploadSourceGuardTest, ExpectedKindsThisPlatformCannotProveAreChanged) {
    const QString file_path = path("clip.mov");
    write_file(file_path, "frames");
    const QString changed = upload_source_changed_message(file_path);
    struct Case {
        const char* name;
        UploadSourceIdentityKind kind;
        bool ok;
    };
    for (const Case& c : std::vector<Case>{{"data generation", UploadSourceIdentityKind::data_generation, false},
                                           {"journal", UploadSourceIdentityKind::journal, false},
                                           {"missing", UploadSourceIdentityKind::missing, true},
                                           {"basic", UploadSourceIdentityKind::basic, true},
                                           {"unknown value 1", static_cast<UploadSourceIdentityKind>(1), true}}) {
        SCOPED_TRACE(c.name);
        DesktopUploadSourceGuard guard;
        QString error = "untouched";
        EXPECT_EQ(guard.open(file_path, &error, false, c.kind), c.ok);
        EXPECT_EQ(guard.failure(), c.ok ? DesktopUploadSourceFailure::none : DesktopUploadSourceFailure::changed);
        EXPECT_EQ(error, c.ok ? QString("untouched") : changed);
        EXPECT_EQ(guard.file().isOpen(), c.ok);
        // Without journal evidence there is nothing to lease: readers reopen by path.
        EXPECT_EQ(guard.read_lease(), nullptr);
    }
}

TEST_F(UploadSourceGuardTest, DetectsChangesBetweenOpenAndVerify) {
    struct Case {
        const char* name;
        std::function<void(const QString& path)> change;
        bool available; // ensure_available: the open descriptor still shows the recorded file
        bool unchanged; // verify_unchanged: ...and the path still names it
    };
    const QString dir = dir_.path();
    const std::vector<Case> cases = {
        {"nothing", [](const QString&) {}, true, true},
        {"rename", [&](const QString& p) { ASSERT_TRUE(QFile::rename(p, dir + "/renamed.bin")); }, false, false},
        {"rename changing only letter case",
         [&](const QString& p) { ASSERT_TRUE(QFile::rename(p, dir + "/SOURCE.bin")); }, false, false},
        // The descriptor's path turns " (deleted)" once another file is renamed over it, so Linux sees
        // a replacement already through the open descriptor.
        {"replaced at its path", [&](const QString& p) { replace_at_path(p, "0123456789"); }, false, false},
        {"deleted", [](const QString& p) { ASSERT_TRUE(QFile::remove(p)); }, false, false},
        {"truncated", [](const QString& p) { ASSERT_TRUE(QFile::resize(p, 4)); }, false, false},
        {"appended",
         [](const QString& p) {
             QFile f(p);
             ASSERT_TRUE(f.open(QIODevice::Append));
             f.write("!");
         },
         false, false},
        {"rewritten at the same size", [](const QString& p) { overwrite_in_place(p, "9876543210"); }, false, false},
        {"rewritten with its write time restored",
         [](const QString& p) {
             overwrite_in_place(p, "abcdefghij");
             set_old_mtime(p); // only the change stamp (ctime) still shows it
         },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file_path = path("source.bin");
        QFile::remove(file_path);
        write_file(file_path, "0123456789");
        set_old_mtime(file_path);
        run_case(c.change, file_path, file_path, c.available, c.unchanged);
        QFile::remove(dir + "/renamed.bin");
        QFile::remove(dir + "/SOURCE.bin");
    }
}

TEST_F(UploadSourceGuardTest, ALinkRetargetedAtThePathShowsOnlyAtThePath) {
    const QString target = path("target.bin");
    write_file(target, "0123456789");
    write_file(path("other.bin"), "0123456789");
    const QString link = path("picked.lnk");
    ASSERT_TRUE(QFile::link(target, link));
    run_case(
        [&](const QString& p) {
            ASSERT_TRUE(QFile::remove(p));
            ASSERT_TRUE(QFile::link(path("other.bin"), p));
        },
        link, link, true, false);
}

void UploadSourceGuardTest::run_case(const std::function<void(const QString&)>& change, const QString& file_path,
                                     const QString& changed_path, bool available, bool unchanged) {
    {
        DesktopUploadSourceGuard guard;
        QString error;
        ASSERT_TRUE(guard.open(file_path, &error, false));
        const DesktopUploadSourceIdentity recorded = guard.snapshot().identity;
        change(file_path);

        const QString changed = upload_source_changed_message(changed_path);
        QString available_error = "untouched";
        EXPECT_EQ(guard.ensure_available(&available_error), available);
        EXPECT_EQ(available_error, available ? QString("untouched") : changed);
        QString unchanged_error = "untouched";
        EXPECT_EQ(guard.verify_unchanged(&unchanged_error), unchanged);
        EXPECT_EQ(unchanged_error, unchanged ? QString("untouched") : changed);
        QString identity_error = "untouched";
        EXPECT_EQ(guard.verify_identity(recorded, &identity_error), available);
        // Verification reports; it neither closes the guard nor rewrites the outcome of the open.
        EXPECT_EQ(guard.failure(), DesktopUploadSourceFailure::none);
        EXPECT_TRUE(guard.file().isOpen());
    }
}

TEST_F(UploadSourceGuardTest, VerifiesAStoredIdentityExactly) {
    const QString file_path = path("doc.odt");
    write_file(file_path, "v1 content");
    DesktopUploadSourceGuard guard;
    QString error;
    ASSERT_TRUE(guard.open(file_path, &error, false));
    const DesktopUploadSourceIdentity current = guard.snapshot().identity;
    const QString changed = upload_source_changed_message(file_path);

    struct Case {
        const char* name;
        std::function<void(DesktopUploadSourceIdentity&)> edit;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"stored text of this file", [](auto&) {}, true},
        {"other change stamp", [](auto& i) { i.change_stamp -= 1; }, false},
        {"other size", [](auto& i) { i.size += 1; }, false},
        {"journal-backed",
         [](auto& i) {
             i.journal = UploadSourceJournalEvidence{7, 9};
         },
         false},
        {"data generation", [](auto& i) { i.data_generation = 4; }, false},
        {"invalid", [](auto& i) { i.file_id.clear(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stored = parse_upload_source_identity(serialize_upload_source_identity(current));
        ASSERT_TRUE(stored.has_value());
        c.edit(*stored);
        QString e = "untouched";
        EXPECT_EQ(guard.verify_identity(*stored, &e), c.ok);
        EXPECT_EQ(e, c.ok ? QString("untouched") : changed);
    }
}

TEST_F(UploadSourceGuardTest, OpenMatchingAcceptsOnlyTheStoredIdentity) {
    const QString file_path = path("photo.raw");
    write_file(file_path, "pixels");
    DesktopUploadSourceIdentity stored;
    {
        DesktopUploadSourceGuard first;
        QString error;
        ASSERT_TRUE(first.open(file_path, &error, false));
        stored = first.snapshot().identity;
    }
    const QString changed = upload_source_changed_message(file_path);
    struct Case {
        const char* name;
        std::function<void(DesktopUploadSourceIdentity&)> edit;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"same", [](auto&) {}, true},
        {"other change stamp", [](auto& i) { i.change_stamp += 1; }, false},
        {"data generation", [](auto& i) { i.data_generation = 1; }, false},
        {"journal-backed",
         [](auto& i) {
             i.journal = UploadSourceJournalEvidence{1, 1};
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopUploadSourceIdentity expected = stored;
        c.edit(expected);
        DesktopUploadSourceGuard guard;
        QString error = "untouched";
        EXPECT_EQ(guard.open_matching(file_path, expected, &error), c.ok);
        EXPECT_EQ(guard.failure(), c.ok ? DesktopUploadSourceFailure::none : DesktopUploadSourceFailure::changed);
        EXPECT_EQ(error, c.ok ? QString("untouched") : changed);
        EXPECT_EQ(guard.file().isOpen(), c.ok);
    }
}

TEST_F(UploadSourceGuardTest, CloseIsRepeatableAndTheDestructorReleasesTheFile) {
    const QString file_path = path("a.txt");
    write_file(file_path, "abc");
    const int before = open_descriptor_count();
    {
        DesktopUploadSourceGuard guard;
        QString error;
        ASSERT_TRUE(guard.open(file_path, &error, false));
        EXPECT_EQ(open_descriptor_count(), before + 1);
        guard.close();
        guard.close();
        EXPECT_EQ(open_descriptor_count(), before);
        EXPECT_TRUE(guard.path().isEmpty());
        EXPECT_EQ(guard.snapshot().size, 0);
        QString e;
        EXPECT_FALSE(guard.ensure_available(&e));
        EXPECT_EQ(e, kUnavailable);
        ASSERT_TRUE(guard.open(file_path, &error, false));
    }
    EXPECT_EQ(open_descriptor_count(), before);
}

TEST_F(UploadSourceGuardTest, ReopenedReadDescriptorsAreIndependent) {
    const QString file_path = path("r.bin");
    write_file(file_path, "0123456789");
    DesktopUploadSourceGuard guard;
    QString error;
    ASSERT_TRUE(guard.open(file_path, &error, false));
    const int first = reopen_read_descriptor(guard.file().handle());
    ASSERT_GE(first, 0);
    EXPECT_NE(first, guard.file().handle());
    EXPECT_TRUE(::fcntl(first, F_GETFD) & FD_CLOEXEC);
    char byte = 0;
    ASSERT_EQ(::read(first, &byte, 1), 1);
    EXPECT_EQ(byte, '0');
    // Its own offset: reading it moved nothing for the guard's descriptor.
    EXPECT_EQ(guard.file().read(3), "012");
    // Still the same file after a rename, as a lease holder needs.
    ASSERT_TRUE(QFile::rename(file_path, path("moved.bin")));
    const int second = reopen_read_descriptor(first);
    ASSERT_GE(second, 0);
    ASSERT_EQ(::read(second, &byte, 1), 1);
    EXPECT_EQ(byte, '0');
    ::close(first);
    ::close(second);
    EXPECT_LT(reopen_read_descriptor(-1), 0);
}
