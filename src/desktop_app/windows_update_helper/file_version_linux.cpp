// The Linux stand-in for a file version resource: the ELF note "Zorvanta" (type 1, four 16-bit
// little-endian parts) that cmake/program_file_version.cpp puts into every program.

#include "desktop_app/windows_update_helper/package_verification.h"

#include <QFile>

#include <cstring>
#include <elf.h>

namespace zorvan::desktop::update_helper {

namespace {

constexpr char kNoteOwner[] = "Zorvanta";
constexpr Elf64_Word kFileVersionNoteType = 1;
constexpr qint64 kMaxNoteSectionBytes = 65536;

qint64 align4(qint64 value)
{
    return (value + 3) & ~qint64(3);
}

std::optional<FileVersionParts> find_note(const QByteArray& notes)
{
    qint64 at = 0;
    while (at + qint64(sizeof(Elf64_Nhdr)) <= notes.size()) {
        Elf64_Nhdr header;
        std::memcpy(&header, notes.constData() + at, sizeof header);
        const qint64 name_at = at + qint64(sizeof header);
        const qint64 desc_at = name_at + align4(header.n_namesz);
        const qint64 next = desc_at + align4(header.n_descsz);
        if (next > notes.size() || next <= at) {
            return std::nullopt;
        }
        if (header.n_type == kFileVersionNoteType && header.n_namesz == sizeof kNoteOwner &&
            std::memcmp(notes.constData() + name_at, kNoteOwner, sizeof kNoteOwner) == 0 && header.n_descsz == 8) {
            FileVersionParts parts{};
            for (int i = 0; i < 4; ++i) {
                const auto* byte = reinterpret_cast<const unsigned char*>(notes.constData() + desc_at + 2 * i);
                parts[static_cast<size_t>(i)] = static_cast<std::uint16_t>(byte[0] | (byte[1] << 8));
            }
            return parts;
        }
        at = next;
    }
    return std::nullopt;
}

} // namespace

std::optional<FileVersionParts> read_file_version_parts(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    Elf64_Ehdr elf;
    if (file.read(reinterpret_cast<char*>(&elf), sizeof elf) != qint64(sizeof elf) ||
        std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0 || elf.e_ident[EI_CLASS] != ELFCLASS64 ||
        elf.e_ident[EI_DATA] != ELFDATA2LSB || elf.e_shentsize != sizeof(Elf64_Shdr)) {
        return std::nullopt;
    }
    for (Elf64_Half index = 0; index < elf.e_shnum; ++index) {
        Elf64_Shdr section;
        if (!file.seek(qint64(elf.e_shoff) + qint64(index) * qint64(sizeof section)) ||
            file.read(reinterpret_cast<char*>(&section), sizeof section) != qint64(sizeof section)) {
            return std::nullopt;
        }
        if (section.sh_type != SHT_NOTE || section.sh_size == 0 || section.sh_size > kMaxNoteSectionBytes ||
            !file.seek(qint64(section.sh_offset))) {
            continue;
        }
        const QByteArray notes = file.read(qint64(section.sh_size));
        if (notes.size() != qint64(section.sh_size)) {
            return std::nullopt;
        }
        if (std::optional<FileVersionParts> parts = find_note(notes)) {
            return parts;
        }
    }
    return std::nullopt;
}

} // namespace zorvan::desktop::update_helper
