// Every committed fuzz input, seeds and findings alike, goes through its reader again on every run, so a
// crash once found stays fixed. A broken reader promise aborts the test binary.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cstddef>
#include <cstdint>

#define ZV_DECLARE_FUZZ_TARGET(name) extern "C" int zv_fuzz_##name(const std::uint8_t* data, std::size_t size);
ZV_DECLARE_FUZZ_TARGET(ipc_records)
ZV_DECLARE_FUZZ_TARGET(relay_frames)
ZV_DECLARE_FUZZ_TARGET(relay_messages)
ZV_DECLARE_FUZZ_TARGET(vault_replies)
ZV_DECLARE_FUZZ_TARGET(vault_download)
ZV_DECLARE_FUZZ_TARGET(stored_records)
ZV_DECLARE_FUZZ_TARGET(desktop_config)
ZV_DECLARE_FUZZ_TARGET(release_replies)
ZV_DECLARE_FUZZ_TARGET(relay_bundles)
ZV_DECLARE_FUZZ_TARGET(cloud_records)

namespace {

struct Target {
    const char* name;
    int (*run)(const std::uint8_t*, std::size_t);
};

const Target kTargets[] = {
    {"ipc_records", zv_fuzz_ipc_records},       {"relay_frames", zv_fuzz_relay_frames},
    {"relay_messages", zv_fuzz_relay_messages}, {"vault_replies", zv_fuzz_vault_replies},
    {"vault_download", zv_fuzz_vault_download}, {"stored_records", zv_fuzz_stored_records},
    {"desktop_config", zv_fuzz_desktop_config}, {"release_replies", zv_fuzz_release_replies},
    {"relay_bundles", zv_fuzz_relay_bundles},   {"cloud_records", zv_fuzz_cloud_records},
};

TEST(ReaderCorpusReplay, EveryCommittedInputPassesThroughItsReader)
{
    const QDir corpus(QStringLiteral(ZV_READER_FUZZ_CORPUS_DIR));
    // Every target folder is known here, so a new target cannot go unreplayed.
    QStringList known;
    for (const Target& target : kTargets) {
        known << QString::fromLatin1(target.name);
    }
    known.sort();
    EXPECT_EQ(corpus.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name), known);

    for (const Target& target : kTargets) {
        SCOPED_TRACE(target.name);
        const QDir folder(corpus.filePath(QString::fromLatin1(target.name)));
        const QStringList inputs = folder.entryList(QDir::Files, QDir::Name);
        EXPECT_FALSE(inputs.isEmpty());
        for (const QString& name : inputs) {
            SCOPED_TRACE(name.toStdString());
            QFile file(folder.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            EXPECT_EQ(target.run(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                 static_cast<std::size_t>(bytes.size())),
                      0);
        }
    }
}

} // namespace
