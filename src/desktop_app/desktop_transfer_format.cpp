#include "desktop_app/desktop_transfer_format.h"

#include <cmath>

namespace {

constexpr double kBytesPerUnit = 1024.0;
constexpr int kLargestUnitStep = 5;
constexpr double kBitsPerMegabit = 1000000.0;

} // namespace

QString format_byte_size(double bytes, int decimals) {
    if (!std::isfinite(bytes) || bytes <= 0) {
        return QStringLiteral("0 B");
    }
    if (bytes < kBytesPerUnit) {
        return QStringLiteral("%1 B").arg(static_cast<qint64>(std::round(bytes)));
    }
    static const char* const units[kLargestUnitStep] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = bytes / kBytesPerUnit;
    int step = 1;
    while (value >= kBytesPerUnit && step < kLargestUnitStep) {
        value /= kBytesPerUnit;
        ++step;
    }
    return QStringLiteral("%1 %2").arg(QString::number(value, 'f', decimals), QLatin1String(units[step - 1]));
}

QString format_transfer_rate(double bytes_per_second) {
    if (!std::isfinite(bytes_per_second) || bytes_per_second < 0) {
        return QStringLiteral("--");
    }
    const double megabits = bytes_per_second * 8.0 / kBitsPerMegabit;
    if (megabits / 1000.0 >= 1.0) {
        return QStringLiteral("%1 Gbps").arg(QString::number(megabits / 1000.0, 'f', 1));
    }
    if (megabits >= 1.0) {
        return QStringLiteral("%1 Mbps").arg(QString::number(megabits, 'f', 1));
    }
    return QStringLiteral("%1/s").arg(format_byte_size(bytes_per_second, 1));
}
