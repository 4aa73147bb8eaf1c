#include "core/source_file_key.h"
#include "../support/service/qt_test_printers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdint>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr std::uint64_t kSizeLimitBytes = 20971520;
constexpr int kProbeTimeoutMs = 60000;

struct ProbeRun {
    bool finished = false;
    QProcess::ExitStatus exit_status = QProcess::CrashExit;
    int exit_code = -1;
    QString out;
    QString err;
    qint64 elapsed_ms = 0;
};

ProbeRun run_probe(const QStringList& script) {
    QProcess probe;
    QElapsedTimer timer;
    timer.start();
    probe.start(QStringLiteral(ZV_LOGGER_PROBE), script);
    ProbeRun run;
    run.finished = probe.waitForStarted(kProbeTimeoutMs) && probe.waitForFinished(kProbeTimeoutMs);
    if (!run.finished) {
        probe.kill();
        probe.waitForFinished();
    }
    run.elapsed_ms = timer.elapsed();
    run.exit_status = probe.exitStatus();
    run.exit_code = probe.exitCode();
    run.out = QString::fromUtf8(probe.readAllStandardOutput());
    run.err = QString::fromUtf8(probe.readAllStandardError());
    return run;
}

QStringList read_lines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

// The thread tag rule, computed independently of the logger: low 20 bits of the
// 64-bit FNV-1a of the thread id's four little-endian bytes.
QString expected_thread_tag(std::uint32_t tid) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (int i = 0; i < 4; ++i) {
        hash ^= (tid >> (8 * i)) & 0xFF;
        hash *= 0x100000001b3ULL;
    }
    return QStringLiteral("0x%1").arg(static_cast<qulonglong>(hash & 0xFFFFF), 5, 16, QLatin1Char('0'));
}

QString probe_value(const QString& out, const QString& name) {
    const QRegularExpression re(QStringLiteral("probe: .*\\b%1=(\\S+)").arg(name));
    const auto match = re.match(out);
    return match.hasMatch() ? match.captured(1) : QString();
}

QString file_key_hex(const std::string& path) {
    return QStringLiteral("0x%1").arg(zorvan::source_file_key(path.c_str()), 8, 16, QLatin1Char('0')).toUpper()
        .replace(QLatin1String("0X"), QLatin1String("0x"));
}

const QString kLinePattern = QStringLiteral(
    "^(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] "
    "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4} (\\S+): (\\S*) \\[([A-Z]+)\\] \\(FK: (0x[0-9A-F]{8})\\):(-?[0-9]+) "
    "T: (0x[0-9a-f]{5}) : (.*)$");

struct ParsedLine {
    QString name, tag, level, file_key, line, thread_tag, message;
};

std::vector<ParsedLine> parse(const QStringList& lines, QStringList* unparsed = nullptr) {
    const QRegularExpression re(kLinePattern);
    std::vector<ParsedLine> parsed;
    for (const QString& line : lines) {
        const auto m = re.match(line);
        if (!m.hasMatch()) {
            if (unparsed != nullptr) {
                unparsed->append(line);
            }
            continue;
        }
        parsed.push_back({m.captured(3), m.captured(4), m.captured(5), m.captured(6), m.captured(7), m.captured(8),
                          m.captured(9)});
    }
    return parsed;
}

QStringList messages_of(const std::vector<ParsedLine>& lines) {
    QStringList out;
    for (const auto& l : lines) {
        out.append(l.message);
    }
    return out;
}

QStringList rotated_files(const QString& dir, const QString& name) {
    return QDir(dir).entryList({name + QStringLiteral("_*.log")}, QDir::Files, QDir::Name);
}

void write_sized_file(const QString& path, qint64 size) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(size));
}

} // namespace

