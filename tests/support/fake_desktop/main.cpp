// Stand-in for the desktop app. Writes "desktop-<pid>.txt" into ZV_FAKE_DESKTOP_RECORD_DIR (whole, by
// rename): "directory=<working folder>" and one "argument=<a>" line per argument. SIGTERM ends it
// unless ZV_FAKE_DESKTOP_IGNORE_TERM is set; it ends by itself after two minutes.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (std::getenv("ZV_FAKE_DESKTOP_IGNORE_TERM") != nullptr) {
        std::signal(SIGTERM, SIG_IGN);
    }
    const char* folder = std::getenv("ZV_FAKE_DESKTOP_RECORD_DIR");
    if (folder != nullptr) {
        char directory[4096] = {};
        if (::getcwd(directory, sizeof directory) == nullptr) {
            directory[0] = '\0';
        }
        std::string text = std::string("directory=") + directory + "\n";
        for (int i = 1; i < argc; ++i) {
            text += std::string("argument=") + argv[i] + "\n";
        }
        const std::string name = std::string(folder) + "/desktop-" + std::to_string(::getpid()) + ".txt";
        const std::string temporary = name + ".tmp";
        if (FILE* out = std::fopen(temporary.c_str(), "w")) {
            std::fputs(text.c_str(), out);
            std::fclose(out);
            std::rename(temporary.c_str(), name.c_str());
        }
    }
    for (int slept = 0; slept < 120; ++slept) {
        ::sleep(1);
    }
    return 0;
}
