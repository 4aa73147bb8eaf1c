#pragma once

// The --prepare-manual mode: before a manual installation, the processes of every existing
// installation are closed once the user agrees. On Linux no product list exists (the package manager
// owns installations) and no question can be asked: both are seams, "none" and "Cancel" by default.

#include "desktop_app/windows_update_helper/product_processes.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

namespace zorvan::desktop::update_helper {

inline constexpr std::uint32_t kProductListEnd = 259;
inline constexpr int kProductInstalled = 5;
inline constexpr int kUserCancelledExitCode = 1602;

// The product list, by the roles of Windows Installer's calls: the related product at an index
// (0 with its code; kProductListEnd after the last; anything else an error), an installed product's
// location (0 with the location), and its state (kProductInstalled when installed).
struct ProductList {
    std::function<std::uint32_t(std::uint32_t index, QString* product_code)> enumerate_related_products;
    std::function<std::uint32_t(const QString& product_code, QString* install_location)> read_install_location;
    std::function<int(const QString& product_code)> query_product_state;
};

// Empty on Linux.
ProductList system_product_list();

struct ManualPreparationContext {
    ProductList products = system_product_list();
    // True only when the user chose OK.
    std::function<bool(const QString& question)> ask_to_close;
    // The per-user application data folder; empty means Qt's for the running application.
    QString app_data_location;
    ProcessInformation* processes = &system_process_information();
    int exit_wait_ms = kProcessExitWaitMs;
};

// The default profile, then every visible folder under "<app data>/profiles", in listing order.
QStringList candidate_profiles(const QString& app_data_location);

// 0, 1 or 1602.
int run_prepare_manual(const ManualPreparationContext& context);

} // namespace zorvan::desktop::update_helper
