#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <vector>

#include "desktop_app/desktop_recovery_code_actions.h"
#include "desktop_app/desktop_save_file_dialog.h"
#include "native_client/account_model.h"

namespace {

using zorvan::native::AccountModel;

constexpr int kNoTimeoutMs = 3'600'000;
const QJsonArray kCodes{"abc", "def"};
const QByteArray kCodesFile = QByteArrayLiteral("abc\ndef\n");
const char kNoCodesToCopy[] = "No recovery codes are available to copy.";
const char kWriteFailed[] = "Could not save the recovery codes. Choose another location and try again.";

// Fills the account model the way the agent's answer does: a recovery request and its reply.
void give_codes(AccountModel& model, const QJsonArray& codes) {
    QString id;
    const QMetaObject::Connection seen =
        QObject::connect(&model, &AccountModel::command, [&](const QJsonObject& command) {
            id = command.value("id").toString();
        });
    ASSERT_TRUE(model.request("mfa.recovery", {}));
    QObject::disconnect(seen);
    ASSERT_FALSE(id.isEmpty());
    model.applyReply({{"id", id}, {"ok", true}, {"body", QJsonObject{{"recovery_codes", codes}}}});
    ASSERT_EQ(model.recoveryCodes(), codes);
}

QByteArray file_bytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QList<QFileDialog*> open_dialogs() {
    QList<QFileDialog*> dialogs;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) dialogs << dialog;
    }
    return dialogs;
}

void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// A chooser hook that records each request and keeps its completion for the test to call.
struct Chooser {
    int calls = 0;
    bool opens = true;
    QString suggested;
    DesktopRecoveryCodeActions::SaveDone done;

    DesktopRecoveryCodeActions::SaveLocationChooser hook() {
        return [this](const QString& name, DesktopRecoveryCodeActions::SaveDone completion) {
            ++calls;
            suggested = name;
            done = std::move(completion);
            return opens;
        };
    }
};

class DesktopRecoveryCodeActionsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }
    void TearDown() override { settle(); }

    QString path(const QString& name) const { return folder.filePath(name); }

    AccountModel model{nullptr, kNoTimeoutMs};
    QTemporaryDir folder;
};

TEST(RecoveryCodesTextTest, JoinsACleanSetAndRejectsAnyFlawedOne) {
    struct Case {
        const char* name;
        QJsonArray codes;
        std::optional<QString> text;
    };
    const std::vector<Case> cases = {
        {"two codes", {"abc", "def"}, QString("abc\ndef\n")},
        {"leading blanks kept", {"  abc", "def "}, QString("  abc\ndef \n")},
        {"empty array", {}, std::nullopt},
        {"blanks only", {"abc", "   "}, std::nullopt},
        {"empty text", {""}, std::nullopt},
        {"line feed", {"abc", "d\nef"}, std::nullopt},
        {"carriage return", {"abc\r", "def"}, std::nullopt},
        {"a number", {"abc", 12345}, std::nullopt},
        {"null", {"abc", QJsonValue()}, std::nullopt},
        {"an object", {QJsonObject{{"code", "abc"}}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recovery_codes_text(c.codes), c.text);
    }
}

TEST_F(DesktopRecoveryCodeActionsTest, CopyPutsTheCodesOnTheClipboardOrSaysWhyNot) {
    give_codes(model, kCodes);
    QStringList written;
    bool writer_result = true;
    DesktopRecoveryCodeActions hooked(&model, [&](const QString& text) {
        written << text;
        return writer_result;
    });
    int changes = 0;
    QObject::connect(&hooked, &DesktopRecoveryCodeActions::changed, [&] { ++changes; });
    EXPECT_TRUE(hooked.copy());
    EXPECT_EQ(written, QStringList{"abc\ndef\n"});
    EXPECT_EQ(hooked.message(), "Recovery codes copied.");
    EXPECT_FALSE(hooked.messageIsError());
    EXPECT_EQ(changes, 1);

    writer_result = false;
    EXPECT_FALSE(hooked.copy());
    EXPECT_EQ(hooked.message(), "Could not copy the recovery codes. Select and copy the text manually.");
    EXPECT_TRUE(hooked.messageIsError());

    // Without a writer: the application's clipboard.
    QGuiApplication::clipboard()->setText("before", QClipboard::Clipboard);
    DesktopRecoveryCodeActions real(&model);
    EXPECT_TRUE(real.copy());
    EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard), "abc\ndef\n");
    EXPECT_EQ(real.message(), "Recovery codes copied.");
}

