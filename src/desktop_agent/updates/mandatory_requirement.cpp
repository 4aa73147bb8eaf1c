#include "desktop_agent/updates/mandatory_requirement.h"

#include "core/logging.h"
#include "desktop_client/state/desktop_state_store.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace zorvan::desktop::agent_detail {

namespace {

bool is_database_open(const MandatoryRequirementStoreAccess& access) {
    return access.database_open != nullptr && *access.database_open && access.store != nullptr;
}

// A missing or non-string member reads as an empty string.
QString string_member(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

std::optional<std::int64_t> int64_member(const QJsonObject& object, const char* key) {
    bool ok = false;
    const qlonglong value = string_member(object, key).toLongLong(&ok, 10);
    if (!ok) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

} // namespace

QString mandatory_requirement_setting_key(const QString& component_code, const QString& distribution_channel) {
    return QStringLiteral("%1.%2.%3")
        .arg(QLatin1String(kMandatoryRequirementSettingPrefix), component_code, distribution_channel);
}

QString mandatory_requirement_json(const AgentMandatoryUpdateRequirement& requirement) {
    // QJsonObject keeps its keys sorted, which gives the ascending member order.
    QJsonObject object;
    object.insert("component_code", requirement.component_code);
    object.insert("distribution_channel", requirement.distribution_channel);
    object.insert("latest_version", requirement.latest_version);
    object.insert("observed_at_ms", QString::number(requirement.observed_at_ms));
    object.insert("release_notes_url", requirement.release_notes_url);
    object.insert("required_version_code", QString::number(requirement.required_version_code));
    object.insert("schema_version", 1);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

std::optional<AgentMandatoryUpdateRequirement> parse_mandatory_requirement(const QString& text) {
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    const QJsonValue schema = object.value("schema_version");
    if (!schema.isDouble() || schema.toDouble() != 1.0) {
        return std::nullopt;
    }
    const auto required = int64_member(object, "required_version_code");
    if (!required || *required <= 0) {
        return std::nullopt;
    }
    const auto observed = int64_member(object, "observed_at_ms");
    if (!observed || *observed < 0) {
        return std::nullopt;
    }
    AgentMandatoryUpdateRequirement requirement;
    requirement.required_version_code = *required;
    requirement.latest_version = string_member(object, "latest_version");
    requirement.release_notes_url = string_member(object, "release_notes_url");
    requirement.component_code = string_member(object, "component_code");
    requirement.distribution_channel = string_member(object, "distribution_channel");
    requirement.observed_at_ms = *observed;
    return requirement;
}

std::optional<AgentMandatoryUpdateRequirement> load_mandatory_requirement(
    const MandatoryRequirementStoreAccess& access) {
    if (!is_database_open(access)) {
        return std::nullopt;
    }
    QString error;
    const std::optional<QString> stored = access.store->setting(access.key, &error);
    if (!error.isEmpty()) {
        ZV_LOG_ERROR("desktop_agent updates mandatory_requirement_load_failed error={}", error);
        return std::nullopt;
    }
    if (!stored) {
        return std::nullopt;
    }
    auto requirement = parse_mandatory_requirement(*stored);
    if (!requirement) {
        ZV_LOG_ERROR("desktop_agent updates mandatory_requirement_invalid");
    }
    return requirement;
}

bool save_mandatory_requirement(const MandatoryRequirementStoreAccess& access,
                                const AgentMandatoryUpdateRequirement& requirement) {
    if (!is_database_open(access)) {
        return false;
    }
    QString error;
    const bool written = access.store->set_setting(access.key, mandatory_requirement_json(requirement), &error);
    if (!written) {
        ZV_LOG_ERROR("desktop_agent updates mandatory_requirement_save_store_failed error={}", error);
    }
    return written;
}

bool clear_mandatory_requirement(const MandatoryRequirementStoreAccess& access) {
    if (!is_database_open(access)) {
        return true;
    }
    QString error;
    const bool removed = access.store->remove_setting(access.key, &error);
    if (!removed) {
        ZV_LOG_ERROR("desktop_agent updates mandatory_requirement_clear_store_failed error={}", error);
    }
    return removed;
}

MandatoryRequirementCallbacks make_mandatory_requirement_callbacks(MandatoryRequirementStoreAccess access) {
    MandatoryRequirementCallbacks callbacks;
    callbacks.load = [access] { return load_mandatory_requirement(access); };
    callbacks.save = [access](const AgentMandatoryUpdateRequirement& requirement) {
        return save_mandatory_requirement(access, requirement);
    };
    callbacks.clear = [access] { return clear_mandatory_requirement(access); };
    return callbacks;
}

} // namespace zorvan::desktop::agent_detail
