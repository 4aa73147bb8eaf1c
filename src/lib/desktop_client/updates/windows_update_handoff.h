#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>

namespace zorvan::desktop {

// What the agent hands to the update helper for one installation attempt.
struct WindowsUpdateHandoffRequest {
    QString package;
    QString sha256;
    std::int64_t byte_size = 0;
    std::int64_t version_code = 0;
    QString profile;
    QString config;
};

// Stages a private copy of the update helper with handoff.json in a fresh hand-off folder and starts it
// with --install. Returns the helper's process handle, or an empty pointer with *error set to one sentence.
// Runs on the calling thread; closing the handle does not end the helper.
std::shared_ptr<void> start_windows_update_handoff(const WindowsUpdateHandoffRequest& request, QString* error);

namespace windows_update_detail {

// Helper file sets copied into the hand-off folder. Only the Windows build needs the crypto library
// beside the helper; on Linux it is a system library.
inline constexpr char kWindowsUpdateHelperProgram[] = "zorvanta-update-helper.exe";
inline constexpr char kWindowsUpdateHelperCryptoLibrary[] = "libsodium.dll";
inline constexpr char kLinuxUpdateHelperProgram[] = "zorvanta-update-helper";
inline constexpr char kHandoffFileName[] = "handoff.json";
inline constexpr char kHandoffFolderTemplate[] = "handoff-XXXXXX";
inline constexpr qint64 kHandoffSweepAgeMs = 24LL * 60 * 60 * 1000;

// The helper program first, then what it needs beside it, for the running platform.
QStringList update_helper_file_set();

// On Linux the token and session calls are no-ops: the agent always runs as the signed-in user.
struct SignedInWindowsUser {
    std::shared_ptr<void> token;
    bool use_current_process = false;
    std::uint32_t session_id = 0;
    bool from_elevated_admin = false;
};

struct ImpersonationScope {
    explicit ImpersonationScope(const SignedInWindowsUser& user);
    ~ImpersonationScope();
    ImpersonationScope(const ImpersonationScope&) = delete;
    ImpersonationScope& operator=(const ImpersonationScope&) = delete;

    std::shared_ptr<void> previous_token;
    bool ok = true;
    bool active = false;
};

SignedInWindowsUser find_signed_in_user();

// Starts the program detached from the agent (own session, working folder `directory`, no inherited
// descriptors). The returned handle keeps a pidfd, so process_running sees the helper end.
std::shared_ptr<void> start_process_in_user_session(const SignedInWindowsUser& user, const QString& application,
                                                    const QString& arguments, const QString& directory);

// True while the process behind the handle has not ended; false for an empty handle.
bool process_running(const std::shared_ptr<void>& process);

// True when a running process of this user executes the file at `program_path` (where Windows would
// refuse to delete a running program, Linux would not, so the sweep asks).
bool program_in_use(const QString& program_path);

// Creates the staging root (0700, with missing parents) and checks that it is a real directory owned by
// this user that nobody else can write; false otherwise. The default root (default_update_staging_directory)
// already is one; the check keeps a hand-off out of any other.
bool prepare_staging_root(const QString& staging_root);

// Compact handoff.json: the eight keys in alphabetical order.
QByteArray handoff_json(const WindowsUpdateHandoffRequest& request, const QString& installed_bin, qint64 agent_pid);

// Writes handoff.json into the folder whole or not at all (a temporary file renamed over it); false on
// any failure, with nothing new left behind.
bool write_handoff_file(const QString& handoff_folder, const QByteArray& json);

// Removes hand-off folders older than a day whose helper is not running. Failures are ignored.
void sweep_old_handoffs(const QString& staging_root, const QDateTime& now);

using ProcessStart = std::function<std::shared_ptr<void>(const SignedInWindowsUser& user, const QString& application,
                                                         const QString& arguments, const QString& directory)>;

// Where a hand-off takes its files from and how it starts the helper; start_windows_update_handoff
// fills it from the running agent.
struct HandoffPlace {
    QString agent_dir;
    QString staging_root;
    QStringList helper_files;
    qint64 agent_pid = 0;
    ProcessStart start_process;
};

std::shared_ptr<void> start_handoff(const WindowsUpdateHandoffRequest& request, const HandoffPlace& place,
                                    QString* error);

} // namespace windows_update_detail
} // namespace zorvan::desktop
