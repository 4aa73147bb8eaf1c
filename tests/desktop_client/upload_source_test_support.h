#pragma once

// Small file helpers shared by the upload source and transfer file tests.

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <cstdio>
#include <ostream>

// Readable QString values in failure messages.
static inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace zorvan::file_test {

using zorvan::test_support::write_file;

// The file's bytes; a text no test writes when it cannot be read.
inline QByteArray read_all(const QString& path) {
    return test_support::read_file(path).value_or(QByteArray("<unreadable>"));
}

// Overwrites bytes in place without truncating, as an editor that rewrites a block would.
inline void overwrite_in_place(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Renames a new file with `bytes` over `path`, as an editor that saves through a temporary file does.
inline void replace_at_path(const QString& path, const QByteArray& bytes) {
    const QString fresh = path + ".new";
    write_file(fresh, bytes);
    ASSERT_EQ(std::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(path).constData()), 0);
}

// Linux time stamps come from a coarse clock: a rewrite in the same tick as the previous write keeps
// both mtime and ctime. Dating the file back first makes the rewrite's new mtime differ for sure.
inline void set_old_mtime(const QString& path) {
    const timespec times[2] = {{946684800, 0}, {946684800, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

} // namespace zorvan::file_test
