#include "desktop_app/desktop_recovery_code_actions.h"

#include "crypto_hash/crypto_hash.h"
#include "desktop_app/desktop_save_file_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QJsonValue>
#include <QSaveFile>
#include <QStandardPaths>
#include <QWindow>

namespace {

const char kSuggestedFileName[] = "zorvanta-recovery-codes.txt";

QByteArray codes_digest(const std::optional<QString>& text) {
    return text ? zorvan::crypto::sha256(text->toUtf8()) : QByteArray();
}

void wipe(QString& text) {
    text.fill(QChar(0));
    text.clear();
}

} // namespace

std::optional<QString> recovery_codes_text(const QJsonArray& codes) {
    if (codes.isEmpty()) return std::nullopt;
    QString text;
    for (const QJsonValue& value : codes) {
        if (!value.isString()) return std::nullopt;
        const QString code = value.toString();
        if (code.trimmed().isEmpty() || code.contains(QLatin1Char('\n')) || code.contains(QLatin1Char('\r'))) {
            return std::nullopt;
        }
        text += code;
        text += QLatin1Char('\n');
    }
    return text;
}

bool write_recovery_codes_file(const QString& path, const QString& text, QString* error) {
    if (error != nullptr) error->clear();
    const auto fail = [error] {
        if (error != nullptr) {
            *error = QObject::tr("Could not save the recovery codes. Choose another location and try again.");
        }
        return false;
    };
    if (path.isEmpty() || text.isEmpty()) return fail();
    QSaveFile file(path);
    // A partly written file must never take the target's place.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly)) return fail();
    QByteArray bytes = text.toUtf8();
    const qint64 written = file.write(bytes);
    const bool complete = written == bytes.size();
    bytes.fill('\0');
    if (!complete) {
        file.cancelWriting();
        return fail();
    }
    return file.commit() || fail();
}

DesktopRecoveryCodeActions::DesktopRecoveryCodeActions(zorvan::native::AccountModel* account,
                                                       ClipboardWriter clipboard_writer,
                                                       SaveLocationChooser save_location_chooser, QObject* parent)
    : QObject(parent),
      account_(account),
      clipboardWriter_(std::move(clipboard_writer)),
      saveLocationChooser_(std::move(save_location_chooser)) {
    codesDigest_ = codes_digest(currentCodesText());
    if (account != nullptr) {
        connect(account, &zorvan::native::AccountModel::changed, this, &DesktopRecoveryCodeActions::onCodesChanged);
        connect(account, &zorvan::native::AccountModel::resetOccurred, this,
                &DesktopRecoveryCodeActions::onAccountReset);
        connect(account, &QObject::destroyed, this, &DesktopRecoveryCodeActions::onAccountReset);
    }
}

DesktopRecoveryCodeActions::~DesktopRecoveryCodeActions() {
    cancelPendingSave();
}

std::optional<QString> DesktopRecoveryCodeActions::currentCodesText() const {
    if (account_.isNull()) return std::nullopt;
    return recovery_codes_text(account_->recoveryCodes());
}

void DesktopRecoveryCodeActions::setMessage(const QString& text, bool is_error) {
    message_ = text;
    error_ = is_error;
    emit changed();
}

void DesktopRecoveryCodeActions::cancelPendingSave() {
    ++generation_;
    if (DesktopSaveFileDialog* dialog = dialog_.data()) {
        disconnect(dialog, nullptr, this, nullptr);
        dialog->close();
        dialog->deleteLater();
    }
    dialog_.clear();
    wipe(pendingText_);
    busy_ = false;
}

void DesktopRecoveryCodeActions::onCodesChanged() {
    const QByteArray digest = codes_digest(currentCodesText());
    if (!digest.isEmpty() && digest == codesDigest_) return;
    codesDigest_ = digest;
    cancelPendingSave();
    setMessage(QString(), false);
}

void DesktopRecoveryCodeActions::onAccountReset() {
    cancelPendingSave();
    setMessage(QString(), false);
}

