#include "desktop_app/desktop_save_file_dialog.h"

#include <QFileDialog>

DesktopSaveFileDialog::DesktopSaveFileDialog(QObject* parent) : QObject(parent) {}

DesktopSaveFileDialog::~DesktopSaveFileDialog() {
    if (QFileDialog* dialog = dialog_.data()) {
        disconnect(dialog, nullptr, this, nullptr);
        delete dialog;
    }
}

QWindow* DesktopSaveFileDialog::parentWindow() const {
    return parentWindow_.data();
}

void DesktopSaveFileDialog::setParentWindow(QWindow* window) {
    parentWindow_ = window;
}

bool DesktopSaveFileDialog::visible() const {
    return dialog_ && dialog_->isVisible();
}

void DesktopSaveFileDialog::open() {
    if (QFileDialog* existing = dialog_.data()) {
        existing->raise();
        existing->activateWindow();
        return;
    }
    auto* dialog = new QFileDialog(nullptr, QString(), QString(), QString());
    dialog_ = dialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOptions(QFileDialog::Options(options_));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setWindowTitle(title_);
    if (!defaultSuffix_.isEmpty()) {
        dialog->setDefaultSuffix(defaultSuffix_);
    }
    if (!nameFilters_.isEmpty()) {
        dialog->setNameFilters(nameFilters_);
    }
    dialog->setDirectoryUrl(currentFolder_);
    if (selectedFile_.isLocalFile()) {
        dialog->selectFile(selectedFile_.toLocalFile());
    } else {
        dialog->selectUrl(selectedFile_);
    }
    if (QWindow* parent = parentWindow_.data()) {
        dialog->setWindowModality(Qt::WindowModal);
        dialog->winId();
        dialog->windowHandle()->setTransientParent(parent);
    } else {
        dialog->setWindowModality(Qt::ApplicationModal);
    }
    connect(dialog, &QDialog::finished, this, [this, dialog](int result) { finish(dialog, result); });
    // show() rather than QDialog::open(), which would force window modality on a parentless dialog.
    dialog->show();
    emit visibleChanged();
}

void DesktopSaveFileDialog::close() {
    QFileDialog* dialog = dialog_.data();
    if (!dialog) {
        return;
    }
    dialog_.clear();
    disconnect(dialog, nullptr, this, nullptr);
    dialog->close();
    emit visibleChanged();
}

void DesktopSaveFileDialog::finish(QFileDialog* dialog, int result) {
    dialog_.clear();
    const QUrl folder = dialog->directoryUrl();
    if (folder != currentFolder_) {
        currentFolder_ = folder;
        emit currentFolderChanged();
    }
    if (result != QDialog::Accepted) {
        emit visibleChanged();
        emit rejected();
        return;
    }
    const QList<QUrl> chosen = dialog->selectedUrls();
    if (!chosen.isEmpty() && chosen.first() != selectedFile_) {
        selectedFile_ = chosen.first();
        emit selectedFileChanged();
    }
    emit visibleChanged();
    emit accepted();
}
