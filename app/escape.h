// Command blocks as one line of text: C's backslash escapes (\r, \n, \\,
// \xHH for every other byte outside printable ASCII).
#pragma once

#include <optional>
#include <string>

namespace druvapp {

std::string EscapeBlock(const std::string &bytes);
// Nullopt for a malformed text.
std::optional<std::string> UnescapeBlock(const std::string &text);

}  // namespace druvapp
