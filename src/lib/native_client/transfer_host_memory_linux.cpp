#include "native_client/transfer_host_memory.h"

#include <QFile>
#include <QStringList>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

namespace zorvan::native {
namespace {

constexpr quint64 kReserveCapBytes = 268435456;  // 256 MiB
constexpr quint64 kKiB = 1024;
constexpr qint64 kMaxProcFileBytes = 1 << 20;
constexpr int kStrictOvercommit = 2;

std::optional<QByteArray> read_small_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // proc and cgroup files report a size of 0, so read until the end.
    QByteArray data = file.read(kMaxProcFileBytes);
    if (file.error() != QFile::NoError) {
        return std::nullopt;
    }
    return data;
}

std::optional<quint64> parse_u64(QByteArrayView text) {
    bool ok = false;
    const quint64 value = text.trimmed().toULongLong(&ok, 10);
    if (!ok) {
        return std::nullopt;
    }
    return value;
}

// A "Key:   123 kB" line of /proc/meminfo or /proc/<pid>/status, in bytes.
std::optional<quint64> kib_field(const std::optional<QByteArray>& text, QByteArrayView key) {
    if (!text) {
        return std::nullopt;
    }
    for (const QByteArray& line : text->split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || QByteArrayView(line).first(colon) != key) {
            continue;
        }
        QByteArray rest = line.mid(colon + 1).trimmed();
        if (!rest.endsWith(" kB")) {
            return std::nullopt;
        }
        rest.chop(3);
        const std::optional<quint64> kib = parse_u64(rest);
        if (!kib || *kib > std::numeric_limits<quint64>::max() / kKiB) {
            return std::nullopt;
        }
        return *kib * kKiB;
    }
    return std::nullopt;
}

struct CgroupLimit {
    bool config_known = false;  // we know whether a cgroup v2 limit applies
    bool limited = false;
    TransferMemoryPressureRow row;
};

quint64 commit_style_reserve(quint64 limit) { return std::min(limit / 10, kReserveCapBytes); }

// The tightest memory.max on the path from the agent's cgroup v2 group up to the root.
CgroupLimit read_cgroup_limit(const TransferHostMemorySources& sources) {
    CgroupLimit result;
    const std::optional<QByteArray> membership = read_small_file(sources.process_cgroup_path);
    if (!membership) {
        return result;
    }
    std::optional<QString> group;
    for (const QByteArray& line : membership->split('\n')) {
        if (line.startsWith("0::")) {
            group = QString::fromUtf8(line.mid(3).trimmed());
        }
    }
    result.config_known = true;
    if (!group) {
        return result;  // no unified hierarchy: nothing of cgroup v2 limits this process
    }
    QStringList parts = group->split(u'/', Qt::SkipEmptyParts);
    if (parts.contains(QStringLiteral(".."))) {
        result.config_known = false;
        return result;
    }
    std::optional<quint64> best_headroom;
    while (true) {
        const QString dir = sources.cgroup_root + u'/' + parts.join(u'/');
        const std::optional<QByteArray> max_text = read_small_file(dir + QStringLiteral("/memory.max"));
        if (max_text && max_text->trimmed() != "max") {
            TransferMemoryPressureRow row;
            row.metric = TransferMemoryMetric::charged;
            const std::optional<quint64> limit = parse_u64(*max_text);
            const std::optional<quint64> usage = [&]() -> std::optional<quint64> {
                const auto text = read_small_file(dir + QStringLiteral("/memory.current"));
                return text ? parse_u64(*text) : std::nullopt;
            }();
            row.limit_known = limit.has_value();
            row.limit_bytes = limit.value_or(0);
            row.usage_known = usage.has_value();
            row.usage_bytes = usage.value_or(0);
            row.reserve_bytes = limit ? commit_style_reserve(*limit) : 0;
            // An unreadable figure is kept so that the sample turns incomplete.
            const quint64 headroom = (!row.limit_known || !row.usage_known)
                                         ? 0
                                         : (row.limit_bytes > row.usage_bytes ? row.limit_bytes - row.usage_bytes : 0);
            if (!best_headroom || headroom < *best_headroom) {
                best_headroom = headroom;
                result.row = row;
                result.limited = true;
            }
        }
        if (parts.isEmpty()) {
            break;
        }
        parts.removeLast();
    }
    return result;
}

struct CommitReading {
    bool known = false;
    bool strict = false;
    quint64 limit = 0;
    quint64 total = 0;
};

