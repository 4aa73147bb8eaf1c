// Runs a script of logger actions given on the command line, in order, then returns
// from main so that the normal exit path (and the logger's teardown) runs.
//   init <name> <dir> <debug 0|1> <size_limit>
//   configure <name> <dir> <threshold> <size_limit> <keep> <echo 0|1>
//   log <level> <message>          logs with file key 0xDEADBEEF and line 77
//   info <message>                 ZV_LOG_INFO from this file
//   literal                        ZV_LOG_WARNING of a literal with escaped braces
//   debug <message>                ZV_LOG_DEBUG; prints how often its argument was formatted
//   thread <message>               ZV_LOG_INFO from a new thread; prints that thread's id
//   tid                            prints this thread's id
//   tag <tag>
//   many <count>                   logs "line <i>" count times
//   status                         prints debug_enabled and whether a logger exists
//   sleep <ms>
//   hold                           sleeps until something else ends the process
#include "core/logger.h"
#include "core/logging.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

int g_formatted = 0;

struct Counted {};

void say(const std::string& text) {
    std::fputs(("probe: " + text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

} // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const Counted&, FormatContext& ctx) const -> decltype(ctx.out()) {
        ++g_formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

int main(int argc, char** argv) {
    using zorvan::LogLevel;
    auto arg = [&](int i) { return i < argc ? std::string(argv[i]) : std::string(); };
    for (int i = 1; i < argc;) {
        const std::string command = arg(i);
        if (command == "init") {
            zorvan::init_logger(arg(i + 1), arg(i + 2), arg(i + 3) == "1", std::stoull(arg(i + 4)));
            i += 5;
        } else if (command == "configure") {
            try {
                zorvan::Logger::configure(arg(i + 1), static_cast<LogLevel>(std::stoi(arg(i + 3))),
                                          std::stoull(arg(i + 4)), std::stoull(arg(i + 5)), arg(i + 2),
                                          arg(i + 6) == "1");
            } catch (const std::exception& error) {
                say(fmt::format("configure failed: {}", error.what()));
            }
            i += 7;
        } else if (command == "log") {
            zorvan::log(static_cast<LogLevel>(std::stoi(arg(i + 1))), 0xDEADBEEFu, 77, arg(i + 2));
            i += 3;
        } else if (command == "info") {
            ZV_LOG_INFO("{}", arg(i + 1));
            i += 2;
        } else if (command == "literal") {
            ZV_LOG_WARNING("braces {{}} print single");
            i += 1;
        } else if (command == "debug") {
            ZV_LOG_DEBUG("{} {}", arg(i + 1), Counted{});
            say(fmt::format("formatted={}", g_formatted));
            i += 2;
        } else if (command == "thread") {
            const std::string message = arg(i + 1);
            std::thread([&message] {
                say(fmt::format("tid={}", gettid()));
                ZV_LOG_INFO("{}", message);
            }).join();
            i += 2;
        } else if (command == "tid") {
            say(fmt::format("tid={}", gettid()));
            i += 1;
        } else if (command == "tag") {
            try {
                zorvan::Logger::instance().set_tag(arg(i + 1));
            } catch (const std::exception& error) {
                say(error.what());
            }
            i += 2;
        } else if (command == "many") {
            const int count = std::stoi(arg(i + 1));
            for (int n = 0; n < count; ++n) {
                zorvan::log(LogLevel::Info, 0xDEADBEEFu, 77, fmt::format("line {}", n));
            }
            i += 2;
        } else if (command == "status") {
            std::string instance = "yes";
            try {
                zorvan::Logger::instance();
            } catch (const std::exception& error) {
                instance = error.what();
            }
            say(fmt::format("debug_enabled={} instance={}", zorvan::log_debug_enabled() ? 1 : 0, instance));
            i += 1;
        } else if (command == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg(i + 1))));
            i += 2;
        } else if (command == "hold") {
            std::this_thread::sleep_for(std::chrono::minutes(5));
            return 3;
        } else {
            std::fprintf(stderr, "unknown command %s\n", command.c_str());
            return 2;
        }
    }
    return 0;
}
