#pragma once

// The agent's coordinator of Cloud transfers. So far it holds the check that a checkpoint read back
// from a queue record belongs to its transfer's authenticated descriptor; the REST coordination of
// senders and recipients joins it here.

#include "native_relay/cloud_checkpoint.h"

#include <QJsonObject>
#include <QString>

namespace zorvan::native {

class CloudTransferCoordinator {
public:
    // True when the checkpoint is a possible state of the descriptor's file `file_id`; otherwise one of
    // "Cloud checkpoint is not bound to the descriptor.", "Cloud checkpoint file is absent from the
    // descriptor." or "Cloud checkpoint progress is inconsistent.". Reads no state of the coordinator.
    static bool check_checkpoint_against_descriptor(const CloudCheckpoint& checkpoint, const QJsonObject& descriptor,
                                                    const QString& file_id, QString* error);
};

}  // namespace zorvan::native
