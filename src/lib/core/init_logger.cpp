#include "core/logger.h"
#include "core/logging.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>

namespace zorvan {

namespace {
constexpr std::uint64_t kKeptRotatedFiles = 20;
}

void init_logger(const std::string& name, const std::string& directory, bool debug, std::uint64_t size_limit) {
    std::string trimmed = directory;
    while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) {
        trimmed.pop_back();
    }
    try {
        Logger& logger = Logger::configure(name, debug ? LogLevel::Debug : LogLevel::Trace, size_limit,
                                           kKeptRotatedFiles, std::filesystem::path(trimmed), debug);
        logger.set_tag("ZVMAIN");
        ZV_LOG_INFO("Starting Application");
    } catch (const std::exception& error) {
        const std::string message = fmt::format("unable to init file logging sink: {} error: {}\n", trimmed, error.what());
        std::fwrite(message.data(), 1, message.size(), stderr);
        std::fflush(stderr);
    }
}

} // namespace zorvan
