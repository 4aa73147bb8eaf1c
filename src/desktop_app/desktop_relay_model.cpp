#include "desktop_app/desktop_relay_model.h"

#include "desktop_app/desktop_list_model_roles.h"
#include "desktop_app/desktop_relay_record_key.h"
#include "desktop_app/desktop_transfer_format.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QJsonObject>
#include <QMetaEnum>
#include <QTimer>
#include <QUrlQuery>

#include <chrono>
#include <cmath>

using zorvan::desktop::relay::CloudTransferActivity;
using zorvan::desktop::relay::RelayErrorCategory;
using zorvan::desktop::relay::RelayTransferDirection;
using zorvan::desktop::relay::RelayTransferSnapshot;
using zorvan::desktop::relay::RelayTransferState;

namespace {

constexpr std::int64_t kActivityTickMs = 1000;
constexpr std::int64_t kStallMs = 10000;
constexpr std::int64_t kSampleGapLimitMs = 10000;
constexpr std::int64_t kStartWindowMs = 2000;
constexpr std::int64_t kPublishIntervalMs = 1000;
constexpr double kFastTimeConstantMs = 5000.0;
constexpr double kSlowTimeConstantMs = 10000.0;
constexpr double kSecondsPerMinute = 60.0;

const QString kCloudBacked = QStringLiteral("cloud_backed");

bool is_cloud(const RelayTransferSnapshot& row) {
    return row.transport_mode == kCloudBacked;
}

bool is_send(const RelayTransferSnapshot& row) {
    return row.direction == RelayTransferDirection::send;
}

bool is_terminal(const RelayTransferSnapshot& row) {
    return zorvan::desktop::relay::is_terminal_relay_state(row.state);
}

std::int64_t transferred_bytes(const RelayTransferSnapshot& row) {
    return row.background_upload ? row.uploaded_bytes : row.bytes_sent;
}

QString cloud_id(const RelayTransferSnapshot& row) {
    return row.server_transfer_id.isEmpty() ? row.transfer_id : row.server_transfer_id;
}

bool activity_stalled(const RelayTransferSnapshot& row) {
    return !row.activity.phase.isEmpty() && row.activity.progress_idle_ms >= kStallMs;
}

bool application_visible() {
    const auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (app == nullptr) {
        return true;
    }
    const Qt::ApplicationState state = QGuiApplication::applicationState();
    return state != Qt::ApplicationSuspended && state != Qt::ApplicationHidden;
}

bool is_active_cloud_row(const RelayTransferSnapshot& row) {
    if (!is_cloud(row) || is_terminal(row)) {
        return false;
    }
    return row.state == RelayTransferState::transferring ||
           (!row.activity.phase.isEmpty() && row.state != RelayTransferState::paused);
}

void advance_activity(CloudTransferActivity& activity, std::int64_t diff) {
    activity.elapsed_ms += diff;
    activity.progress_idle_ms += diff;
    if (activity.retry_after_ms >= 0) {
        activity.retry_after_ms = activity.retry_after_ms - diff > 0 ? activity.retry_after_ms - diff : 0;
    }
}

std::int64_t decimal_text_or_zero(const QJsonValue& value) {
    bool ok = false;
    const qlonglong parsed = value.toString().toLongLong(&ok);
    return ok ? parsed : 0;
}

double number_or_none(const QJsonValue& value) {
    return value.isDouble() ? value.toDouble() : -1.0;
}

QString live_state_text(RelayTransferState state) {
    switch (state) {
    case RelayTransferState::queued: return QObject::tr("Queued");
    case RelayTransferState::preparing: return QObject::tr("Preparing");
    case RelayTransferState::waiting_for_receiver: return QObject::tr("Waiting for receiver");
    case RelayTransferState::connecting: return QObject::tr("Connecting");
    case RelayTransferState::transferring: return QObject::tr("Transferring");
    case RelayTransferState::paused: return QObject::tr("Paused");
    case RelayTransferState::reconnecting: return QObject::tr("Reconnecting");
    case RelayTransferState::completed: return QObject::tr("Completed");
    case RelayTransferState::failed: return QObject::tr("Failed");
    case RelayTransferState::cancelled: return QObject::tr("Cancelled");
    }
    return QObject::tr("Unknown");
}

double progress_of(const RelayTransferSnapshot& row) {
    if (row.bytes_total <= 0) {
        const bool done = is_cloud(row) && (row.state == RelayTransferState::completed ||
                                            (row.background_upload && row.finalizing));
        return done ? 1.0 : 0.0;
    }
    const double fraction = static_cast<double>(transferred_bytes(row)) / static_cast<double>(row.bytes_total);
    return std::clamp(fraction, 0.0, 1.0);
}

bool can_resume(const RelayTransferSnapshot& row) {
    if (!row.resume_eligible) {
        return false;
    }
    if (row.cloud_upload_needs_attention || row.state == RelayTransferState::paused) {
        return true;
    }
    if (row.state == RelayTransferState::failed) {
        return is_cloud(row) || row.last_error_category == RelayErrorCategory::retry_exhausted;
    }
    return false;
}

QString eta_text(const RelayTransferSnapshot& row, double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) {
        return QStringLiteral("ETA --");
    }
    if (seconds < kSecondsPerMinute) {
        return QStringLiteral("ETA %1s").arg(QString::number(seconds, 'f', is_cloud(row) ? 0 : 1));
    }
    auto minutes = static_cast<qint64>(std::floor(seconds / kSecondsPerMinute));
    auto rest = static_cast<qint64>(std::round(std::fmod(seconds, kSecondsPerMinute)));
    // 59.5 s or more of a minute rounds up to the next whole minute, never to ":60".
    if (rest >= 60) {
        ++minutes;
        rest -= 60;
    }
    return QStringLiteral("ETA %1:%2 min").arg(minutes).arg(rest, 2, 10, QLatin1Char('0'));
}

