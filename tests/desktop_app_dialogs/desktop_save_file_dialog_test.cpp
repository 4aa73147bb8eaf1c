#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QWindow>
#include <memory>

#include "desktop_app/desktop_save_file_dialog.h"

QT_BEGIN_NAMESPACE
void PrintTo(const QStringList& list, std::ostream* out) {
    *out << list.join(", ").toStdString();
}
void PrintTo(const QUrl& url, std::ostream* out) {
    *out << url.toString().toStdString();
}
QT_END_NAMESPACE

namespace {

// The element's signals in the order they came.
class SignalLog {
public:
    explicit SignalLog(DesktopSaveFileDialog& element) {
        QObject::connect(&element, &DesktopSaveFileDialog::accepted, [this] { names << "accepted"; });
        QObject::connect(&element, &DesktopSaveFileDialog::rejected, [this] { names << "rejected"; });
        QObject::connect(&element, &DesktopSaveFileDialog::currentFolderChanged,
                         [this] { names << "currentFolderChanged"; });
        QObject::connect(&element, &DesktopSaveFileDialog::selectedFileChanged,
                         [this] { names << "selectedFileChanged"; });
        QObject::connect(&element, &DesktopSaveFileDialog::visibleChanged, [this] { names << "visibleChanged"; });
    }
    QStringList names;
};

QList<QFileDialog*> open_dialogs() {
    QList<QFileDialog*> dialogs;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) {
            dialogs << dialog;
        }
    }
    return dialogs;
}

// Lets the dialogs closed so far delete themselves.
void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

class DesktopSaveFileDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(first_.isValid());
        ASSERT_TRUE(second_.isValid());
    }
    void TearDown() override { settle(); }

    QUrl first_folder() const { return QUrl::fromLocalFile(first_.path()); }
    QUrl second_folder() const { return QUrl::fromLocalFile(second_.path()); }

    QTemporaryDir first_;
    QTemporaryDir second_;
};

