#include "core/logger.h"

#include "core/private_paths.h"

#include <cerrno>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace zorvan {

namespace fs = std::filesystem;

namespace {

// While the file stays closed a record is retried at this pace, so the writer never spins.
constexpr std::chrono::milliseconds kWriteRetryInterval{1000};
constexpr std::int64_t kTicksPerSecond = 10'000'000;  // 100 ns ticks

// The lock around the holder, and the holder itself. Both are deliberately never destroyed:
// a logging call from another thread during exit must still find a live logger.
std::mutex& holder_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::atomic<Logger*> g_logger{nullptr};
// Set once a FATAL line is on disk and the writer has started to end the process.
std::atomic<bool> g_fatal_exit{false};

// Another thread may return from main while the writer ends the process for a FATAL
// line; the exit handlers then run on both threads and either may reach the end first.
// Whichever runs this one ends the process with the FATAL line's code.
void end_fatal_exit_with_code_one() {
    if (g_fatal_exit.load()) {
        std::_Exit(1);
    }
}

std::tm local_time(std::time_t seconds) {
    std::tm parts{};
    localtime_r(&seconds, &parts);
    return parts;
}

// English names regardless of the process locale (Qt sets LC_ALL from the environment).
std::string format_line_time(std::int64_t logged_at) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::int64_t seconds = logged_at / kTicksPerSecond;
    if (logged_at % kTicksPerSecond < 0) {
        --seconds;
    }
    const std::tm t = local_time(static_cast<std::time_t>(seconds));
    return fmt::format("{} {} {:>2} {:02}:{:02}:{:02} {}", kDays[t.tm_wday % 7], kMonths[t.tm_mon % 12], t.tm_mday,
                       t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
}

std::string rotation_stamp() {
    const std::tm t = local_time(std::time(nullptr));
    return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                       t.tm_min, t.tm_sec);
}

std::int64_t now_ticks() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, kTicksPerSecond>>>(since_epoch)
        .count();
}

// "0x" and the low 20 bits of the 64-bit FNV-1a hash of the OS thread id's four bytes.
std::string make_thread_tag() {
    const auto id = static_cast<std::uint32_t>(gettid());
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (int i = 0; i < 4; ++i) {
        hash ^= (id >> (8 * i)) & 0xFFu;
        hash *= 0x100000001b3ULL;
    }
    const std::string hex = fmt::format("{:05x}", hash);
    return "0x" + hex.substr(hex.size() - 5);
}

const std::string& thread_tag() {
    thread_local const std::string tag = make_thread_tag();
    return tag;
}

void write_to(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

} // namespace

std::string_view log_level_name(LogLevel level) {
    switch (level) {
    case LogLevel::Fatal:
        return "FATAL";
    case LogLevel::Error:
        return "ERROR";
    case LogLevel::Warning:
        return "WARNING";
    case LogLevel::Info:
        return "INFO";
    case LogLevel::Trace:
        return "TRACE";
    case LogLevel::Debug:
        return "DEBUG";
    }
    return "UNKNOWN";
}

Logger& Logger::configure(const std::string& name, LogLevel threshold, std::uint64_t size_limit,
                          std::uint64_t keep_count, const fs::path& directory, bool echo) {
    std::lock_guard guard(holder_mutex());
    if (g_logger.load() == nullptr) {
        g_logger.store(new Logger(name, threshold, size_limit, keep_count, directory, echo));
        // Runs after the teardown (handlers run in reverse order of registration).
        std::atexit(&end_fatal_exit_with_code_one);
        std::atexit(&Logger::teardown_at_exit);
    }
    return *g_logger.load();
}

Logger& Logger::instance() {
    std::lock_guard guard(holder_mutex());
    Logger* logger = g_logger.load();
    if (logger == nullptr) {
        throw std::runtime_error("Logger not configured");
    }
    return *logger;
}

Logger::Logger(const std::string& name, LogLevel threshold, std::uint64_t size_limit, std::uint64_t keep_count,
               const fs::path& directory, bool echo)
    : size_limit_(size_limit),
      keep_count_(keep_count),
      threshold_(threshold),
      name_(name),
      directory_(directory),
      echo_(echo) {
    if (directory_.empty()) {
        throw fs::filesystem_error("cannot create directories", directory_,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    // Log folders and files are private to the user: missing folders are created 0700.
    if (!make_private_directory(directory_.string())) {
        throw fs::filesystem_error("cannot create directories", directory_, std::error_code(errno, std::generic_category()));
    }
    file_name_ = fmt::format("{}.log", name_);
    const fs::path path = directory_ / file_name_;
    try {
        make_private_file(path.string());
        file_.open(path, std::ios::out | std::ios::app);
        if (file_.is_open()) {
            // A file left at the limit by an earlier run is rotated at start.
            check_rotation();
        } else {
            std::ostringstream quoted;
            quoted << std::quoted(path.string());
            write_to(stderr, fmt::format("Failed to open log file: {}\n", quoted.str()));
        }
    } catch (const fs::filesystem_error& error) {
        write_to(stderr, fmt::format("Filesystem error during logger initialization: {}\n", error.what()));
    }
    writer_ = std::thread(&Logger::writer_loop, this);
}

void Logger::log(LogLevel level, std::uint32_t file_key, std::int32_t line, std::string_view message) {
    LogRecord record{level, file_key, line, std::string(message), now_ticks(), thread_tag()};
    {
        std::lock_guard guard(mutex_);
        queue_.push_back(std::move(record));
    }
    wake_.notify_one();
}

bool Logger::wait_until_written(std::chrono::milliseconds budget) {
    if (std::this_thread::get_id() == writer_.get_id()) {
        return false;
    }
    std::unique_lock lock(mutex_);
    return written_.wait_for(lock, budget, [this] { return queue_.empty() && !writing_; });
}

bool Logger::is_debug_enabled() const {
    return threshold_ == LogLevel::Debug;
}

void Logger::set_tag(const std::string& tag) {
    std::lock_guard guard(mutex_);
    tag_ = tag;
}

void Logger::writer_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;  // stop requested and everything written
        }
        LogRecord record = std::move(queue_.front());
        queue_.pop_front();
        writing_ = true;
        lock.unlock();
        const WriteResult result = write_record(record);
        lock.lock();
        writing_ = false;
        if (queue_.empty()) {
            written_.notify_all();
        }
        if (result == WriteResult::FileClosed && !stop_) {
            // Only new records or stop could wake a plain wait; wait for stop or the retry pace.
            wake_.wait_for(lock, kWriteRetryInterval, [this] { return stop_; });
        }
    }
}

