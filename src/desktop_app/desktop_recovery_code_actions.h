#pragma once

// "Copy all" and "Download" for recovery codes the account was just given. Works only with a
// complete, clean set of codes from the account model, checks again before writing that the
// codes are still the ones the user asked to save, writes the file atomically and wipes the copy
// it held. Keeps the status line the screen shows (message, error flag, busy). GUI thread only.

#include "native_client/account_model.h"

#include <QByteArray>
#include <QJsonArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <optional>

class DesktopSaveFileDialog;

// The codes one per line, each line ended by a line feed; nothing unless every element is a
// string that is not blank and holds no line break, and there is at least one.
std::optional<QString> recovery_codes_text(const QJsonArray& codes);

// Writes `text` as UTF-8 through a temporary file that replaces `path` only when complete; a
// failure leaves `path` as it was and sets `error` to the user's sentence.
bool write_recovery_codes_file(const QString& path, const QString& text, QString* error = nullptr);

class DesktopRecoveryCodeActions : public QObject {
    Q_OBJECT

public:
    using ClipboardWriter = std::function<bool(const QString& text)>;
    using SaveDone = std::function<void(bool accepted, const QUrl& file)>;
    // Asks where to save; false when it could not ask. `done` may be called later, or never.
    using SaveLocationChooser = std::function<bool(const QString& suggested_name, SaveDone done)>;

    // Without a writer the system clipboard is used; without a chooser the save-file dialog.
    DesktopRecoveryCodeActions(zorvan::native::AccountModel* account, ClipboardWriter clipboard_writer = {},
                               SaveLocationChooser save_location_chooser = {}, QObject* parent = nullptr);
    ~DesktopRecoveryCodeActions() override;

    bool copy();
    void download();

    bool busy() const { return busy_; }
    QString message() const { return message_; }
    bool messageIsError() const { return error_; }

signals:
    void changed();

private:
    void setMessage(const QString& text, bool is_error);
    void cancelPendingSave();
    void onCodesChanged();
    void onAccountReset();
    void finishSave(std::uint64_t generation, bool accepted, const QUrl& file);
    std::optional<QString> currentCodesText() const;

    QPointer<zorvan::native::AccountModel> account_;
    ClipboardWriter clipboardWriter_;
    SaveLocationChooser saveLocationChooser_;
    QPointer<DesktopSaveFileDialog> dialog_;
    bool busy_ = false;
    bool error_ = false;
    QString message_;
    QString pendingText_;
    QByteArray codesDigest_;
    std::uint64_t generation_ = 0;
};