TEST_F(DesktopSaveFileDialogTest, ReportsTheOutcomeWithItsChangesFirst) {
    struct Case {
        const char* name;
        bool browse;       // the user moves to the second folder
        bool other_file;   // and types another name
        bool accept;
        QStringList signals_expected;
    };
    const std::vector<Case> cases = {
        {"accepted in another folder with another file", true, true, true,
         {"currentFolderChanged", "selectedFileChanged", "visibleChanged", "accepted"}},
        {"accepted as proposed", false, false, true, {"visibleChanged", "accepted"}},
        {"accepted with another name in the same folder", false, true, true,
         {"selectedFileChanged", "visibleChanged", "accepted"}},
        {"cancelled after browsing", true, false, false, {"currentFolderChanged", "visibleChanged", "rejected"}},
        {"cancelled at once", false, false, false, {"visibleChanged", "rejected"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopSaveFileDialog element;
        element.setProperty("currentFolder", first_folder());
        const QUrl proposed = QUrl::fromLocalFile(first_.filePath("proposed.txt"));
        element.setProperty("selectedFile", proposed);
        element.setProperty("title", "Save transfer download");
        SignalLog log(element);

        element.open();
        ASSERT_EQ(log.names, QStringList({"visibleChanged"}));
        log.names.clear();
        EXPECT_TRUE(element.visible());
        const QList<QFileDialog*> dialogs = open_dialogs();
        ASSERT_EQ(dialogs.size(), 1);
        QFileDialog* dialog = dialogs.first();
        EXPECT_EQ(dialog->windowTitle(), "Save transfer download");
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(dialog->fileMode(), QFileDialog::AnyFile);
        EXPECT_EQ(dialog->selectedUrls().value(0), proposed);

        QUrl chosen = proposed;
        if (c.browse) {
            dialog->setDirectory(second_.path());
        }
        if (c.other_file) {
            const QString folder = c.browse ? second_.path() : first_.path();
            dialog->selectFile(QDir(folder).filePath("chosen.txt"));
            chosen = QUrl::fromLocalFile(QDir(folder).filePath("chosen.txt"));
        }
        if (c.accept) {
            static_cast<QDialog*>(dialog)->accept();  // the file dialog's own check of the name runs
        } else {
            dialog->reject();
        }
        EXPECT_EQ(log.names, c.signals_expected);
        EXPECT_FALSE(element.visible());
        EXPECT_EQ(element.property("currentFolder").toUrl(), c.browse ? second_folder() : first_folder());
        if (c.accept) {
            EXPECT_EQ(element.property("selectedFile").toUrl(), chosen);
        } else {
            EXPECT_EQ(element.property("selectedFile").toUrl(), proposed);
        }
        settle();
        EXPECT_TRUE(open_dialogs().isEmpty());
    }
}

TEST_F(DesktopSaveFileDialogTest, OpeningTwiceShowsOneDialog) {
    DesktopSaveFileDialog element;
    element.setProperty("currentFolder", first_folder());
    SignalLog log(element);
    element.open();
    element.open();
    EXPECT_EQ(open_dialogs().size(), 1);
    EXPECT_EQ(log.names, QStringList({"visibleChanged"}));
    open_dialogs().first()->reject();
    EXPECT_EQ(log.names, QStringList({"visibleChanged", "visibleChanged", "rejected"}));
}

TEST_F(DesktopSaveFileDialogTest, CloseOnlyHidesTheDialog) {
    DesktopSaveFileDialog element;
    element.setProperty("currentFolder", first_folder());
    SignalLog log(element);
    element.close();  // nothing open: nothing happens
    EXPECT_TRUE(log.names.isEmpty());
    element.open();
    element.close();
    EXPECT_EQ(log.names, QStringList({"visibleChanged", "visibleChanged"}));
    EXPECT_FALSE(element.visible());
    settle();
    EXPECT_TRUE(open_dialogs().isEmpty());
    // A second opening works as the first.
    element.open();
    EXPECT_EQ(open_dialogs().size(), 1);
}

TEST_F(DesktopSaveFileDialogTest, ModalityFollowsTheParentWindow) {
    DesktopSaveFileDialog element;
    element.setProperty("currentFolder", first_folder());
    element.open();
    ASSERT_EQ(open_dialogs().size(), 1);
    EXPECT_EQ(open_dialogs().first()->windowModality(), Qt::ApplicationModal);
    element.close();
    settle();

    auto window = std::make_unique<QWindow>();
    element.setParentWindow(window.get());
    EXPECT_EQ(element.property("parentWindow").value<QWindow*>(), window.get());
    element.open();
    ASSERT_EQ(open_dialogs().size(), 1);
    QFileDialog* dialog = open_dialogs().first();
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    ASSERT_NE(dialog->windowHandle(), nullptr);
    EXPECT_EQ(dialog->windowHandle()->transientParent(), window.get());
    element.close();
    settle();

    window.reset();
    EXPECT_EQ(element.parentWindow(), nullptr);
    EXPECT_EQ(element.property("parentWindow").value<QWindow*>(), nullptr);
    element.open();
    ASSERT_EQ(open_dialogs().size(), 1);
    EXPECT_EQ(open_dialogs().first()->windowModality(), Qt::ApplicationModal);
}

TEST_F(DesktopSaveFileDialogTest, SuffixAndFiltersApplyOnlyWhenGiven) {
    QFileDialog reference;
    const QStringList default_filters = reference.nameFilters();
    struct Case {
        const char* name;
        QString suffix;
        QStringList filters;
    };
    const std::vector<Case> cases = {
        {"none given", "", {}},
        {"both given", "txt", {"Text files (*.txt)", "All files (*)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopSaveFileDialog element;
        element.setProperty("currentFolder", first_folder());
        element.setProperty("defaultSuffix", c.suffix);
        element.setProperty("nameFilters", c.filters);
        element.open();
        ASSERT_EQ(open_dialogs().size(), 1);
        QFileDialog* dialog = open_dialogs().first();
        EXPECT_EQ(dialog->defaultSuffix(), c.suffix);
        EXPECT_EQ(dialog->nameFilters(), c.filters.isEmpty() ? default_filters : c.filters);
        element.close();
        settle();
    }
}

TEST_F(DesktopSaveFileDialogTest, StoredPropertiesSignalOnlyRealChanges) {
    DesktopSaveFileDialog element;
    SignalLog log(element);
    element.setProperty("currentFolder", first_folder());
    element.setProperty("currentFolder", first_folder());
    element.setProperty("selectedFile", QUrl::fromLocalFile(first_.filePath("a")));
    element.setProperty("selectedFile", QUrl::fromLocalFile(first_.filePath("a")));
    element.setProperty("title", "x");
    element.setProperty("options", 4);
    EXPECT_EQ(log.names, QStringList({"currentFolderChanged", "selectedFileChanged"}));
    EXPECT_EQ(element.property("options").toInt(), 4);
}

TEST_F(DesktopSaveFileDialogTest, DestroyingTheElementTakesItsDialogAlong) {
    auto element = std::make_unique<DesktopSaveFileDialog>();
    element->setProperty("currentFolder", first_folder());
    element->open();
    ASSERT_EQ(open_dialogs().size(), 1);
    element.reset();
    settle();
    EXPECT_TRUE(open_dialogs().isEmpty());
}

}  // namespace
