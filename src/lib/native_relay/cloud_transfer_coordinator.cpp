#include "native_relay/cloud_transfer_coordinator.h"

#include "native_relay/cloud_transfer_protocol.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace zorvan::native {
namespace {

constexpr char kNotBound[] = "Cloud checkpoint is not bound to the descriptor.";
constexpr char kFileAbsent[] = "Cloud checkpoint file is absent from the descriptor.";
constexpr char kInconsistent[] = "Cloud checkpoint progress is inconsistent.";

bool fail(QString* error, const char* message) {
    if (error) *error = QString::fromLatin1(message);
    return false;
}

}  // namespace

bool CloudTransferCoordinator::check_checkpoint_against_descriptor(const CloudCheckpoint& checkpoint,
                                                                   const QJsonObject& descriptor,
                                                                   const QString& file_id, QString* error) {
    const auto parsed = parse_cloud_descriptor(descriptor);
    if (!parsed || checkpoint.file_id != file_id ||
        parsed->value(QStringLiteral("transfer_id")).toString() != checkpoint.transfer_id ||
        static_cast<std::uint64_t>(parsed->value(QStringLiteral("generation")).toInteger()) != checkpoint.generation ||
        checkpoint.attempt != 1) {
        return fail(error, kNotBound);
    }
    const QJsonArray files = parsed->value(QStringLiteral("files")).toArray();
    qsizetype index = -1;
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (files.at(i).toObject().value(QStringLiteral("file_id")).toString() == file_id) {
            index = i;
            break;
        }
    }
    if (index < 0) return fail(error, kFileAbsent);
    static const QRegularExpression decimal(QStringLiteral("^(0|[1-9][0-9]*)$"));
    const QString size_text = files.at(index).toObject().value(QStringLiteral("size")).toString();
    bool size_ok = decimal.match(size_text).hasMatch();
    const qulonglong size = size_ok ? size_text.toULongLong(&size_ok) : 0;
    const CloudSegmentGeometry geometry = cloud_segment_geometry(size, checkpoint.frames_per_segment);
    const bool consistent =
        size_ok && geometry.valid &&
        static_cast<std::uint64_t>(parsed->value(QStringLiteral("frames_per_segment")).toInteger()) ==
            checkpoint.frames_per_segment &&
        static_cast<std::uint64_t>(index) == checkpoint.file_ordinal && checkpoint.logical_size >= 0 &&
        static_cast<std::uint64_t>(checkpoint.logical_size) == size &&
        checkpoint.next_committed_segment <= geometry.segment_count &&
        // An empty chain is the start value, as every reader of a checkpoint takes it.
        (checkpoint.next_committed_segment != 0 || checkpoint.commitment_chain.isEmpty() ||
         checkpoint.commitment_chain == zero_commitment_chain());
    if (!consistent) return fail(error, kInconsistent);
    if (error) error->clear();
    return true;
}

}  // namespace zorvan::native
