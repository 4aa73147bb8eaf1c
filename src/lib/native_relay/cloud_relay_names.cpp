#include "native_relay/cloud_relay_names.h"

#include <mutex>

namespace zorvan::native {
namespace {

std::mutex& rules_mutex() {
    static std::mutex mutex;
    return mutex;
}

CloudRelayNameRules& installed_rules() {
    static CloudRelayNameRules rules;
    return rules;
}

}  // namespace

void install_cloud_relay_name_rules(const CloudRelayNameRules& rules) {
    std::lock_guard lock(rules_mutex());
    installed_rules() = rules;
}

CloudRelayNameRules cloud_relay_name_rules() {
    std::lock_guard lock(rules_mutex());
    return installed_rules();
}

}  // namespace zorvan::native