bool share_url_copyable(const RelayTransferSnapshot& row) {
    if (is_send(row)) {
        const QString cloud_version = QUrlQuery(row.share_url.fragment()).queryItemValue(QStringLiteral("cloud"));
        const bool cloud_link = row.share_url.isValid() && !row.share_url.host(QUrl::FullyDecoded).isEmpty() &&
                                (cloud_version == QLatin1String("v1") || cloud_version == QLatin1String("v2"));
        if (cloud_link) {
            return row.state != RelayTransferState::failed && row.state != RelayTransferState::cancelled;
        }
        return !row.share_url.toDisplayString(QUrl::RemovePassword).trimmed().isEmpty() && row.bytes_sent < 1 &&
               row.state != RelayTransferState::transferring && row.state != RelayTransferState::reconnecting &&
               !is_terminal(row);
    }
    return false;
}

} // namespace

std::pair<double, double> RelayRateEstimator::update(double reported_speed, std::int64_t transferred,
                                                     std::int64_t total, bool active, std::int64_t now) {
    if (!active || !std::isfinite(reported_speed) || reported_speed < 0) {
        reset();
        return {-1.0, -1.0};
    }
    if (started && (now < last_sample_ms || now - last_sample_ms > kSampleGapLimitMs || transferred < last_bytes)) {
        reset();
    }
    const auto start = [&] {
        started = true;
        last_sample_ms = last_progress_ms = window_start_ms = last_publish_ms = now;
        last_bytes = transferred;
        return std::pair{published_speed, published_eta};
    };
    if (!started) {
        return start();
    }
    if (transferred > last_bytes) {
        last_progress_ms = now;
        if (stalled) {
            reset();
            return start();
        }
    }
    const auto dt = static_cast<double>(now - last_sample_ms);
    last_bytes = transferred;
    last_sample_ms = now;
    if (now - last_progress_ms >= kStallMs) {
        stalled = true;
        published_speed = 0;
        published_eta = -1;
        return {0.0, -1.0};
    }
    double rate = 0;
    if (!averaging_done) {
        weighted_speed_sum += dt * reported_speed;
        if (now - window_start_ms < kStartWindowMs) {
            return {published_speed, published_eta};
        }
        averaging_done = true;
        rate = weighted_speed_sum / static_cast<double>(now - window_start_ms);
        fast_rate = rate;
        slow_rate = rate;
    } else {
        fast_rate += -std::expm1(-dt / kFastTimeConstantMs) * (reported_speed - fast_rate);
        slow_rate += -std::expm1(-dt / kSlowTimeConstantMs) * (reported_speed - slow_rate);
        rate = slow_rate;
    }
    if (now - last_publish_ms >= kPublishIntervalMs) {
        published_speed = fast_rate;
        last_publish_ms = now;
        published_eta = rate > 0 && transferred < total
                            ? std::ceil(static_cast<double>(total - transferred) / rate)
                            : -1.0;
        if (!std::isfinite(published_eta)) {
            published_eta = -1;
        }
    }
    return {published_speed, published_eta};
}

