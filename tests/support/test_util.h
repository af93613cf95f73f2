// Helpers shared by the tests: temporary directories, running the filter
// binary, capturing what a function writes to standard output.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

struct DEVMODE;

namespace druvtest {

// A fresh directory under $TMPDIR or /tmp, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  // Names of the entries in the directory, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

void WriteFile(const std::string &path, const std::string &bytes);
std::string ReadFile(const std::string &path);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs a program with the given arguments (argv[0] included), extra
// environment settings (an empty value unsets the variable) and bytes on
// standard input.
RunResult Run(const std::vector<std::string> &argv,
              const std::map<std::string, std::string> &env = {}, const std::string &input = {});

// Runs fn with file descriptor 1 redirected into a pipe and returns every
// byte written there.
std::string CaptureStdout(const std::function<void()> &fn);

// The same for standard error (unbuffered, as the filter keeps it).
std::string CaptureStderr(const std::function<void()> &fn);

// The text of a minimal valid PPD: the common header, the given extra lines,
// then a "PageSize" option made from the given sizes ("name width length" in
// points, first is the default; none for no option).  A custom page size
// declared in the extra lines therefore comes first among the choices.
std::string MinimalPpd(const std::vector<std::string> &sizes, const std::string &extra = {});

// The settings of that example job: a 2 x 1.2 inch label at 203 dpi, gap
// media, ribbon, a cut after every second label, two copies of one page.
DEVMODE ExampleRecord();

// The complete example job of a 144 x 86.4 point label, speed 40, darkness
// 8, ribbon, cutter every 2 labels, 2 uncollated copies, one 400 x 240 dot
// page with the given 12000 bitmap bytes.
std::string ExampleJob(const std::string &bitmap);

// A PDF file of these objects, numbered from 1 (the first is the
// catalog), with its cross-reference table and trailer.
std::string PdfOf(const std::vector<std::string> &objects);
// A one-page PDF whose page takes minutes to draw.
std::string EndlessPdf();

// Splits a DRUV stream into its text lines (CR LF removed).  Only for streams
// without binary data.
std::vector<std::string> SplitLines(const std::string &stream);

}  // namespace druvtest
