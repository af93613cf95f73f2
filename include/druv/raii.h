// Owners for what the modules and tools release on every path.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

// Memory from std::malloc, std::calloc or std::realloc.
struct FreeDeleter {
  void operator()(void *memory) const noexcept { std::free(memory); }
};

// A stdio stream.  A failed close is not reported here: where it matters
// (a file just written), close it by hand and check the result.
struct FileCloser {
  void operator()(std::FILE *file) const noexcept { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;
