#pragma once

// The process-wide file logger and its start-up helper. Any thread may log; one writer thread of
// its own formats, appends, rotates and prunes the files.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace zorvan {

// Any other value is valid too and is written as "UNKNOWN".
enum class LogLevel : std::int32_t {
    Fatal = 0,
    Error = 1,
    Warning = 2,
    Info = 3,
    Trace = 4,
    Debug = 5,
};

std::string_view log_level_name(LogLevel level);

struct LogRecord {
    LogLevel level = LogLevel::Info;
    std::uint32_t file_key = 0;
    std::int32_t line = 0;
    std::string message;
    std::int64_t logged_at = 0; // 100 ns intervals since 1970-01-01 UTC
    std::string thread_tag;
};

// The process-wide file logger. Any thread may call log(); one writer thread
// per process formats, appends, rotates and prunes old files.
class Logger {
public:
    // The first call of a process wins; later calls return that instance unchanged.
    // Throws std::filesystem::filesystem_error when the directory cannot be created.
    static Logger& configure(const std::string& name, LogLevel threshold, std::uint64_t size_limit,
                             std::uint64_t keep_count, const std::filesystem::path& directory, bool echo);
    // Throws std::runtime_error("Logger not configured") before configure().
    static Logger& instance();

    void log(LogLevel level, std::uint32_t file_key, std::int32_t line, std::string_view message);
    bool is_debug_enabled() const;
    // Waits until every queued line is written or `budget` has passed; true when all were.
    // For a process about to end without running its exit handlers (an abort).
    bool wait_until_written(std::chrono::milliseconds budget);
    void set_tag(const std::string& tag);

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    Logger(const std::string& name, LogLevel threshold, std::uint64_t size_limit, std::uint64_t keep_count,
           const std::filesystem::path& directory, bool echo);
    ~Logger() = default;

    enum class WriteResult { Written, FileClosed };

    void writer_loop();
    WriteResult write_record(const LogRecord& record);
    std::string format_line(const LogRecord& record, const std::string& tag) const;
    void check_rotation();
    void remove_old_files();
    void stop_at_exit();

    static void teardown_at_exit();

    std::condition_variable wake_;
    std::condition_variable written_;
    bool writing_ = false;
    std::deque<LogRecord> queue_;
    bool stop_ = false;
    std::thread writer_;
    std::ofstream file_;
    std::uint64_t size_limit_;
    std::uint64_t keep_count_;
    LogLevel threshold_;
    std::string name_;
    std::string file_name_;
    std::filesystem::path directory_;
    std::string tag_;
    std::mutex mutex_;
    bool echo_;
};

// Starts the file logger of a program: trims trailing separators from the directory,
// configures with threshold DEBUG when debug is set (TRACE otherwise), keeps 20 rotated
// files, echoes to standard output when debug is set, tags the main thread "ZVMAIN" and
// logs "Starting Application". Failures go to standard error; the program runs on.
void init_logger(const std::string& name, const std::string& directory, bool debug, std::uint64_t size_limit);

} // namespace zorvan
