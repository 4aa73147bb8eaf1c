#include "native_relay/relay_bundle_delivery_state.h"

#include <QSet>

namespace zorvan::native {

namespace {

namespace relay = desktop::relay;
using relay::RelayTransferState;

RelayBundleDeliveryResult delivery_failure(const char* message) {
    RelayBundleDeliveryResult result;
    result.error = QString::fromLatin1(message);
    return result;
}

constexpr char kNoStatus[] = "Saved files are preserved, but the server did not provide delivery status. Retry after "
                             "the Relay service is updated.";
constexpr char kMismatch[] = "Delivery confirmation did not match this bundle. Saved files are preserved.";
constexpr char kChildGone[] = "A bundle child is no longer available for confirmation. Saved files are preserved. Ask "
                              "the sender to resend it.";

} // namespace

RelayBundleDeliveryResult apply_relay_bundle_delivery_status(const relay::RelayBundleLocalState& state,
                                                             const relay::RelayBundleControlResult& reply) {
    if (state.direction != relay::RelayTransferDirection::receive || reply.ok ||
        reply.http_status != kRelayBundleIncompleteHttpStatus || reply.error != QLatin1String("relay_bundle_incomplete") ||
        !reply.has_children) {
        return delivery_failure(kNoStatus);
    }
    QSet<QString> ids;
    QSet<QString> expected;
    for (std::size_t i = 0; i < state.children.size(); ++i) {
        const relay::RelayBundleLocalChild& child = state.children[i];
        if (child.ordinal != static_cast<std::int32_t>(i) || child.child_id.isEmpty() || ids.contains(child.child_id) ||
            child.size < 0) {
            return delivery_failure(kMismatch);
        }
        ids.insert(child.child_id);
        if (child.size > 0) expected.insert(child.child_id);
    }
    if (reply.children.size() != expected.size()) return delivery_failure(kMismatch);
    RelayBundleDeliveryResult result;
    result.state = state;
    for (const relay::RelayBundleChildDeliveryStatus& status : reply.children) {
        if (status.ordinal < 0 || static_cast<std::size_t>(status.ordinal) >= result.state.children.size() ||
            !expected.remove(status.child_transfer_id)) {
            return delivery_failure(kMismatch);
        }
        relay::RelayBundleLocalChild& child = result.state.children[static_cast<std::size_t>(status.ordinal)];
        if (child.ordinal != status.ordinal || child.child_id != status.child_transfer_id || child.size == 0) {
            return delivery_failure(kMismatch);
        }
        if (status.status == QLatin1String("pending")) {
            if (child.state == RelayTransferState::completed || child.state == RelayTransferState::queued) {
                child.state = RelayTransferState::queued;
                result.pending_child_ids.append(child.child_id);
            }
        } else if (status.status != QLatin1String("delivered")) {
            return delivery_failure(kChildGone);
        }
    }
    result.ok = true;
    return result;
}

} // namespace zorvan::native