Logger::WriteResult Logger::write_record(const LogRecord& record) {
    check_rotation();
    std::string tag;
    bool echo = false;
    {
        std::lock_guard guard(mutex_);
        tag = tag_;
        echo = echo_;
    }
    const std::string line = format_line(record, tag);
    WriteResult result = WriteResult::Written;
    {
        std::unique_lock guard(mutex_);
        if (file_.is_open()) {
            file_ << line << '\n';
            file_.flush();
            if (record.level == LogLevel::Fatal) {
                file_.close();
                const bool stopping = stop_;
                g_fatal_exit.store(true);
                guard.unlock();
                if (stopping) {
                    // Another thread is already inside exit(); a second exit() would be undefined.
                    std::fflush(nullptr);
                    std::_Exit(1);
                }
                std::exit(1);
            }
        } else {
            // At teardown a record that still cannot be written gets this one attempt and is dropped.
            if (!stop_) {
                queue_.push_front(record);
            }
            result = WriteResult::FileClosed;
            write_to(stderr, fmt::format("Not able to write to log file at this time, will retry.\n{}\n", line));
        }
    }
    if (echo) {
        write_to(stdout, line + "\n");
    }
    return result;
}

std::string Logger::format_line(const LogRecord& record, const std::string& tag) const {
    return fmt::format("{} {}: {} [{}] (FK: 0x{:08X}):{} T: {} : {}", format_line_time(record.logged_at), name_, tag,
                       log_level_name(record.level), record.file_key, record.line, record.thread_tag,
                       record.message);
}

void Logger::check_rotation() {
    const fs::path path = directory_ / file_name_;
    try {
        if (fs::file_size(path) < size_limit_) {
            return;
        }
        {
            std::lock_guard guard(mutex_);
            if (file_.is_open()) {
                file_.close();
            }
            std::string base = file_name_;
            if (base.size() > 4 && ends_with(base, ".log")) {
                base.resize(base.size() - 4);
            }
            fs::rename(path, directory_ / fmt::format("{}_{}.log", base, rotation_stamp()));
            make_private_file(path.string());
            file_.open(path, std::ios::out | std::ios::app);
        }
        remove_old_files();
    } catch (const fs::filesystem_error& error) {
        write_to(stderr, fmt::format("Filesystem error during log rotation: {}\n", error.what()));
    }
}

void Logger::remove_old_files() {
    try {
        const std::string prefix = name_ + "_";
        std::vector<std::string> rotated;
        for (const fs::directory_entry& entry : fs::directory_iterator(directory_)) {
            const std::string file_name = entry.path().filename().string();
            if (file_name.size() <= file_name_.size() || file_name.compare(0, prefix.size(), prefix) != 0
                || !ends_with(file_name, ".log")) {
                continue;
            }
            std::error_code status_error;
            const bool regular = fs::is_regular_file(entry.path(), status_error);
            if (status_error && status_error != std::errc::no_such_file_or_directory) {
                throw fs::filesystem_error("status", entry.path(), status_error);
            }
            if (regular) {
                rotated.push_back(file_name);
            }
        }
        if (rotated.size() <= keep_count_) {
            return;
        }
        std::sort(rotated.begin(), rotated.end());
        const std::size_t excess = rotated.size() - static_cast<std::size_t>(keep_count_);
        for (std::size_t i = 0; i < excess; ++i) {
            fs::remove(directory_ / rotated[i]);
        }
    } catch (const fs::filesystem_error& error) {
        write_to(stderr, fmt::format("Filesystem error during backup cleanup: {}\n", error.what()));
    }
}

void Logger::stop_at_exit() {
    // A FATAL line ends the process from the writer thread: it cannot wait for itself.
    if (std::this_thread::get_id() == writer_.get_id()) {
        return;
    }
    {
        std::unique_lock guard(mutex_);
        // This thread reached exit() while the writer ends the process for a FATAL line:
        // the exit code must still be 1. Checked under the lock the writer sets it under.
        if (g_fatal_exit.load()) {
            guard.unlock();
            std::fflush(nullptr);
            std::_Exit(1);
        }
        stop_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) {
        writer_.join();
    }
    std::lock_guard guard(mutex_);
    file_.close();
}

void Logger::teardown_at_exit() {
    // No holder lock here: this may run on the writer thread after a FATAL line.
    Logger* logger = g_logger.load();
    if (logger != nullptr) {
        logger->stop_at_exit();
    }
}

} // namespace zorvan
