#include "desktop_app/windows_update_helper/manual_preparation.h"

#include "desktop_app/windows_update_helper/product_closing.h"
#include "desktop_app/windows_update_helper/setup_interaction.h"

#include <QDir>
#include <QSet>
#include <QStandardPaths>

namespace zorvan::desktop::update_helper {

namespace {

constexpr std::uint32_t kProductCallSuccess = 0;

int fail(const QString& sentence)
{
    show_setup_message(sentence);
    return 1;
}

} // namespace

ProductList system_product_list()
{
    ProductList list;
    list.enumerate_related_products = [](std::uint32_t, QString*) { return kProductListEnd; };
    list.read_install_location = [](const QString&, QString*) { return kProductListEnd; };
    list.query_product_state = [](const QString&) { return 0; };
    return list;
}

QStringList candidate_profiles(const QString& app_data_location)
{
    QStringList profiles{QString()};
    const QDir folder(QDir(app_data_location).filePath(QStringLiteral("profiles")));
    profiles += folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    return profiles;
}

int run_prepare_manual(const ManualPreparationContext& context)
{
    // A set: two registered products at one location are scanned once.
    QSet<QString> locations;
    QStringList location_order;
    for (std::uint32_t index = 0;; ++index) {
        QString product;
        const std::uint32_t listed = context.products.enumerate_related_products
                                         ? context.products.enumerate_related_products(index, &product)
                                         : kProductListEnd;
        if (listed == kProductListEnd) {
            break;
        }
        if (listed != kProductCallSuccess) {
            return fail(QStringLiteral("Could not check for an existing Zorvanta installation."));
        }
        QString location;
        const bool read = context.products.read_install_location &&
                          context.products.read_install_location(product, &location) == kProductCallSuccess;
        if (!read || location.isEmpty()) {
            if (context.products.query_product_state &&
                context.products.query_product_state(product) == kProductInstalled) {
                return fail(QStringLiteral("Setup could not locate the existing Zorvanta installation. Close Zorvanta "
                                           "before retrying setup."));
            }
            continue;
        }
        const QString cleaned = QDir::cleanPath(location);
        if (!locations.contains(cleaned)) {
            locations.insert(cleaned);
            location_order.append(cleaned);
        }
    }

    QList<ProductProcess> found;
    for (const QString& location : location_order) {
        const ProcessScan scan =
            check_installation_not_in_use_elsewhere(QDir(location).filePath(QStringLiteral("bin")), *context.processes);
        if (!scan.failure.isEmpty()) {
            return fail(scan.failure);
        }
        found += scan.processes;
    }
    if (found.isEmpty()) {
        return 0;
    }
    const QString question = QStringLiteral("Setup needs to close Zorvanta and its Agent. Close Zorvanta and continue?");
    if (!context.ask_to_close || !context.ask_to_close(question)) {
        return kUserCancelledExitCode;
    }
    const QString app_data = context.app_data_location.isEmpty()
                                 ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                                 : context.app_data_location;
    const QString closing = close_app_and_agent(found, candidate_profiles(app_data), 0, context.exit_wait_ms);
    return closing.isEmpty() ? 0 : fail(closing);
}

} // namespace zorvan::desktop::update_helper
