#pragma once

// The helper's command line: which mode runs and what the process exits with.

#include <QString>
#include <QStringList>

#include <functional>

namespace zorvan::desktop::update_helper {

struct UpdateHelperModes {
    std::function<int()> install;
    std::function<int()> prepare_manual;
};

// `arguments` as Qt gives them (the program path first). Option words match exactly, with case:
// "--install" or "--prepare-manual" alone run that mode; "--finish" first opens the release notes
// ("--release-notes") and starts the desktop app from `program_directory` ("--launch"), then 0;
// anything else is 1 without a word.
int run_update_helper(const QStringList& arguments, const QString& program_directory, const UpdateHelperModes& modes);

} // namespace zorvan::desktop::update_helper
