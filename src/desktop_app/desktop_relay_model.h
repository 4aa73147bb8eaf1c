#pragma once

// The relay transfers list: live and cloud transfers with their state, progress, speed and
// remaining-time texts. Live rows show the agent's own figures; cloud rows get a smoothed speed
// and a remaining time from the model's own estimators, and their activity counters advance once
// a second between agent updates while the application is visible. GUI thread only.

#include "desktop_client/relay/relay_transfer_snapshot.h"

#include <QAbstractListModel>
#include <QHash>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QTimer;

// Smooths a reported speed: nothing for the first two seconds, then the time-weighted mean of that
// window, then moving averages of 5 s (speed) and 10 s (remaining time), published at most once a
// second. Ten seconds without byte progress show a speed of 0 until bytes move again.
struct RelayRateEstimator {
    bool started = false;
    bool averaging_done = false;
    bool stalled = false;
    std::int64_t last_sample_ms = 0;
    std::int64_t last_progress_ms = 0;
    std::int64_t window_start_ms = 0;
    std::int64_t last_publish_ms = 0;
    std::int64_t last_bytes = 0;
    double weighted_speed_sum = 0;
    double fast_rate = 0;
    double slow_rate = 0;
    double published_speed = -1;
    double published_eta = -1;

    void reset() { *this = RelayRateEstimator{}; }
    // (speed in bytes per second, remaining seconds); -1 for no estimate.
    std::pair<double, double> update(double reported_speed, std::int64_t transferred, std::int64_t total,
                                     bool active, std::int64_t now_ms);
};

struct RelayRowActivity {
    RelayRateEstimator estimator;
    QHash<QString, RelayRateEstimator> child_estimators; // by bundle child id
    QString identity; // workspace, direction and transport the estimators belong to
    double speed_bytes_per_second = -1;
    double eta_seconds = -1;
};

class RelayTransferListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        TransferIdRole = Qt::UserRole + 1,
        FileNameRole,
        StateRole,
        StateTextRole,
        BytesSentRole,
        BytesTotalRole,
        ProgressRole,
        ShareUrlRole,
        ErrorTextRole,
        CanCancelRole,
        ActiveRole,
        TerminalRole,
        SpeedBytesPerSecondRole,
        SpeedTextRole,
        EtaSecondsRole,
        EtaTextRole,
        BytesTextRole,
        ProgressTextRole,
        RetryCountRole,
        ResumeEligibleRole,
        TransferUrlRole,
        RelayVerticalRole,
        ShareExpiresAtTextRole,
        DirectionRole,
        DirectionTextRole,
        LocalPathRole,
        ClientEncryptedRole,
        ServerTransferIdRole,
        PeerClientKindRole,
        PeerDurableRestartResumeRole,
        BundleChildDetailsRole,
        CanResumeRole,
        CanCopyShareUrlRole,
        QueueIdRole,
        TransportModeRole,
        WorkspaceIdRole,
        CloudDownloadUsedRole,
        ActivityTextRole,
    };
    Q_ENUM(Role)

    explicit RelayTransferListModel(QObject* parent = nullptr);
    ~RelayTransferListModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The complete list in display order; a later row with a known key overwrites the earlier one.
    void set_transfers(std::vector<zorvan::desktop::relay::RelayTransferSnapshot> rows);
    void set_cloud_download_used_ids(const QSet<QString>& ids);
    void set_share_link_state_ids(const QSet<QString>& ids);

    const std::vector<zorvan::desktop::relay::RelayTransferSnapshot>& rows() const { return rows_; }

    // Milliseconds from any fixed origin; the monotonic clock unless one is set.
    void set_now_function(std::function<std::int64_t()> now_function);
    std::int64_t now_ms() const;

    void update_activity(const std::vector<zorvan::desktop::relay::RelayTransferSnapshot>& rows);
    const RelayRowActivity* row_activity_for(const QString& key) const;

private:
    struct ActivityClock;

    void refresh_activity_timer(ActivityClock& clock);
    void tick_activity(ActivityClock& clock);
    void handle_application_state_change(ActivityClock& clock);
    bool cloud_download_used(const zorvan::desktop::relay::RelayTransferSnapshot& row) const;
    bool can_copy_share_url(const zorvan::desktop::relay::RelayTransferSnapshot& row) const;
    QString state_text(const zorvan::desktop::relay::RelayTransferSnapshot& row) const;
    QJsonArray bundle_children(const zorvan::desktop::relay::RelayTransferSnapshot& row,
                               const RelayRowActivity* activity) const;

    std::vector<zorvan::desktop::relay::RelayTransferSnapshot> rows_;
    QSet<QString> cloud_download_used_ids_;
    QSet<QString> share_link_state_ids_;
    QHash<QString, RelayRowActivity> row_activity_;
    QTimer* activity_timer_ = nullptr;
    std::function<std::int64_t()> now_function_;
};
