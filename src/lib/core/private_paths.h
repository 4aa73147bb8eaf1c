#pragma once

// Per-user data stays with its user: the folders the programs keep for a user are 0700 and the
// files in them 0600. Places the user chose (downloads, received transfers) are not touched here.

#include <string>

namespace zorvan {

// Creates `path` and every missing parent with mode 0700. A folder that is there already keeps its
// mode (it may be a place the user chose); one owned by another user is refused (false, errno EPERM).
bool make_private_directory(const std::string& path);

// Creates `path` empty with mode 0600 when it is missing; an existing file that this user owns loses
// group and other access. False when it cannot be created or another user owns it.
bool make_private_file(const std::string& path);

// Takes group and other access from `root` and everything under it that this user owns (an
// installation from before this rule). Links are not followed and folders of other users are not
// entered. A missing root is nothing to do.
void tighten_private_tree(const std::string& root);

} // namespace zorvan
