#include "desktop_app/desktop_transfer_queue_model.h"

#include "desktop_app/desktop_list_model_roles.h"
#include "desktop_app/desktop_transfer_format.h"

#include <QDateTime>
#include <QLocale>
#include <QMetaEnum>
#include <QSet>

#include <algorithm>
#include <cmath>

namespace {

constexpr qint64 kSecondsPerMinute = 60;
constexpr qint64 kSecondsPerHour = 3600;

// Null and empty count as the same text: the builder's null only means "fill it in".
bool same_text(const QString& left, const QString& right) {
    return left.isEmpty() ? right.isEmpty() : left == right;
}

} // namespace

bool operator==(const DesktopTransferQueueRow& a, const DesktopTransferQueueRow& b) {
    return same_text(a.queue_id, b.queue_id) && same_text(a.product, b.product) &&
           same_text(a.product_text, b.product_text) && same_text(a.direction_text, b.direction_text) &&
           same_text(a.file_name, b.file_name) && same_text(a.state, b.state) &&
           same_text(a.state_text, b.state_text) && a.bytes_done == b.bytes_done &&
           a.bytes_total == b.bytes_total && a.progress == b.progress && same_text(a.bytes_text, b.bytes_text) &&
           same_text(a.progress_text, b.progress_text) && same_text(a.speed_text, b.speed_text) &&
           same_text(a.eta_text, b.eta_text) && same_text(a.error_text, b.error_text) &&
           same_text(a.detail_text, b.detail_text) && same_text(a.activity_text, b.activity_text) &&
           same_text(a.activity_announcement, b.activity_announcement) &&
           a.cloud_finalizing == b.cloud_finalizing && a.verification_progress == b.verification_progress &&
           same_text(a.finalization_text, b.finalization_text) &&
           same_text(a.finalization_detail, b.finalization_detail) && same_text(a.batch_id, b.batch_id) &&
           same_text(a.transport_mode, b.transport_mode) && same_text(a.transfer_id, b.transfer_id) &&
           same_text(a.workspace_id, b.workspace_id) && same_text(a.share_url, b.share_url) &&
           a.bundle_child_details == b.bundle_child_details && a.can_copy_share_url == b.can_copy_share_url &&
           a.cloud_download_used == b.cloud_download_used && a.active == b.active &&
           a.transferring == b.transferring && a.terminal == b.terminal && a.indeterminate == b.indeterminate &&
           a.can_pause == b.can_pause && a.can_resume == b.can_resume && a.can_cancel == b.can_cancel &&
           a.can_clear == b.can_clear;
}

QString queue_size_text(qint64 bytes) {
    return QLocale().formattedDataSize(std::max<qint64>(bytes, 0), 1, QLocale::DataSizeTraditionalFormat);
}

QString queue_bytes_text(qint64 done, qint64 total) {
    if (total > 0) {
        return QObject::tr("%1 of %2").arg(queue_size_text(done), queue_size_text(total));
    }
    return queue_size_text(done);
}

QString queue_items_text(qint64 done, qint64 total) {
    const QLocale locale;
    if (total >= 1) {
        return QObject::tr("%1 of %2 items").arg(locale.toString(done), locale.toString(total));
    }
    if (done >= 1) {
        return QObject::tr("%1 items").arg(locale.toString(done));
    }
    return QObject::tr("Working");
}

QString queue_progress_text(double progress, qint64 total) {
    if (total <= 0) {
        return QObject::tr("Waiting");
    }
    const double clamped = std::isnan(progress) ? 0.0 : std::clamp(progress, 0.0, 1.0);
    return QObject::tr("%1%").arg(static_cast<int>(clamped * 100.0));
}

QString queue_speed_text(double bytes_per_second) {
    if (bytes_per_second < 0) {
        return QObject::tr("Calculating");
    }
    return format_transfer_rate(bytes_per_second);
}

QString queue_eta_text(double bytes_per_second, qint64 done, qint64 total) {
    if (!(bytes_per_second > 0) || total <= 0 || done >= total) {
        return QString(QLatin1String(""));
    }
    const double left = static_cast<double>(total - done) / bytes_per_second;
    if (!std::isfinite(left)) {
        return QString(QLatin1String(""));
    }
    const qint64 seconds = static_cast<qint64>(left);
    if (seconds < kSecondsPerMinute) {
        return QObject::tr("%1s left").arg(seconds);
    }
    if (seconds < kSecondsPerHour) {
        return QObject::tr("%1m left").arg(seconds / kSecondsPerMinute);
    }
    return QObject::tr("%1h left").arg(seconds / kSecondsPerHour);
}

TransferQueueListModel::TransferQueueListModel(QObject* parent)
    : QAbstractListModel(parent), clock_([] { return QDateTime::currentMSecsSinceEpoch(); }) {}

TransferQueueListModel::~TransferQueueListModel() = default;

int TransferQueueListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant TransferQueueListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) {
        return {};
    }
    const DesktopTransferQueueRow& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case QueueIdRole: return row.queue_id;
    case ProductRole: return row.product;
    case ProductTextRole: return row.product_text;
    case DirectionTextRole: return row.direction_text;
    case FileNameRole: return row.file_name;
    case StateRole: return row.state;
    case StateTextRole: return row.state_text;
    case BytesDoneRole: return static_cast<qlonglong>(row.bytes_done);
    case BytesTotalRole: return static_cast<qlonglong>(row.bytes_total);
    case ProgressRole: return row.progress;
    case BytesTextRole: return row.bytes_text;
    case ProgressTextRole: return row.progress_text;
    case SpeedTextRole: return row.speed_text;
    case EtaTextRole: return row.eta_text;
    case ErrorTextRole: return row.error_text;
    case DetailTextRole: return row.detail_text;
    case BatchIdRole: return row.batch_id;
    case ActiveRole: return row.active;
    case TerminalRole: return row.terminal;
    case IndeterminateRole: return row.indeterminate;
    case CanPauseRole: return row.can_pause;
    case CanResumeRole: return row.can_resume;
    case CanCancelRole: return row.can_cancel;
    case CanClearRole: return row.can_clear;
    case TransportModeRole: return row.transport_mode;
    case TransferIdRole: return row.transfer_id;
    case WorkspaceIdRole: return row.workspace_id;
    case CanCopyShareUrlRole: return row.can_copy_share_url;
    case BundleChildDetailsRole: return row.bundle_child_details;
    case CloudDownloadUsedRole: return row.cloud_download_used;
    case ActivityTextRole: return row.activity_text;
    case ActivityAnnouncementRole: return row.activity_announcement;
    case CloudFinalizingRole: return row.cloud_finalizing;
    case VerificationProgressRole: return row.verification_progress;
    case FinalizationTextRole: return row.finalization_text;
    case FinalizationDetailRole: return row.finalization_detail;
    default: return {};
    }
}

QHash<int, QByteArray> TransferQueueListModel::roleNames() const {
    return list_model_role_names(QMetaEnum::fromType<Role>());
}

void TransferQueueListModel::set_clock(std::function<qint64()> clock) {
    clock_ = std::move(clock);
}

void TransferQueueListModel::prepare_rows(std::vector<DesktopTransferQueueRow>& rows) {
    const qint64 now = clock_();
    QSet<QString> seen;
    for (DesktopTransferQueueRow& row : rows) {
        seen.insert(row.queue_id);
        if (row.product == QLatin1String("sync")) {
            // The summary counts items, not bytes: no rate to measure.
            if (row.bytes_text.isNull()) {
                row.bytes_text = queue_items_text(row.bytes_done, row.bytes_total);
            }
            if (row.progress_text.isNull()) {
                row.progress_text = queue_progress_text(row.progress, row.bytes_total);
            }
            row.speed_text = QString();
            row.eta_text = QString();
            continue;
        }
        TransferRateSample& sample = samples_[row.queue_id];
        const bool measuring = row.active && row.transferring;
        const bool continues = sample.valid && sample.measuring == measuring && sample.last_state == row.state &&
                               row.bytes_done >= sample.last_bytes;
        if (continues) {
            if (now > sample.start_ms && row.bytes_done > sample.start_bytes) {
                sample.bytes_per_second = static_cast<double>(row.bytes_done - sample.start_bytes) * 1000.0 /
                                          static_cast<double>(now - sample.start_ms);
            }
        } else {
            sample.start_bytes = row.bytes_done;
            sample.start_ms = now;
            sample.bytes_per_second = measuring ? -1.0 : 0.0;
        }
        sample.last_bytes = row.bytes_done;
        sample.last_state = row.state;
        sample.measuring = measuring;
        sample.valid = true;

        if (row.bytes_text.isNull()) {
            row.bytes_text = queue_bytes_text(row.bytes_done, row.bytes_total);
        }
        if (row.progress_text.isNull()) {
            row.progress_text = queue_progress_text(row.progress, row.bytes_total);
        }
        if (row.speed_text.isNull()) {
            row.speed_text = measuring ? queue_speed_text(sample.bytes_per_second) : QString(QLatin1String(""));
        }
        if (row.eta_text.isNull()) {
            row.eta_text = measuring ? queue_eta_text(sample.bytes_per_second, row.bytes_done, row.bytes_total)
                                     : QString(QLatin1String(""));
        }
    }
    for (auto it = samples_.begin(); it != samples_.end();) {
        it = seen.contains(it.key()) ? std::next(it) : samples_.erase(it);
    }
}

void TransferQueueListModel::set_rows(std::vector<DesktopTransferQueueRow> rows) {
    prepare_rows(rows);
    const bool same_ids =
        rows.size() == rows_.size() && std::equal(rows.begin(), rows.end(), rows_.begin(),
                                                  [](const DesktopTransferQueueRow& a, const DesktopTransferQueueRow& b) {
                                                      return a.queue_id == b.queue_id;
                                                  });
    if (!same_ids) {
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
        return;
    }
    int first = -1;
    int last = -1;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!(rows[i] == rows_[i])) {
            if (first < 0) {
                first = static_cast<int>(i);
            }
            last = static_cast<int>(i);
        }
    }
    if (first < 0) {
        return;
    }
    rows_ = std::move(rows);
    emit dataChanged(index(first), index(last));
}
