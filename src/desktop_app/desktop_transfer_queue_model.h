#pragma once

// The unified transfer queue as the transfers screen lists it. The controller hands over the whole
// ordered list on each rebuild; the model measures each row's rate between rebuilds, fills the texts
// the builder left open and announces only the rows that changed. GUI thread only.

#include <QAbstractListModel>
#include <QHash>
#include <QJsonArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

struct DesktopTransferQueueRow {
    QString queue_id;
    QString product;
    QString product_text;
    QString direction_text;
    QString file_name;
    QString state;
    QString state_text;
    qint64 bytes_done = 0;
    qint64 bytes_total = 0;
    double progress = 0;
    QString bytes_text;    // null: the model fills it
    QString progress_text; // null: the model fills it
    QString speed_text;    // null: the model fills it
    QString eta_text;      // null: the model fills it
    QString error_text;
    QString detail_text;
    QString activity_text;
    QString activity_announcement;
    bool cloud_finalizing = false;
    double verification_progress = 0;
    QString finalization_text;
    QString finalization_detail;
    QString batch_id;
    QString transport_mode;
    QString transfer_id;
    QString workspace_id;
    QString share_url;
    QJsonArray bundle_child_details;
    bool can_copy_share_url = false;
    bool cloud_download_used = false;
    bool active = false;
    bool transferring = true;
    bool terminal = false;
    bool indeterminate = false;
    bool can_pause = false;
    bool can_resume = false;
    bool can_cancel = false;
    bool can_clear = false;
};

// Null and empty strings compare equal; a NaN never equals anything.
bool operator==(const DesktopTransferQueueRow& left, const DesktopTransferQueueRow& right);

// One row's running measurement; the rate is the average since the measurement began.
struct TransferRateSample {
    qint64 start_bytes = 0;
    qint64 start_ms = 0;
    qint64 last_bytes = 0;
    QString last_state;
    bool measuring = false;
    bool valid = false;
    double bytes_per_second = -1;
};

// The texts the model composes for rows the builder leaves open.
QString queue_size_text(qint64 bytes);
QString queue_bytes_text(qint64 done, qint64 total);
QString queue_items_text(qint64 done, qint64 total);
QString queue_progress_text(double progress, qint64 total);
QString queue_speed_text(double bytes_per_second);
QString queue_eta_text(double bytes_per_second, qint64 done, qint64 total);

class TransferQueueListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        QueueIdRole = Qt::UserRole + 1,
        ProductRole,
        ProductTextRole,
        DirectionTextRole,
        FileNameRole,
        StateRole,
        StateTextRole,
        BytesDoneRole,
        BytesTotalRole,
        ProgressRole,
        BytesTextRole,
        ProgressTextRole,
        SpeedTextRole,
        EtaTextRole,
        ErrorTextRole,
        DetailTextRole,
        BatchIdRole,
        ActiveRole,
        TerminalRole,
        IndeterminateRole,
        CanPauseRole,
        CanResumeRole,
        CanCancelRole,
        CanClearRole,
        TransportModeRole,
        TransferIdRole,
        WorkspaceIdRole,
        CanCopyShareUrlRole,
        BundleChildDetailsRole,
        CloudDownloadUsedRole,
        ActivityTextRole,
        ActivityAnnouncementRole,
        CloudFinalizingRole,
        VerificationProgressRole,
        FinalizationTextRole,
        FinalizationDetailRole,
    };
    Q_ENUM(Role)

    explicit TransferQueueListModel(QObject* parent = nullptr);
    ~TransferQueueListModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The complete, ordered queue; the only way rows change.
    void set_rows(std::vector<DesktopTransferQueueRow> rows);

    // Milliseconds since the Unix epoch; the wall clock unless a test installs another.
    void set_clock(std::function<qint64()> clock);

    const std::vector<DesktopTransferQueueRow>& rows() const { return rows_; }

private:
    void prepare_rows(std::vector<DesktopTransferQueueRow>& rows);

    std::vector<DesktopTransferQueueRow> rows_;
    QHash<QString, TransferRateSample> samples_;
    std::function<qint64()> clock_;
};
