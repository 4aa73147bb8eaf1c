#pragma once

// The one rule every service address passes before it is used, whether it came from the
// configuration or from a service reply. Pure; any thread.

#include <QUrl>

namespace zorvan::native {

// https and wss anywhere; http and ws to loopback, or anywhere with allow_local_http.
bool is_allowed_bootstrap_url(const QUrl& url, bool allow_local_http);

} // namespace zorvan::native
