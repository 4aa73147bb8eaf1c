#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

class QFileDialog;

// A save-file dialog for QML, shown through the widget toolkit (the platform's own dialog where
// there is one); it therefore needs a QApplication. Lives on the GUI thread.
class DesktopSaveFileDialog : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString title MEMBER title_)
    Q_PROPERTY(QUrl currentFolder MEMBER currentFolder_ NOTIFY currentFolderChanged)
    Q_PROPERTY(QUrl selectedFile MEMBER selectedFile_ NOTIFY selectedFileChanged)
    Q_PROPERTY(QWindow* parentWindow READ parentWindow WRITE setParentWindow)
    Q_PROPERTY(int options MEMBER options_)
    Q_PROPERTY(QString defaultSuffix MEMBER defaultSuffix_)
    Q_PROPERTY(QStringList nameFilters MEMBER nameFilters_)
    Q_PROPERTY(bool visible READ visible NOTIFY visibleChanged)

public:
    explicit DesktopSaveFileDialog(QObject* parent = nullptr);
    ~DesktopSaveFileDialog() override;

    QWindow* parentWindow() const;
    void setParentWindow(QWindow* window);
    bool visible() const;

    Q_INVOKABLE void open();
    Q_INVOKABLE void close();

signals:
    void accepted();
    void rejected();
    void currentFolderChanged();
    void selectedFileChanged();
    void visibleChanged();

private:
    void finish(QFileDialog* dialog, int result);

    QString title_;
    QUrl currentFolder_;
    QUrl selectedFile_;
    QPointer<QWindow> parentWindow_;
    QPointer<QFileDialog> dialog_;
    int options_ = 0;
    QString defaultSuffix_;
    QStringList nameFilters_;
};