// Counts whole seconds since the last row replacement; shared by the model's connections only.
struct RelayTransferListModel::ActivityClock {
    std::int64_t start_ms = 0;
    std::int64_t last_tick_ms = 0;
};

RelayTransferListModel::RelayTransferListModel(QObject* parent) : QAbstractListModel(parent) {
    auto clock = std::make_shared<ActivityClock>();
    activity_timer_ = new QTimer(this);
    activity_timer_->setInterval(static_cast<int>(kActivityTickMs));
    activity_timer_->setTimerType(Qt::PreciseTimer);
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this,
                [this, clock] { handle_application_state_change(*clock); });
    }
    connect(this, &QAbstractItemModel::modelReset, this, [this, clock] { refresh_activity_timer(*clock); });
    connect(this, &QAbstractItemModel::dataChanged, this,
            [this, clock](const QModelIndex&, const QModelIndex&, const QList<int>& roles) {
                if (roles.isEmpty()) {
                    refresh_activity_timer(*clock);
                }
            });
    connect(activity_timer_, &QTimer::timeout, this, [this, clock] { tick_activity(*clock); });
}

RelayTransferListModel::~RelayTransferListModel() = default;

void RelayTransferListModel::set_now_function(std::function<std::int64_t()> now_function) {
    now_function_ = std::move(now_function);
}