// The commit limit binds only under strict overcommit; otherwise Linux lets Committed_AS pass
// CommitLimit, and the row is reported unlimited.
CommitReading read_commit(const std::optional<QByteArray>& meminfo, const TransferHostMemorySources& sources) {
    CommitReading result;
    const auto mode_text = read_small_file(sources.overcommit_path);
    const std::optional<quint64> mode = mode_text ? parse_u64(*mode_text) : std::nullopt;
    const std::optional<quint64> limit = kib_field(meminfo, "CommitLimit");
    const std::optional<quint64> total = kib_field(meminfo, "Committed_AS");
    if (!mode || !limit || !total) {
        return result;
    }
    result.known = true;
    result.strict = *mode == kStrictOvercommit;
    result.limit = *limit;
    result.total = *total;
    return result;
}

bool stop_requested(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

}  // namespace

TransferHostMemory default_transfer_host_memory_probe() { return default_transfer_host_memory_probe({}); }

TransferHostMemory default_transfer_host_memory_probe(const TransferHostMemorySources& sources) {
    const std::optional<QByteArray> meminfo = read_small_file(sources.meminfo_path);
    const std::optional<quint64> total = kib_field(meminfo, "MemTotal");
    const std::optional<quint64> available = kib_field(meminfo, "MemAvailable");
    const std::optional<quint64> resident = kib_field(read_small_file(sources.process_status_path), "VmRSS");
    TransferHostMemory sample;
    if (!total || !available || !resident) {
        return sample;
    }
    sample.physical_total_bytes = *total;
    sample.physical_available_bytes = *available;
    sample.agent_resident_bytes = *resident;
    sample.host_valid = true;
    return sample;
}

TransferHostMemory sample_windows_host_memory(const std::atomic<bool>* stop) {
    return sample_windows_host_memory(stop, {});
}

TransferHostMemory sample_windows_host_memory(const std::atomic<bool>* stop,
                                              const TransferHostMemorySources& sources) {
    TransferHostMemory sample;
    sample.peers_complete = false;
    TransferMemoryPressureRow commit_row;
    commit_row.metric = TransferMemoryMetric::commit;
    if (stop_requested(stop)) {
        sample.pressure_complete = false;
        add_transfer_pressure_row(sample, commit_row);
        return sample;
    }

    const std::optional<QByteArray> meminfo = read_small_file(sources.meminfo_path);
    const std::optional<quint64> total = kib_field(meminfo, "MemTotal");
    const std::optional<quint64> available = kib_field(meminfo, "MemAvailable");
    const std::optional<quint64> resident = kib_field(read_small_file(sources.process_status_path), "VmRSS");
    const CommitReading commit = read_commit(meminfo, sources);
    const CgroupLimit cgroup = read_cgroup_limit(sources);
    constexpr bool in_job_known = true;  // a Linux process is never inside a job

    sample.physical_total_bytes = total.value_or(0);
    sample.physical_available_bytes = available.value_or(0);
    sample.agent_resident_bytes = resident.value_or(0);
    sample.host_valid = total && available && resident && *total != 0 && *total >= *available;
    if (!sample.host_valid && total && *total != 0) {
        TransferMemoryPressureRow row;
        row.metric = TransferMemoryMetric::charged;
        row.physical_capacity = 1;
        row.limit_bytes = *total;
        row.limit_known = true;
        if (available && *available <= *total) {
            row.usage_bytes = *total - *available;
            row.usage_known = true;
        }
        row.reserve_bytes = std::max(*total / 10, kReserveCapBytes);
        add_transfer_pressure_row(sample, row);
    }

    commit_row.limit_known = commit.known;
    commit_row.usage_known = commit.known;
    commit_row.unlimited = commit.known && !commit.strict;
    commit_row.limit_bytes = commit.limit;
    commit_row.usage_bytes = commit.total;
    commit_row.reserve_bytes = commit.known ? commit_style_reserve(commit.limit) : 0;
    add_transfer_pressure_row(sample, commit_row);

    if (cgroup.limited) {
        add_transfer_pressure_row(sample, cgroup.row);
    }

    sample.pressure_complete = commit.known && in_job_known && cgroup.config_known;
    sample.windows_agent_in_job_known = sample.host_valid && commit.known && in_job_known;
    sample.windows_agent_in_job = false;

    if (stop_requested(stop)) {
        sample.pressure_complete = false;
        sample.windows_agent_in_job_known = false;
    }
    return sample;
}

quint64 transfer_system_page_size() {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<quint64>(page) : 0;
}

void* commit_transfer_buffer(quint64 bytes, int* error) {
    void* buffer = ::mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffer == MAP_FAILED) {
        if (error != nullptr) {
            *error = errno;
        }
        return nullptr;
    }
    return buffer;
}

void release_transfer_buffer(void* buffer, quint64 bytes) {
    if (buffer != nullptr) {
        ::munmap(buffer, static_cast<size_t>(bytes));
    }
}

}  // namespace zorvan::native