TEST(Logger, WritesEveryLineInTheDocumentedFormat) {
    QTemporaryDir dir;
    const QString logs = dir.filePath(QStringLiteral("logs/nested"));
    const ProbeRun run = run_probe({"init", "Probe", logs, "0", QString::number(kSizeLimitBytes), "tid",
                                    "log", "1", "level one", "log", "2", "level two", "log", "3", "level three",
                                    "log", "4", "level four", "log", "5", "level five", "log", "6", "level six",
                                    "log", "-1", "level minus one", "log", "3", "first\nsecond",
                                    "thread", "from thread", "literal", "tag", "OTHER", "log", "3", "after tag"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();

    QStringList unparsed;
    const auto lines = parse(read_lines(logs + QStringLiteral("/Probe.log")), &unparsed);
    EXPECT_EQ(unparsed, QStringList{QStringLiteral("second")});
    ASSERT_EQ(lines.size(), 12u);

    const QString main_tag = expected_thread_tag(probe_value(run.out, "tid").toUInt());
    const ParsedLine& first = lines[0];
    EXPECT_EQ(first.name, "Probe");
    EXPECT_TRUE(first.tag == "ZVMAIN" || first.tag == "OTHER");
    EXPECT_EQ(first.level, "INFO");
    EXPECT_EQ(first.file_key, file_key_hex(ZV_SOURCE_DIR "/src/lib/core/init_logger.cpp"));
    EXPECT_EQ(first.thread_tag, main_tag);
    EXPECT_EQ(first.message, "Starting Application");

    struct Expected {
        QString level;
        QString message;
    };
    const std::vector<Expected> expected = {
        {"ERROR", "level one"}, {"WARNING", "level two"}, {"INFO", "level three"}, {"TRACE", "level four"},
        {"DEBUG", "level five"}, {"UNKNOWN", "level six"}, {"UNKNOWN", "level minus one"}, {"INFO", "first"},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].message.toStdString());
        const ParsedLine& l = lines[i + 1];
        EXPECT_EQ(l.level, expected[i].level);
        EXPECT_EQ(l.message, expected[i].message);
        EXPECT_EQ(l.file_key, "0xDEADBEEF");
        EXPECT_EQ(l.line, "77");
        EXPECT_TRUE(l.tag == "ZVMAIN" || l.tag == "OTHER");
        EXPECT_EQ(l.thread_tag, main_tag);
    }
    // Lines queued before set_tag may be written after it and then carry the new tag too.
    EXPECT_EQ(lines[10].level, "WARNING");
    EXPECT_EQ(lines[10].message, "braces {} print single");
    EXPECT_EQ(lines[11].tag, "OTHER");
    EXPECT_EQ(lines[11].message, "after tag");

    const ParsedLine& threaded = lines[9];
    EXPECT_EQ(threaded.message, "from thread");
    EXPECT_EQ(threaded.file_key, file_key_hex(ZV_SOURCE_DIR "/tests/support/logger_probe/main.cpp"));
    const QStringList tids = run.out.split(QLatin1Char('\n')).filter(QStringLiteral("tid="));
    ASSERT_EQ(tids.size(), 2);
    EXPECT_EQ(threaded.thread_tag, expected_thread_tag(tids[1].section(QLatin1Char('='), 1).toUInt()));
    EXPECT_NE(threaded.thread_tag, main_tag);
}

TEST(Logger, InitLoggerTrimsTrailingSeparators) {
    struct Case {
        std::string name;
        QString suffix;
    };
    const std::vector<Case> cases = {
        {"bare", ""}, {"slash", "/"}, {"slash then backslash", "/\\"}, {"run of separators", "//\\\\/"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const ProbeRun run = run_probe({"init", "Trim", dir.path() + QStringLiteral("/logs") + c.suffix, "0",
                                        QString::number(kSizeLimitBytes), "info", "hello"});
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(messages_of(parse(read_lines(dir.filePath(QStringLiteral("logs/Trim.log"))))),
                  (QStringList{"Starting Application", "hello"}));
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"logs"});
    }
}

TEST(Logger, NoLoggerWhenTheDirectoryCannotBeMade) {
    QTemporaryDir dir;
    const QString file_in_the_way = dir.filePath(QStringLiteral("plain-file"));
    write_sized_file(file_in_the_way, 3);
    struct Case {
        std::string name;
        QString directory;
        QString trimmed;
    };
    const std::vector<Case> cases = {
        {"separators only", "/\\/", ""},
        {"a file in the way", file_in_the_way + "/logs/", file_in_the_way + "/logs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProbeRun run = run_probe({"init", "Nope", c.directory, "1", QString::number(kSizeLimitBytes), "info",
                                        "dropped", "status"});
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_TRUE(run.err.startsWith(QStringLiteral("unable to init file logging sink: %1 error: ").arg(c.trimmed)))
            << run.err.toStdString();
        EXPECT_EQ(run.out, "probe: debug_enabled=0 instance=Logger not configured\n");
    }
}

