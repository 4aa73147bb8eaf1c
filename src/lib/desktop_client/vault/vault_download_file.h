#pragma once

// What a Vault download does to the local file system: the identity of a local file, the partial
// file's name and the checks that keep output and partial paths inside their destination folder and
// away from links, the owner-only partial file, durable positioned block writes and the two commits
// of the finished partial file onto the output path. The operating-system calls live in
// vault_download_file_linux.cpp. Stateless; any thread.

#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>

class QFile;

namespace zorvan::desktop::vault {

inline constexpr char kVaultDownloadFallbackFileName[] = "vault-download.bin";
inline constexpr char kVaultSyncMetadataFolder[] = ".zorvanta-sync";
inline constexpr char kVaultSyncBatchPrefix[] = "vault-sync:";

// The identity text of a local file: compact JSON of change_time, file_id, last_write, size and
// volume_serial, every value a string. Two identities are the same file state when the texts are equal.
struct LocalFileIdentity {
    QString text;
    bool valid = false;
};

// Invalid for a directory, a link or a file of another owner.
LocalFileIdentity file_identity_of_open_file(const QFile& file);
// Does not follow a link in the last component.
LocalFileIdentity file_identity_of_path(const QString& path);
bool path_exists(const QString& path);
bool file_identity_matches_ignoring_change_time(const QString& stored, const LocalFileIdentity& current);
bool is_owned_by_current_user(int descriptor);

// Absolute, cleaned, '/' separators.
QString normalize_download_path(const QString& path);
bool is_path_within(const QString& path, const QString& root);
bool is_in_sync_metadata_folder(const QString& root, const QString& path);
// `partial_path` when set, else ".<name>.<transfer id>.part" beside the output.
QString download_partial_path(const QString& output_path, const QString& partial_path, const QString& transfer_id);
// An empty root accepts any paths. On failure the error holds the sentence for the user.
bool check_download_paths(const QString& destination_root, const QString& batch_id, const QString& output_path,
                          const QString& partial_path, QString* error);
QString sanitize_vault_download_file_name(const QString& name);
// A pure string function: the long-path form Windows file calls use; Linux paths pass unchanged.
QString to_windows_long_path(const QString& path);

// New: created owner-only (0600), never over an existing path or through a link. Resume: reopened
// without following a link. Either way a regular file owned by this user. "Could not create the
// output file." on failure; `file` then stays closed.
bool create_download_output_file(QFile* file, const QString& partial_path, bool resume, QString* error);
// The file's own flush, then fsync.
bool flush_file_durably(QFile& file);

struct VaultDurableWriteReceipt {
    bool written = false;
    bool closed = false;
};

// The open descriptor and the native identity ("<device>:<inode>") of an open file.
std::optional<std::pair<int, QString>> open_file_native_identity(const QFile& file);
// Writes through a private duplicate of the descriptor after checking it still names the expected file.
VaultDurableWriteReceipt write_block_at(int descriptor, const QString& expected_native_identity, std::int64_t offset,
                                        QByteArrayView data);

// Reads `out.size()` bytes at the offset through a private duplicate of the descriptor, after checking
// it still names the expected file.
bool read_block_at(int descriptor, const QString& expected_native_identity, std::int64_t offset, char* out,
                   std::int64_t length);

// 0 moved, 1 the output path exists, 2 any other failure.
int commit_download_no_replace(const QString& partial_path, const QString& output_path,
                               const QString& destination_root);
bool commit_download_replace(const QString& partial_path, const QString& output_path);

} // namespace zorvan::desktop::vault
