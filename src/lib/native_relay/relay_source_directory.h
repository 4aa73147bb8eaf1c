#pragma once

// The relay selection scan's footing on the file system: a cheap identity of any item, directories
// held open by descriptor from "/" down (no link is ever followed), a re-check by path that proves a
// held directory is still the one at its path, and a listing of a directory's entries. Linux cannot
// hold a directory against being moved, so a swap is detected by the re-check, not prevented.

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace zorvan::native {

// device_id and file_id in the forms the upload-source layer writes into a source identity.
struct SourceItemIdentity {
    QString device_id;
    QString file_id;
    bool is_directory = false;
    bool is_regular_file = false;
    bool is_reparse_point = false; // a symbolic link

    friend bool operator==(const SourceItemIdentity&, const SourceItemIdentity&) = default;
};

class SourceDirectory {
public:
    SourceDirectory(QString path, std::shared_ptr<SourceDirectory> parent);
    ~SourceDirectory();
    SourceDirectory(const SourceDirectory&) = delete;
    SourceDirectory& operator=(const SourceDirectory&) = delete;

    // The stored identity is still the one at the path, and so up the whole chain.
    bool still_matches() const;

    QString path;
    SourceItemIdentity identity;
    std::shared_ptr<SourceDirectory> parent;
    int descriptor = -1; // O_PATH directory descriptor
};

std::optional<SourceItemIdentity> inspect_source_item(const QString& path);
std::optional<SourceItemIdentity> read_source_item_identity(int descriptor);
std::shared_ptr<SourceDirectory> open_source_directory(const QString& path, std::shared_ptr<SourceDirectory> parent,
                                                       const SourceItemIdentity& expected, bool list_contents);
// The directory that contains the item, held with its chain up to "/"; null when a level is a link,
// missing or not a directory.
std::shared_ptr<SourceDirectory> open_source_ancestors(const QString& item_path);
// Child paths in the order the file system gives them; `was_cancelled` when the predicate asked to stop.
bool list_source_directory(const SourceDirectory& directory, QStringList& children,
                           const std::function<bool()>& cancelled, bool& was_cancelled);
// The directory's path joined with one name.
QString join_source_path(const QString& directory, const QString& name);

} // namespace zorvan::native
