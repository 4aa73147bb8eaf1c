#pragma once

// Size and rate texts of transfers, shared by the queue rows, the queue and relay models and the
// Vault models. Fixed units and a "." separator whatever the locale, so the numbers line up.

#include <QString>

// "0 B" for nothing, whole bytes below 1 KiB, else powers of 1024 up to PiB.
QString format_byte_size(double bytes, int decimals);
// "--" for no rate; megabits and gigabits per second from 1 Mbps up, else bytes per second.
QString format_transfer_rate(double bytes_per_second);