std::int64_t RelayTransferListModel::now_ms() const {
    if (now_function_) {
        return now_function_();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int RelayTransferListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

const RelayRowActivity* RelayTransferListModel::row_activity_for(const QString& key) const {
    const auto it = row_activity_.constFind(key);
    return it == row_activity_.cend() ? nullptr : &it.value();
}

bool RelayTransferListModel::cloud_download_used(const RelayTransferSnapshot& row) const {
    return is_send(row) && is_cloud(row) && cloud_download_used_ids_.contains(cloud_id(row));
}

bool RelayTransferListModel::can_copy_share_url(const RelayTransferSnapshot& row) const {
    if (cloud_download_used(row)) {
        return false;
    }
    if (is_cloud(row) && is_send(row) && share_link_state_ids_.contains(cloud_id(row))) {
        return false;
    }
    return share_url_copyable(row);
}

QString RelayTransferListModel::state_text(const RelayTransferSnapshot& row) const {
    if (cloud_download_used(row)) {
        return tr("Download used");
    }
    if (!is_cloud(row)) {
        return live_state_text(row.state);
    }
    if (row.cloud_upload_needs_attention) {
        return tr("Verification needs attention");
    }
    if (row.finalizing) {
        return is_send(row) ? tr("Finalizing upload") : tr("Confirming download");
    }
    if (row.state == RelayTransferState::transferring) {
        return is_send(row) ? tr("Uploading") : tr("Downloading");
    }
    if (row.state == RelayTransferState::completed) {
        return is_send(row) ? tr("Upload complete") : tr("Download complete");
    }
    return live_state_text(row.state);
}

QJsonArray RelayTransferListModel::bundle_children(const RelayTransferSnapshot& row,
                                                   const RelayRowActivity* activity) const {
    QJsonArray children;
    for (const QJsonValue& element : row.bundle_child_details) {
        QJsonObject child = element.toObject();
        if (is_cloud(row) && activity != nullptr) {
            const auto it = activity->child_estimators.constFind(child.value(QStringLiteral("childId")).toString());
            child.insert(QStringLiteral("speedBytesPerSecond"),
                         it == activity->child_estimators.cend() ? -1.0 : it->published_speed);
        }
        const bool moving = child.value(QStringLiteral("state")).toString() == QLatin1String("transferring");
        child.insert(QStringLiteral("speedText"),
                     moving ? format_transfer_rate(number_or_none(child.value(QStringLiteral("speedBytesPerSecond"))))
                            : QString());
        children.append(child);
    }
    return children;
}

QVariant RelayTransferListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) {
        return {};
    }
    const RelayTransferSnapshot& row = rows_[static_cast<std::size_t>(index.row())];
    const bool transferring = row.state == RelayTransferState::transferring;
    switch (role) {
    case TransferIdRole: return row.transfer_id;
    case FileNameRole:
        return row.diagnostics.local_file_display_name.isEmpty() ? tr("Selected file")
                                                                 : row.diagnostics.local_file_display_name;
    case StateRole: return zorvan::desktop::relay::relay_transfer_state_name(row.state);
    case StateTextRole: return state_text(row);
    case BytesSentRole: return static_cast<qlonglong>(row.bytes_sent);
    case BytesTotalRole: return static_cast<qlonglong>(row.bytes_total);
    case ProgressRole: return progress_of(row);
    case ShareUrlRole: return row.share_url.isEmpty() ? QString() : row.share_url.toString(QUrl::FullyEncoded);
    case ErrorTextRole:
        if (row.last_error_category == RelayErrorCategory::retry_exhausted) {
            const QString message = zorvan::desktop::relay::relay_error_message(row.last_error_category);
            return can_resume(row)
                       ? QStringLiteral("%1 %2").arg(message, QObject::tr("Select Resume to try again."))
                       : message;
        }
        return row.safe_error_message;
    case CanCancelRole: return row.cloud_job_can_cancel || !is_terminal(row);
    case ActiveRole: return !is_terminal(row);
    case TerminalRole: return is_terminal(row);
    case SpeedBytesPerSecondRole: {
        const RelayRowActivity* activity = row_activity_for(relay_record_key(row));
        return transferring && activity != nullptr && activity->speed_bytes_per_second >= 0
                   ? activity->speed_bytes_per_second
                   : 0.0;
    }
    case SpeedTextRole: {
        if (!transferring || row.finalizing) {
            return QString();
        }
        const RelayRowActivity* activity = row_activity_for(relay_record_key(row));
        return format_transfer_rate(activity != nullptr ? activity->speed_bytes_per_second : -1.0);
    }
    case EtaSecondsRole: {
        const RelayRowActivity* activity = row_activity_for(relay_record_key(row));
        return transferring && !row.finalizing && !activity_stalled(row) && activity != nullptr &&
                       activity->eta_seconds >= 0
                   ? activity->eta_seconds
                   : -1.0;
    }
    case EtaTextRole: {
        if (!transferring || row.finalizing || activity_stalled(row)) {
            return QString();
        }
        const RelayRowActivity* activity = row_activity_for(relay_record_key(row));
        return eta_text(row, activity != nullptr ? activity->eta_seconds : -1.0);
    }
    case BytesTextRole:
        return QStringLiteral("%1 / %2").arg(format_byte_size(static_cast<double>(transferred_bytes(row)), 1),
                                            format_byte_size(static_cast<double>(row.bytes_total), 1));
    case ProgressTextRole: return QStringLiteral("%1%").arg(QString::number(progress_of(row) * 100.0, 'f', 1));
    case RetryCountRole: return static_cast<int>(row.retry_count);
    case ResumeEligibleRole: return row.resume_eligible;
    case TransferUrlRole: return row.transfer_url.toDisplayString(QUrl::RemovePassword);
    case RelayVerticalRole: return row.relay_vertical;
    case ShareExpiresAtTextRole:
        if (row.share_expires_at <= 0) {
            return QString();
        }
        return QDateTime::fromSecsSinceEpoch(row.share_expires_at, Qt::UTC)
            .toLocalTime()
            .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    case DirectionRole: return zorvan::desktop::relay::relay_direction_name(row.direction);
    case DirectionTextRole:
        return row.direction == RelayTransferDirection::receive ? QObject::tr("Receive") : QObject::tr("Send");
    case LocalPathRole: return row.local_path;
    case ClientEncryptedRole: return row.client_encrypted;
    case ServerTransferIdRole: return row.server_transfer_id;
    case PeerClientKindRole: return row.peer_client_kind;
    case PeerDurableRestartResumeRole: return row.peer_durable_restart_resume;
    case BundleChildDetailsRole: return bundle_children(row, row_activity_for(relay_record_key(row)));
    case CanResumeRole: return can_resume(row);
    case CanCopyShareUrlRole: return can_copy_share_url(row);
    case QueueIdRole: return row.queue_id;
    case TransportModeRole: return row.transport_mode;
    case WorkspaceIdRole: return row.workspace_id;
    case CloudDownloadUsedRole: return cloud_download_used(row);
    case ActivityTextRole:
        if (row.state == RelayTransferState::paused || is_terminal(row) || !row.safe_error_message.isEmpty()) {
            return QString();
        }
        return zorvan::desktop::relay::cloud_transfer_activity_message(row.activity);
    default: return {};
    }
}