bool DesktopRecoveryCodeActions::copy() {
    const std::optional<QString> text = currentCodesText();
    if (!text) {
        setMessage(tr("No recovery codes are available to copy."), true);
        return false;
    }
    const QPointer<DesktopRecoveryCodeActions> self(this);
    const std::uint64_t generation = generation_;
    const QByteArray digest = codesDigest_;
    bool result = false;
    if (clipboardWriter_) {
        result = clipboardWriter_(*text);
    } else if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
        if (QClipboard* clipboard = QGuiApplication::clipboard()) {
            clipboard->setText(*text, QClipboard::Clipboard);
            result = true;
        }
    }
    // The writer may run anything, this object's end or a new set of codes included.
    if (!self.isNull() && generation_ == generation && codesDigest_ == digest) {
        if (result) {
            setMessage(tr("Recovery codes copied."), false);
        } else {
            setMessage(tr("Could not copy the recovery codes. Select and copy the text manually."), true);
        }
    }
    return result;
}

void DesktopRecoveryCodeActions::download() {
    if (busy_) return;
    std::optional<QString> text = currentCodesText();
    if (!text) {
        setMessage(tr("No recovery codes are available to download."), true);
        return;
    }
    codesDigest_ = codes_digest(text);
    if (codesDigest_.isEmpty()) {
        wipe(*text);
        setMessage(tr("Could not prepare the recovery codes. Try again."), true);
        return;
    }
    // A buffer of its own, so that wiping it reaches the only copy this object holds.
    pendingText_ = QString(text->constData(), text->size());
    wipe(*text);
    busy_ = true;
    message_.clear();
    error_ = false;
    const std::uint64_t generation = ++generation_;
    const QPointer<DesktopRecoveryCodeActions> self(this);
    emit changed();
    if (self.isNull() || !busy_ || generation_ != generation) return;

    if (saveLocationChooser_) {
        const bool asked = saveLocationChooser_(QString::fromLatin1(kSuggestedFileName),
                                                [self, generation](bool accepted, const QUrl& file) {
                                                    if (!self.isNull()) self->finishSave(generation, accepted, file);
                                                });
        if (!asked && !self.isNull() && busy_ && generation_ == generation) {
            cancelPendingSave();
            setMessage(tr("The save dialog could not open. Try again."), true);
        }
        return;
    }
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        cancelPendingSave();
        setMessage(tr("The save dialog is unavailable."), true);
        return;
    }
    auto* dialog = new DesktopSaveFileDialog(this);
    dialog_ = dialog;
    dialog->setProperty("title", tr("Save recovery codes"));
    dialog->setProperty("defaultSuffix", QStringLiteral("txt"));
    dialog->setProperty("nameFilters", QStringList{tr("Text files (*.txt)")});
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    dialog->setProperty("selectedFile",
                        QUrl::fromLocalFile(QDir(downloads).filePath(QString::fromLatin1(kSuggestedFileName))));
    dialog->setParentWindow(QGuiApplication::focusWindow());
    connect(dialog, &DesktopSaveFileDialog::accepted, this, [self, generation, dialog] {
        if (!self.isNull()) self->finishSave(generation, true, dialog->property("selectedFile").toUrl());
    });
    connect(dialog, &DesktopSaveFileDialog::rejected, this, [self, generation] {
        if (!self.isNull()) self->finishSave(generation, false, QUrl());
    });
    dialog->open();
}

void DesktopRecoveryCodeActions::finishSave(std::uint64_t generation, bool accepted, const QUrl& file) {
    if (!busy_ || generation != generation_) return;
    if (account_.isNull()) {
        cancelPendingSave();
        setMessage(QString(), false);
        return;
    }
    const QByteArray digest = codes_digest(currentCodesText());
    if (digest.isEmpty()) {
        cancelPendingSave();
        setMessage(tr("Could not verify the recovery codes. Try again."), true);
        return;
    }
    if (digest != codesDigest_) {
        cancelPendingSave();
        setMessage(QString(), false);
        return;
    }
    if (!accepted) {
        cancelPendingSave();
        setMessage(tr("Save canceled. Your recovery codes are still available."), false);
        return;
    }
    bool saved = false;
    QString error;
    if (file.isLocalFile()) saved = write_recovery_codes_file(file.toLocalFile(), pendingText_, &error);
    cancelPendingSave();
    if (saved) {
        setMessage(tr("Recovery codes file saved."), false);
    } else if (!error.isEmpty()) {
        setMessage(error, true);
    } else {
        setMessage(tr("Choose a local file location to save the recovery codes."), true);
    }
}
