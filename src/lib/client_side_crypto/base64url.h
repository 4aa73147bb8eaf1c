#pragma once

#include <QByteArray>

namespace zorvan::native {

// URL-safe base64 as relay links, control messages and resume state carry it: padding
// is optional and characters outside the alphabet are skipped, not rejected.
QByteArray decode_base64url(const QByteArray& text);

}  // namespace zorvan::native
