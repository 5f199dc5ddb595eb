// New folder trees on the host's file system, made below a hidden sibling of their
// final place through directory descriptors alone (openat, mkdirat with O_NOFOLLOW
// and O_EXCL), and renamed into place whole.
#pragma once

#include <memory>
#include <string>

#include "platform/files.h"

// The tree for the host path (UTF-8); nullptr with *refusal set when it cannot be made.
std::unique_ptr<FolderTree> MakeHostFolderTree(const std::string& path, FolderRefusal* refusal);
