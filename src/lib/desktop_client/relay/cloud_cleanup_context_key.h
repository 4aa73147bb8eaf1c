#pragma once

// Where a Cloud recipient's clean-up context lives in the secure store.

#include <QString>

namespace zorvan::desktop::relay {

// "cloud-cleanup:" and the lower-case hex SHA-256 of the reference's UTF-8 bytes; empty for an
// empty reference or when the digest cannot be computed.
QString cloud_cleanup_context_key(const QString& secret_ref);

} // namespace zorvan::desktop::relay