// Each flawed set, as the account model holds it after a reply, leaves nothing to copy or save.
TEST_F(DesktopRecoveryCodeActionsTest, FlawedCodesAreNeitherCopiedNorSaved) {
    const std::vector<std::pair<const char*, QJsonArray>> cases = {
        {"none", {}},
        {"blanks only", {"abc", "   "}},
        {"line feed", {"a\nbc"}},
        {"carriage return", {"abc\r"}},
        {"a number", {"abc", 7}},
    };
    for (const auto& [name, codes] : cases) {
        SCOPED_TRACE(name);
        give_codes(model, codes);
        int writes = 0;
        Chooser chooser;
        DesktopRecoveryCodeActions actions(
            &model,
            [&](const QString&) {
                ++writes;
                return true;
            },
            chooser.hook());
        EXPECT_FALSE(actions.copy());
        EXPECT_EQ(actions.message(), kNoCodesToCopy);
        EXPECT_TRUE(actions.messageIsError());
        actions.download();
        EXPECT_EQ(actions.message(), "No recovery codes are available to download.");
        EXPECT_TRUE(actions.messageIsError());
        EXPECT_FALSE(actions.busy());
        EXPECT_EQ(writes, 0);
        EXPECT_EQ(chooser.calls, 0);
        // While there are no valid codes, every change of the account model clears the message.
        model.clearSensitive();
        EXPECT_EQ(actions.message(), "");
        EXPECT_FALSE(actions.messageIsError());
    }
}

TEST_F(DesktopRecoveryCodeActionsTest, DownloadOutcomesThroughTheChooser) {
    give_codes(model, kCodes);
    ASSERT_TRUE(QDir(folder.path()).mkdir("a-folder"));
    struct Case {
        const char* name;
        bool opens;                 // the chooser could ask
        std::optional<bool> accept; // the user's answer; none: never answered
        QUrl file;
        const char* message;
        bool error;
    };
    const std::vector<Case> cases = {
        {"saved", true, true, QUrl::fromLocalFile(path("codes.txt")), "Recovery codes file saved.", false},
        {"cancelled", true, false, QUrl(), "Save canceled. Your recovery codes are still available.", false},
        {"not a local file", true, true, QUrl("https://example.com/codes.txt"),
         "Choose a local file location to save the recovery codes.", true},
        {"target is a folder", true, true, QUrl::fromLocalFile(path("a-folder")), kWriteFailed, true},
        {"folder missing", true, true, QUrl::fromLocalFile(path("missing/codes.txt")), kWriteFailed, true},
        {"chooser could not ask", false, std::nullopt, QUrl(), "The save dialog could not open. Try again.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Chooser chooser;
        chooser.opens = c.opens;
        DesktopRecoveryCodeActions actions(&model, {}, chooser.hook());
        int changes = 0;
        QObject::connect(&actions, &DesktopRecoveryCodeActions::changed, [&] { ++changes; });
        actions.download();
        EXPECT_EQ(chooser.calls, 1);
        EXPECT_EQ(chooser.suggested, "zorvanta-recovery-codes.txt");
        if (c.accept) {
            EXPECT_TRUE(actions.busy());
            EXPECT_EQ(actions.message(), "");
            EXPECT_EQ(changes, 1); // the start of the save
            chooser.done(*c.accept, c.file);
        }
        EXPECT_FALSE(actions.busy());
        EXPECT_EQ(actions.message(), QString::fromUtf8(c.message));
        EXPECT_EQ(actions.messageIsError(), c.error);
    }
    EXPECT_EQ(file_bytes(path("codes.txt")), kCodesFile);
    EXPECT_EQ(file_bytes(path("codes.txt")).size(), 8);
    EXPECT_TRUE(QFileInfo(path("a-folder")).isDir());
    EXPECT_FALSE(QFileInfo::exists(path("missing")));
    // Nothing but the saved file was left behind (no temporary files).
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              (QStringList{"a-folder", "codes.txt"}));
    EXPECT_TRUE(QDir(path("a-folder")).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}

// The file is written aside and renamed over the target: an existing file is replaced by a new
// one, never rewritten where it stands.
TEST_F(DesktopRecoveryCodeActionsTest, AnExistingFileIsReplacedWhole) {
    give_codes(model, kCodes);
    const QString target = path("codes.txt");
    {
        QFile old(target);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(100, 'x'));
    }
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &before), 0);
    Chooser chooser;
    DesktopRecoveryCodeActions actions(&model, {}, chooser.hook());
    actions.download();
    chooser.done(true, QUrl::fromLocalFile(target));
    EXPECT_EQ(actions.message(), "Recovery codes file saved.");
    EXPECT_EQ(file_bytes(target), kCodesFile);
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);

    QString error = "left over";
    EXPECT_FALSE(write_recovery_codes_file(target, QString(), &error));
    EXPECT_EQ(error, kWriteFailed);
    EXPECT_FALSE(write_recovery_codes_file(QString(), "abc\n", &error));
    EXPECT_EQ(file_bytes(target), kCodesFile);
    EXPECT_TRUE(write_recovery_codes_file(target, "x\n", &error));
    EXPECT_EQ(error, "");
}