QHash<int, QByteArray> RelayTransferListModel::roleNames() const {
    return list_model_role_names(QMetaEnum::fromType<Role>());
}

void RelayTransferListModel::set_transfers(std::vector<RelayTransferSnapshot> incoming) {
    std::vector<RelayTransferSnapshot> rows;
    rows.reserve(incoming.size());
    QHash<QString, std::size_t> positions;
    for (RelayTransferSnapshot& row : incoming) {
        const QString key = relay_record_key(row);
        const auto it = positions.constFind(key);
        if (it != positions.cend()) {
            rows[it.value()] = std::move(row);
        } else {
            positions.insert(key, rows.size());
            rows.push_back(std::move(row));
        }
    }
    update_activity(rows);
    bool same_keys = rows.size() == rows_.size();
    for (std::size_t i = 0; same_keys && i < rows.size(); ++i) {
        same_keys = relay_record_key(rows[i]) == relay_record_key(rows_[i]);
    }
    if (same_keys) {
        rows_ = std::move(rows);
        if (!rows_.empty()) {
            emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
        }
        return;
    }
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

void RelayTransferListModel::set_cloud_download_used_ids(const QSet<QString>& ids) {
    if (ids == cloud_download_used_ids_) {
        return;
    }
    cloud_download_used_ids_ = ids;
    if (!rows_.empty()) {
        emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1),
                         {StateTextRole, CanCopyShareUrlRole, CloudDownloadUsedRole});
    }
}

void RelayTransferListModel::set_share_link_state_ids(const QSet<QString>& ids) {
    if (ids == share_link_state_ids_) {
        return;
    }
    share_link_state_ids_ = ids;
    if (!rows_.empty()) {
        emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1), {CanCopyShareUrlRole});
    }
}

