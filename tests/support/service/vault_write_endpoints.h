#pragma once

// The stand-in's changing Vault endpoints: folders and objects, Vault and share-link creation,
// upload sessions, download preparation, the public Vault Intake and a presigned object store
// for block bytes. Shares the Vault memory of vault_state.h.

#include "service/test_service.h"

#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

namespace zorvan::test_support {

// A request on one Vault (the Vault's own switches already passed); nothing when it is not ours.
std::optional<CannedReply> vault_write_request(const RecordedRequest& request, VaultServiceState& state,
                                               VaultStandInVault& vault, const QStringList& segments,
                                               const QUrl& base_url);

// Vault creation, the public Vault Intake and the object store; `with_session` wraps handlers
// that need a signed-in session.
void install_vault_write_endpoints(ServiceRoutes& routes,
                                   const std::function<EndpointHandler(EndpointHandler)>& with_session);

// The store key's presigned URL path and query, as the service hands it out.
QString object_store_path(const QString& store_key);

} // namespace zorvan::test_support
