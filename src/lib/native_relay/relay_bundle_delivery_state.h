#pragma once

// Applying the per-child delivery status that the service returns when a receiver's confirmation of
// a whole bundle is refused because children are still missing: the missing ones go back to the
// queue. Pure; saved files are never touched here.

#include "desktop_client/relay/relay_bundle.h"
#include "desktop_client/relay/relay_bundle_rest.h"

#include <QString>
#include <QStringList>

namespace zorvan::native {

inline constexpr int kRelayBundleIncompleteHttpStatus = 409;

struct RelayBundleDeliveryResult {
    bool ok = false;
    desktop::relay::RelayBundleLocalState state;
    QStringList pending_child_ids; // in reply order
    QString error;
};

RelayBundleDeliveryResult apply_relay_bundle_delivery_status(const desktop::relay::RelayBundleLocalState& state,
                                                             const desktop::relay::RelayBundleControlResult& reply);

} // namespace zorvan::native
