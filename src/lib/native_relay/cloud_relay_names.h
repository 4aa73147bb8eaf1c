#pragma once

// The relay file-name rule and bundle-manifest check that the cloud descriptor applies to its file
// names and folder tree. Both belong to the relay bundle code; the descriptor reaches them through
// this pair of functions, installed once at start, so it does not hold a second copy of either. While
// nothing is installed the descriptor refuses every name, and with it every descriptor.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace zorvan::native {

struct CloudRelayNameRules {
    // validate_relay_file_name: the name as stored (normalised), or nothing when it is refused.
    std::optional<QString> (*validate_file_name)(const QString& name) = nullptr;
    // parse_relay_bundle_manifest of the object, then the "directories" that
    // relay_bundle_manifest_to_json writes back for it; nothing when the manifest is refused.
    std::optional<QJsonArray> (*bundle_directories)(const QJsonObject& manifest) = nullptr;
};

// Any thread; the last installed pair holds.
void install_cloud_relay_name_rules(const CloudRelayNameRules& rules);
CloudRelayNameRules cloud_relay_name_rules();

}  // namespace zorvan::native
