#pragma once

// The service's session cookie as replies set it. Shared by every REST client that carries the
// signed-in session. Pure; safe on any thread.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace zorvan::native {

// Name of the session cookie the service sets and expects back.
inline constexpr char kSessionCookieName[] = "zv_sid";

// The value of the first "zv_sid" cookie among the reply's Set-Cookie headers (header name
// compared without regard to case, cookie name exactly); empty when no header sets it.
QString session_cookie_from_set_cookie(const QList<QPair<QByteArray, QByteArray>>& raw_header_pairs);

}  // namespace zorvan::native
