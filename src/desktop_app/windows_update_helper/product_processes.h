#pragma once

// The running processes of one installation: finding them, refusing when another session or user
// runs the installation, and holding them until they end. On Linux the processes come from /proc
// and are held by pidfd; "closing the window" of the desktop app is SIGTERM.

#include <QList>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace zorvan::desktop::update_helper {

inline constexpr int kProcessExitWaitMs = 30000;

// An open pidfd, closed when the last holder lets go.
class ProcessHandle {
public:
    explicit ProcessHandle(int pidfd);
    ~ProcessHandle();
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    int pidfd() const { return pidfd_; }

private:
    int pidfd_;
};

struct ProductProcess {
    QString path;
    QString name;
    std::uint32_t pid = 0;
    std::shared_ptr<ProcessHandle> handle;

    bool is_running() const;
    // True once the process has ended, waiting at most `timeout_ms`; a failed wait counts as not ended.
    bool wait_for_exit(int timeout_ms = kProcessExitWaitMs) const;
};

// What the scan reads about processes; tests replace single readings (another session or user, an
// unreadable session or path). Errors are errno values.
class ProcessInformation {
public:
    virtual ~ProcessInformation() = default;

    // Every process id; none when the list cannot be taken.
    virtual std::optional<std::vector<std::uint32_t>> snapshot();
    virtual std::optional<std::uint32_t> own_session();
    virtual std::optional<std::uint32_t> own_user();
    // The executable's file name, or when that cannot be read the program name the kernel keeps
    // (cut to 15 bytes), given back as the full known name it is a cut of; empty when gone.
    virtual QString name(std::uint32_t pid);
    virtual std::optional<std::uint32_t> session(std::uint32_t pid, int* error);
    virtual std::shared_ptr<ProcessHandle> open(std::uint32_t pid, int* error);
    virtual std::optional<QString> image_path(std::uint32_t pid, int* error);
    // Effective user id; none when it cannot be read.
    virtual std::optional<std::uint32_t> user(std::uint32_t pid);
};

ProcessInformation& system_process_information();

struct ProcessScan {
    QList<ProductProcess> processes;
    QString failure;
};

// This installation's running processes of the current user in the current session, in snapshot
// order; on failure an empty list and the sentence.
ProcessScan check_installation_not_in_use_elsewhere(const QString& program_directory,
                                                    ProcessInformation& information = system_process_information());

// Asks the desktop app to close (SIGTERM through its pidfd) while it runs.
void close_windows_of_process(const ProductProcess& process);

} // namespace zorvan::desktop::update_helper
