// Stand-in for the installer. Writes its arguments, one per line, to ZV_FAKE_INSTALLER_RECORD; copies
// every file of ZV_FAKE_INSTALLER_BUILD into "<INSTALL_ROOT>/bin" (each through a temporary name and a
// rename, as an installer replaces files); exits with ZV_FAKE_INSTALLER_EXIT (default 0).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    std::string install_root;
    if (const char* record = std::getenv("ZV_FAKE_INSTALLER_RECORD")) {
        std::ofstream out(record);
        for (int i = 1; i < argc; ++i) {
            out << argv[i] << "\n";
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("INSTALL_ROOT=", 0) == 0) {
            install_root = argument.substr(13);
        }
    }
    const char* build = std::getenv("ZV_FAKE_INSTALLER_BUILD");
    if (build != nullptr && !install_root.empty()) {
        std::error_code error;
        const fs::path bin = fs::path(install_root) / "bin";
        for (const fs::directory_entry& entry : fs::directory_iterator(build, error)) {
            const fs::path target = bin / entry.path().filename();
            const fs::path temporary = bin / (entry.path().filename().string() + ".new");
            fs::copy_file(entry.path(), temporary, fs::copy_options::overwrite_existing, error);
            fs::rename(temporary, target, error);
            if (error) {
                return 90;
            }
        }
    }
    const char* code = std::getenv("ZV_FAKE_INSTALLER_EXIT");
    return code != nullptr ? std::atoi(code) : 0;
}