TEST(Logger, FirstConfigureWins) {
    QTemporaryDir dir;
    const ProbeRun run = run_probe({"configure", "First", dir.filePath("one"), "4", "1000000", "20", "0",
                                    "configure", "Second", dir.filePath("two"), "5", "10", "1", "1",
                                    "log", "3", "kept", "status"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(messages_of(parse(read_lines(dir.filePath("one/First.log")))), QStringList{"kept"});
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("two")));
    // Neither the second threshold nor its echo took effect.
    EXPECT_EQ(run.out, "probe: debug_enabled=0 instance=yes\n");
}

TEST(Logger, DebugFlagRaisesThresholdAndEchoesToStandardOutput) {
    struct Case {
        std::string name;
        QString debug;
        bool debug_line_written;
        QString formatted;
    };
    const std::vector<Case> cases = {{"debug on", "1", true, "1"}, {"debug off", "0", false, "0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const ProbeRun run = run_probe({"init", "Dbg", dir.path(), c.debug, QString::number(kSizeLimitBytes),
                                        "debug", "detail", "status"});
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(probe_value(run.out, "formatted"), c.formatted);
        EXPECT_EQ(probe_value(run.out, "debug_enabled"), c.debug);
        const auto lines = parse(read_lines(dir.filePath("Dbg.log")));
        EXPECT_EQ(messages_of(lines).contains("detail counted"), c.debug_line_written);
        const QStringList echoed = run.out.split(QLatin1Char('\n')).filter(QRegularExpression(kLinePattern));
        if (c.debug_line_written) {
            EXPECT_EQ(messages_of(parse(echoed)), (QStringList{"Starting Application", "detail counted"}));
        } else {
            EXPECT_TRUE(echoed.isEmpty());
        }
    }
}

