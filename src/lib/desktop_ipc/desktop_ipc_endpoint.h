#pragma once

#include <QByteArray>
#include <QString>

namespace zorvan::desktop::ipc {

// Every program of the system meets the agent under this prefix.
inline constexpr char kEndpointPrefix[] = "cloud.zorvanta.desktop.agent.";
inline constexpr int kMaxEndpointComponentLength = 80;
inline constexpr int kIpcSecretBytes = 32;

QString sanitize_endpoint_component(const QString& text);
QString endpoint_name_for_scope(const QString& scope_key);
bool is_valid_ipc_secret(const QByteArray& secret);

// The one mapping from an endpoint name to the Unix socket that carries it
// (QLocalSocket/QLocalServer take the returned absolute path as their name).
// The folder is $XDG_RUNTIME_DIR/zorvanta, else <temp>/zorvanta-<uid>, created
// 0700 and refused when another user owns it. Empty on failure.
QString local_socket_path_for_endpoint(const QString& endpoint_name, QString* error = nullptr);

}  // namespace zorvan::desktop::ipc
