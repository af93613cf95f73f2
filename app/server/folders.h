// The folders the app keeps its state and spool in.
#pragma once

#include <string>

namespace druvapp {

// Makes `path` and every missing folder above it, each one readable by its
// owner only (0700).  False with *error set when one cannot be made.
bool MakeFolders(const std::string &path, std::string *error);

}  // namespace druvapp