TEST_F(DesktopRecoveryCodeActionsTest, ASaveInProgressIsNotStartedTwiceAndCopyLeavesItRunning) {
    give_codes(model, kCodes);
    Chooser chooser;
    QStringList written;
    DesktopRecoveryCodeActions actions(
        &model,
        [&](const QString& text) {
            written << text;
            return true;
        },
        chooser.hook());
    actions.download();
    ASSERT_TRUE(actions.busy());

    EXPECT_TRUE(actions.copy());
    EXPECT_EQ(actions.message(), "Recovery codes copied.");
    EXPECT_TRUE(actions.busy());
    actions.download();
    EXPECT_EQ(chooser.calls, 1);
    EXPECT_EQ(actions.message(), "Recovery codes copied.");

    // The account model announcing the same codes (any of its changes) leaves the save alone.
    give_codes(model, kCodes);
    EXPECT_TRUE(actions.busy());
    chooser.done(true, QUrl::fromLocalFile(path("codes.txt")));
    EXPECT_EQ(actions.message(), "Recovery codes file saved.");
    EXPECT_EQ(file_bytes(path("codes.txt")), kCodesFile);
    EXPECT_EQ(written, QStringList{"abc\ndef\n"});
}

TEST_F(DesktopRecoveryCodeActionsTest, NewCodesOrAResetEndTheSaveAndALateAnswerWritesNothing) {
    struct Case {
        const char* name;
        std::function<void(AccountModel&)> change;
    };
    const std::vector<Case> cases = {
        {"different codes", [](AccountModel& m) { give_codes(m, {"ghi", "jkl"}); }},
        {"reset", [](AccountModel& m) { m.reset(); }},
        {"codes withdrawn", [](AccountModel& m) { m.clearSensitive(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        give_codes(model, kCodes);
        Chooser chooser;
        DesktopRecoveryCodeActions actions(&model, [](const QString&) { return true; }, chooser.hook());
        actions.download();
        ASSERT_TRUE(actions.busy());
        ASSERT_TRUE(actions.copy());
        c.change(model);
        EXPECT_FALSE(actions.busy());
        EXPECT_EQ(actions.message(), "");
        EXPECT_FALSE(actions.messageIsError());
        const QString late = path(QString("late-%1.txt").arg(c.name).replace(' ', '-'));
        chooser.done(true, QUrl::fromLocalFile(late));
        EXPECT_FALSE(QFileInfo::exists(late));
        EXPECT_EQ(actions.message(), "");
    }
}

TEST_F(DesktopRecoveryCodeActionsTest, TheAccountModelGoingAwayEndsTheSave) {
    auto owned = std::make_unique<AccountModel>(nullptr, kNoTimeoutMs);
    give_codes(*owned, kCodes);
    Chooser chooser;
    DesktopRecoveryCodeActions actions(owned.get(), [](const QString&) { return true; }, chooser.hook());
    actions.download();
    ASSERT_TRUE(actions.busy());
    ASSERT_TRUE(actions.copy());
    owned.reset();
    EXPECT_FALSE(actions.busy());
    EXPECT_EQ(actions.message(), "");
    chooser.done(true, QUrl::fromLocalFile(path("codes.txt")));
    EXPECT_FALSE(QFileInfo::exists(path("codes.txt")));
    EXPECT_FALSE(actions.copy());
    EXPECT_EQ(actions.message(), kNoCodesToCopy);
    actions.download();
    EXPECT_EQ(chooser.calls, 1);
    EXPECT_EQ(actions.message(), "No recovery codes are available to download.");
}

TEST_F(DesktopRecoveryCodeActionsTest, AfterAFailureANewDownloadStartsOver) {
    give_codes(model, kCodes);
    Chooser chooser;
    DesktopRecoveryCodeActions actions(&model, {}, chooser.hook());
    actions.download();
    const DesktopRecoveryCodeActions::SaveDone first = chooser.done;
    first(true, QUrl::fromLocalFile(path("missing/codes.txt")));
    EXPECT_EQ(actions.message(), kWriteFailed);
    EXPECT_FALSE(actions.busy());

    actions.download();
    EXPECT_EQ(chooser.calls, 2);
    EXPECT_TRUE(actions.busy());
    EXPECT_EQ(actions.message(), "");
    // The first save's completion no longer counts.
    first(false, QUrl());
    EXPECT_TRUE(actions.busy());
    chooser.done(true, QUrl::fromLocalFile(path("codes.txt")));
    EXPECT_EQ(actions.message(), "Recovery codes file saved.");
    EXPECT_EQ(file_bytes(path("codes.txt")), kCodesFile);
}

// Without hooks: the real save-file dialog, proposed in the user's Downloads folder.
class RecoveryCodesSaveDialogTest : public DesktopRecoveryCodeActionsTest {
protected:
    void SetUp() override {
        DesktopRecoveryCodeActionsTest::SetUp();
        home_ = qgetenv("HOME");
        config_ = qgetenv("XDG_CONFIG_HOME");
        qputenv("HOME", QFile::encodeName(folder.path()));
        qunsetenv("XDG_CONFIG_HOME");
        ASSERT_TRUE(QDir(folder.path()).mkdir("Downloads"));
        ASSERT_EQ(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation), path("Downloads"));
    }
    void TearDown() override {
        qputenv("HOME", home_);
        if (config_.isNull()) {
            qunsetenv("XDG_CONFIG_HOME");
        } else {
            qputenv("XDG_CONFIG_HOME", config_);
        }
        DesktopRecoveryCodeActionsTest::TearDown();
    }

    QString proposed() const { return path("Downloads/zorvanta-recovery-codes.txt"); }

    QByteArray home_;
    QByteArray config_;
};

TEST_F(RecoveryCodesSaveDialogTest, TheDialogProposesTheDownloadsFileAndSavesWhenAccepted) {
    give_codes(model, kCodes);
    DesktopRecoveryCodeActions actions(&model);
    actions.download();
    ASSERT_TRUE(actions.busy());
    const QList<QFileDialog*> dialogs = open_dialogs();
    ASSERT_EQ(dialogs.size(), 1);
    QFileDialog* dialog = dialogs.first();
    EXPECT_EQ(dialog->windowTitle(), "Save recovery codes");
    EXPECT_EQ(dialog->defaultSuffix(), "txt");
    EXPECT_EQ(dialog->nameFilters(), QStringList{"Text files (*.txt)"});
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(dialog->selectedUrls().value(0), QUrl::fromLocalFile(proposed()));

    actions.download(); // busy: still one dialog
    EXPECT_EQ(open_dialogs().size(), 1);

    static_cast<QDialog*>(dialog)->accept();
    EXPECT_FALSE(actions.busy());
    EXPECT_EQ(actions.message(), "Recovery codes file saved.");
    EXPECT_EQ(file_bytes(proposed()), kCodesFile);
    settle();
    EXPECT_TRUE(open_dialogs().isEmpty());
}

TEST_F(RecoveryCodesSaveDialogTest, RejectingTheDialogCancelsAndNewCodesCloseIt) {
    give_codes(model, kCodes);
    DesktopRecoveryCodeActions actions(&model);
    actions.download();
    ASSERT_EQ(open_dialogs().size(), 1);
    open_dialogs().first()->reject();
    EXPECT_EQ(actions.message(), "Save canceled. Your recovery codes are still available.");
    EXPECT_FALSE(actions.messageIsError());
    settle();

    actions.download();
    ASSERT_EQ(open_dialogs().size(), 1);
    const QPointer<QFileDialog> dialog = open_dialogs().first();
    give_codes(model, {"ghi"});
    EXPECT_FALSE(actions.busy());
    EXPECT_EQ(actions.message(), "");
    settle();
    EXPECT_TRUE(dialog.isNull());
    EXPECT_TRUE(open_dialogs().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(proposed()));
}

TEST_F(RecoveryCodesSaveDialogTest, DestroyingTheActionsClosesTheirDialog) {
    give_codes(model, kCodes);
    auto actions = std::make_unique<DesktopRecoveryCodeActions>(&model);
    actions->download();
    ASSERT_EQ(open_dialogs().size(), 1);
    const QPointer<QFileDialog> dialog = open_dialogs().first();
    const QPointer<DesktopSaveFileDialog> element = actions->findChild<DesktopSaveFileDialog*>();
    ASSERT_FALSE(element.isNull());
    actions.reset();
    EXPECT_TRUE(element.isNull());
    if (!dialog.isNull()) {
        // Whatever the dialog still does reaches nothing that is gone.
        dialog->reject();
    }
    settle();
    EXPECT_TRUE(dialog.isNull());
    EXPECT_TRUE(open_dialogs().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(proposed()));
}

} // namespace