void RelayTransferListModel::update_activity(const std::vector<RelayTransferSnapshot>& rows) {
    const std::int64_t now = now_ms();
    const bool visible = application_visible();
    QSet<QString> seen;
    for (const RelayTransferSnapshot& row : rows) {
        const QString key = relay_record_key(row);
        seen.insert(key);
        RelayRowActivity& record = row_activity_[key];
        const QString identity = QStringLiteral("%1:%2:%3").arg(
            row.workspace_id, zorvan::desktop::relay::relay_direction_name(row.direction), row.transport_mode);
        if (identity != record.identity) {
            record.estimator.reset();
            record.child_estimators.clear();
            record.identity = identity;
        }
        if (!is_cloud(row)) {
            record.speed_bytes_per_second = row.speed_bytes_per_second;
            record.eta_seconds = row.eta_seconds;
            continue;
        }
        if (!visible) {
            continue;
        }
        const bool active = row.state == RelayTransferState::transferring && !row.finalizing;
        const auto [speed, eta] =
            record.estimator.update(row.speed_bytes_per_second, transferred_bytes(row), row.bytes_total, active, now);
        record.speed_bytes_per_second = speed;
        record.eta_seconds = eta;
        QSet<QString> seen_children;
        for (const QJsonValue& element : row.bundle_child_details) {
            const QJsonObject child = element.toObject();
            const QString child_id = child.value(QStringLiteral("childId")).toString();
            seen_children.insert(child_id);
            const bool child_active =
                active && child.value(QStringLiteral("state")).toString() == QLatin1String("transferring");
            record.child_estimators[child_id].update(
                number_or_none(child.value(QStringLiteral("speedBytesPerSecond"))),
                decimal_text_or_zero(child.value(QStringLiteral("bytesTransferred"))),
                decimal_text_or_zero(child.value(QStringLiteral("size"))), child_active, now);
        }
        for (auto it = record.child_estimators.begin(); it != record.child_estimators.end();) {
            it = seen_children.contains(it.key()) ? std::next(it) : record.child_estimators.erase(it);
        }
    }
    for (auto it = row_activity_.begin(); it != row_activity_.end();) {
        it = seen.contains(it.key()) ? std::next(it) : row_activity_.erase(it);
    }
}

void RelayTransferListModel::refresh_activity_timer(ActivityClock& clock) {
    clock.start_ms = now_ms();
    clock.last_tick_ms = 0;
    const bool any_active = std::any_of(rows_.begin(), rows_.end(), is_active_cloud_row);
    if (any_active && application_visible()) {
        if (!activity_timer_->isActive()) {
            activity_timer_->start();
        }
    } else {
        activity_timer_->stop();
    }
}

void RelayTransferListModel::tick_activity(ActivityClock& clock) {
    const std::int64_t elapsed = now_ms() - clock.start_ms;
    const std::int64_t now = elapsed - elapsed % kActivityTickMs;
    const std::int64_t diff = now - clock.last_tick_ms;
    if (diff <= 0) {
        return;
    }
    clock.last_tick_ms = now;
    for (RelayTransferSnapshot& row : rows_) {
        if (!is_cloud(row) || row.activity.phase.isEmpty() || row.state == RelayTransferState::paused ||
            is_terminal(row)) {
            continue;
        }
        advance_activity(row.activity, diff);
        for (qsizetype i = 0; i < row.bundle_child_details.size(); ++i) {
            QJsonObject child = row.bundle_child_details.at(i).toObject();
            CloudTransferActivity activity =
                zorvan::desktop::relay::cloud_transfer_activity_from_json(child.value(QStringLiteral("activity")).toObject());
            if (activity.phase.isEmpty()) {
                continue;
            }
            advance_activity(activity, diff);
            child.insert(QStringLiteral("activity"), zorvan::desktop::relay::cloud_transfer_activity_to_json(activity));
            child.insert(QStringLiteral("activityText"), zorvan::desktop::relay::cloud_transfer_activity_message(activity));
            row.bundle_child_details.replace(i, child);
        }
    }
    update_activity(rows_);
    if (!rows_.empty()) {
        emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1),
                         {ActivityTextRole, SpeedTextRole, SpeedBytesPerSecondRole, EtaTextRole, EtaSecondsRole,
                          BundleChildDetailsRole});
    }
}

void RelayTransferListModel::handle_application_state_change(ActivityClock& clock) {
    if (!application_visible()) {
        row_activity_.clear();
    }
    update_activity(rows_);
    refresh_activity_timer(clock);
    if (!rows_.empty()) {
        emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1),
                         {SpeedTextRole, SpeedBytesPerSecondRole, EtaTextRole, EtaSecondsRole});
    }
}