TEST(Logger, RotatesAnOversizeFileAtStartAndKeepsTwentyNewest) {
    QTemporaryDir dir;
    const QString logs = dir.path();
    write_sized_file(logs + "/Rot.log", kSizeLimitBytes);
    QStringList old;
    for (int i = 0; i < 25; ++i) {
        const QString name = QStringLiteral("Rot_20200101_0000%1.log").arg(i, 2, 10, QLatin1Char('0'));
        write_sized_file(logs + "/" + name, 1);
        old.append(name);
    }
    // Not rotated files of this logger: never counted, never removed.
    const QStringList bystanders = {"Other_20200101_000000.log", "Rot.txt", "Rot_notes.txt"};
    for (const QString& name : bystanders) {
        write_sized_file(logs + "/" + name, 1);
    }
    ASSERT_TRUE(QDir(logs).mkdir("Rot_20000101_000000.log"));

    const ProbeRun run = run_probe({"init", "Rot", logs, "0", QString::number(kSizeLimitBytes), "info", "fresh"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();

    EXPECT_EQ(messages_of(parse(read_lines(logs + "/Rot.log"))), (QStringList{"Starting Application", "fresh"}));
    const QStringList rotated = rotated_files(logs, "Rot");
    ASSERT_EQ(rotated.size(), 20);
    // The 19 newest of the old ones stay, plus the file rotated now (its stamp sorts last).
    EXPECT_EQ(rotated.mid(0, 19), old.mid(6));
    EXPECT_TRUE(QRegularExpression("^Rot_[0-9]{8}_[0-9]{6}\\.log$").match(rotated.last()).hasMatch());
    EXPECT_EQ(QFileInfo(logs + "/" + rotated.last()).size(), static_cast<qint64>(kSizeLimitBytes));
    for (const QString& name : bystanders) {
        EXPECT_TRUE(QFileInfo::exists(logs + "/" + name)) << name.toStdString();
    }
    EXPECT_TRUE(QFileInfo(logs + "/Rot_20000101_000000.log").isDir());
}

TEST(Logger, RotatesWhenTheFileReachesItsLimitWhileRunning) {
    QTemporaryDir dir;
    constexpr int kLimit = 400;
    const ProbeRun run = run_probe({"configure", "Run", dir.path(), "4", QString::number(kLimit), "3", "0",
                                    "many", "40"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
    const QStringList current = read_lines(dir.filePath("Run.log"));
    ASSERT_FALSE(current.isEmpty());
    EXPECT_EQ(parse(current).size(), static_cast<size_t>(current.size()));
    EXPECT_EQ(current.last().section(" : ", -1), "line 39");
    // At most one line beyond the limit.
    EXPECT_LT(QFileInfo(dir.filePath("Run.log")).size(), kLimit + current.last().size() + 1);
    const QStringList rotated = rotated_files(dir.path(), "Run");
    ASSERT_GE(rotated.size(), 1);
    EXPECT_LE(rotated.size(), 3);
    for (const QString& name : rotated) {
        const QStringList lines = read_lines(dir.filePath(name));
        EXPECT_EQ(parse(lines).size(), static_cast<size_t>(lines.size()));
        EXPECT_GE(QFileInfo(dir.filePath(name)).size(), kLimit);
    }
}

TEST(Logger, FatalEndsTheProcessWithCodeOneAfterItsLineIsOnDisk) {
    struct Case {
        std::string name;
        QString after;  // what the main thread does once the records are queued
    };
    // Returning from main races the writer into exit(): the code must still be 1.
    const std::vector<Case> cases = {{"main thread keeps running", "hold"}, {"main thread returns", "tid"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const ProbeRun run = run_probe({"init", "Fat", dir.path(), "0", QString::number(kSizeLimitBytes), "log", "3",
                                        "before", "log", "0", "the end", "log", "3", "behind", c.after});
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exit_status, QProcess::NormalExit);
        EXPECT_EQ(run.exit_code, 1);
        const auto lines = parse(read_lines(dir.filePath("Fat.log")));
        EXPECT_EQ(messages_of(lines), (QStringList{"Starting Application", "before", "the end"}));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().level, "FATAL");
    }
}

TEST(Logger, TeardownWritesEveryQueuedRecord) {
    QTemporaryDir dir;
    const ProbeRun run = run_probe({"init", "All", dir.path(), "0", QString::number(kSizeLimitBytes), "many", "3000"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 0);
    const QStringList messages = messages_of(parse(read_lines(dir.filePath("All.log"))));
    ASSERT_EQ(messages.size(), 3001);
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(messages[i + 1], QStringLiteral("line %1").arg(i));
    }
}

TEST(Logger, UnwritableFileNeitherSpinsNorBlocksExit) {
    struct Case {
        std::string name;
        bool needs_non_root;
        void (*prepare)(const QString& dir);
    };
    const std::vector<Case> cases = {
        {"log file name taken by a folder", false,
         [](const QString& d) { ASSERT_TRUE(QDir(d).mkpath("Ro.log")); }},
        {"read-only folder", true,
         [](const QString& d) {
             ASSERT_TRUE(QFile::setPermissions(d, QFile::ReadOwner | QFile::ExeOwner));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_non_root && geteuid() == 0) {
            continue;  // root writes anywhere
        }
        QTemporaryDir dir;
        const QString logs = dir.filePath("logs");
        ASSERT_TRUE(QDir().mkpath(logs));
        c.prepare(logs);
        const ProbeRun run = run_probe({"init", "Ro", logs, "0", QString::number(kSizeLimitBytes), "info",
                                        "first", "sleep", "1500", "info", "second"});
        QFile::setPermissions(logs, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        ASSERT_TRUE(run.finished) << "the probe did not end";
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_LT(run.elapsed_ms, 15000);
        EXPECT_TRUE(run.err.startsWith(QStringLiteral("Failed to open log file: \"%1/Ro.log\"\n").arg(logs)))
            << run.err.toStdString();
        // One attempt per retry interval, not a busy loop: three records over 1.5 s.
        const int attempts = run.err.count(QStringLiteral("Not able to write to log file at this time, will retry.\n"));
        EXPECT_GE(attempts, 3);
        EXPECT_LE(attempts, 8);
        for (const QString& message : QStringList{"Starting Application", "first", "second"}) {
            EXPECT_TRUE(run.err.contains(QStringLiteral(" : %1\n").arg(message))) << message.toStdString();
        }
    }
}
