#pragma once

// The 32-byte IPC key shared by the desktop application and the agent through the credential
// store. Whichever side runs first creates it.

#include <QByteArray>
#include <QString>

namespace zorvan::native {
class NativeSecureStore;
} // namespace zorvan::native

namespace zorvan::desktop {

inline constexpr char kIpcAuthKeyEntry[] = "ipc_auth_key.v1";

// The stored key, or a new one written in its place when none or an unusable one is stored.
// Empty with `error` set when no key can be had; a store that fails to read is left untouched.
QByteArray load_or_create_ipc_auth_key(native::NativeSecureStore* store, QString* error);

} // namespace zorvan::desktop
