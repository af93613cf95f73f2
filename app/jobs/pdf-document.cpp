// PDF documents: MuPDF's mutool draws each page at the printer's resolution
// into grey lines in a bounded child process; the lines go through the
// same job callbacks as any raster.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "druv/raii.h"
#include "jobs/document-passwords.h"
#include "jobs/documents.h"
#include "jobs/job-callbacks.h"
#include "jobs/label-job.h"
#include "jobs/label-settings.h"
#include "pappl13/state-file.h"

extern char **environ;

namespace druvapp {
namespace {

std::atomic<pappl_system_t *> g_system{nullptr};

// A 4 x 6 inch label at 203 dpi in grey, with its header (the system's
// limit for an unprivileged pipe).
constexpr int kPipeBytes = 1 << 20;
std::string g_mutool;  // set once before the system runs

// One number of a PGM header, past blanks and "#" comment lines.
bool ReadPgmNumber(std::FILE *in, unsigned *value) {
  int c = std::fgetc(in);
  while (c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
    if (c == '#') {
      while (c != '\n' && c != EOF) {
        c = std::fgetc(in);
      }
    }
    c = std::fgetc(in);
  }
  if (c < '0' || c > '9') {
    return false;
  }
  *value = 0;
  for (; c >= '0' && c <= '9'; c = std::fgetc(in)) {
    if (*value > 100000000u) {
      return false;
    }
    *value = *value * 10 + static_cast<unsigned>(c - '0');
  }
  // The one blank after the last number ends the header.
  return c != EOF;
}

// Reads "P5 W H 255"; false at the end of the stream or on anything else.
bool ReadPgmHeader(std::FILE *in, unsigned *width, unsigned *height) {
  unsigned max = 0;
  if (std::fgetc(in) != 'P' || std::fgetc(in) != '5') {
    return false;
  }
  return ReadPgmNumber(in, width) && ReadPgmNumber(in, height) && ReadPgmNumber(in, &max) &&
         max == 255;
}

// mutool as execve needs it: the first executable "mutool" on the PATH.
std::string FindMutool() {
  const char *path = std::getenv("PATH");
  const std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) {
      end = dirs.size();
    }
    const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
    const std::string file = dir + "/mutool";
    if (access(file.c_str(), X_OK) == 0) {
      return file;
    }
    start = end + 1;
  }
  return {};
}

// The child's stdin: `input` in a pipe (a few bytes, which the pipe holds
// before the child starts), or /dev/null; -1 when neither opens.
int ChildInput(const std::string &input) {
  if (input.empty()) {
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    return -1;
  }
  const bool written =
      write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  close(in[1]);
  if (!written) {
    close(in[0]);
    return -1;
  }
  return in[0];
}

// What the child needs between fork and exec, made before the fork.
struct ChildSetup {
  pid_t parent;
  int in, out, err, script;
  char *const *argv;
};

// The child: its own group and limits, its descriptors, then the program.
// It dies with the thread that started it, even on a kill -9 of the server.
[[noreturn]] void BecomeRenderer(const ChildSetup &setup) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != setup.parent) {
    _exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGXCPU, SIG_DFL);
  const rlimit cpu{kPdfCpuSeconds, kPdfCpuSeconds + 1};
  const rlimit memory{kPdfMemoryBytes, kPdfMemoryBytes};
  const rlimit core{0, 0};
  setrlimit(RLIMIT_CPU, &cpu);
  setrlimit(RLIMIT_AS, &memory);
  setrlimit(RLIMIT_CORE, &core);
  if (setup.in < 0 || dup2(setup.in, 0) < 0 || dup2(setup.out, 1) < 0 || dup2(setup.err, 2) < 0) {
    _exit(127);
  }
  if (setup.script == 3) {
    fcntl(3, F_SETFD, 0);
  } else if (setup.script >= 0 && dup2(setup.script, 3) < 0) {
    _exit(127);
  }
  syscall(SYS_close_range, setup.script >= 0 ? 4U : 3U, ~0U, 0U);
  execve(setup.argv[0], setup.argv, environ);
  _exit(127);
}

// The renderer's process: its own group, its limits, its pipes.  Nothing
// but system calls runs between fork and exec (the server has threads).
class Renderer {
 public:
  Renderer() = default;
  Renderer(const Renderer &) = delete;
  Renderer &operator=(const Renderer &) = delete;
  ~Renderer() {
    Kill();
    Wait();
    if (err_ >= 0) {
      close(err_);
    }
  }

  // `input` is the child's stdin (else /dev/null); `script`, when given,
  // is its descriptor 3.
  bool Start(const std::vector<std::string> &args, const std::string &input = {}, int script = -1) {
    std::vector<char *> argv;
    for (const std::string &arg : args) {
      argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      return false;
    }
    // Room for a whole label in the pipe: the renderer draws the next page
    // while the job reads this one.
    fcntl(out[0], F_SETPIPE_SZ, kPipeBytes);
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return false;
    }
    const int in = ChildInput(input);
    const ChildSetup setup{getpid(), in, out[1], err[1], script, argv.data()};
    pid_ = fork();
    if (pid_ == 0) {
      BecomeRenderer(setup);
    }
    if (in >= 0) {
      close(in);
    }
    close(out[1]);
    close(err[1]);
    if (pid_ < 0) {
      close(out[0]);
      close(err[0]);
      return false;
    }
    // Also here: the group must exist before anything signals it.
    setpgid(pid_, pid_);
    out_.reset(fdopen(out[0], "r"));
    if (!out_) {
      close(out[0]);  // the stream never took it
    }
    err_ = err[0];
    return out_ != nullptr;
  }

  std::FILE *out() const { return out_.get(); }
  int err() const { return err_; }
  pid_t pid() const { return pid_; }

  // Ends the whole group at once.
  void Kill() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ > 0 && !waited_) {
      kill(-pid_, SIGKILL);
    }
  }

  // The exit status; -1 when there is no child.
  // The error pipe stays open: the watch reads what is left in it once the
  // child has ended.
  int Wait() {
    out_.reset();
    if (pid_ <= 0) {
      return status_;
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (waited_) {
        return status_;
      }
    }
    // Waited for first without reaping: until the reap, under the lock,
    // the child's number (and so its group's) is its own, and the watch's
    // Kill cannot reach a process that took the number since.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  UniqueFile out_;
  int err_ = -1;
  std::mutex mutex_;  // waited_ between the job's thread and the watch's
  bool waited_ = false;
  int status_ = -1;
};

// Watches a running renderer from a thread of its own: its error output is
// kept (the first lines), and it is killed at once on a cancel, at the
// system's shutdown, and when a page takes longer than the limit.
class Watch {
 public:
  enum Reason { kNone, kCancelled, kShutdown, kPageTime };

  Watch(Renderer &renderer, PdfPageSink &sink)
      : renderer_(renderer),
        sink_(sink),
        wake_(eventfd(0, EFD_CLOEXEC)),
        thread_([this] { Run(); }) {}
  ~Watch() {
    Stop();
    if (wake_ >= 0) {
      close(wake_);
    }
  }
  Watch(const Watch &) = delete;
  Watch &operator=(const Watch &) = delete;

  void NextPage() {
    const std::lock_guard hold(lock_);
    page_start_ = std::chrono::steady_clock::now();
  }

  void Stop() {
    stopping_ = true;
    // The watch's poll ends at once, not at its next look.
    const std::uint64_t one = 1;
    if (wake_ >= 0 && write(wake_, &one, sizeof one) < 0) {
      // (then it ends at its next look)
    }
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  Reason reason() const { return reason_; }
  const std::string &errors() const { return errors_; }

 private:
  void Run() {
    char buffer[4096];
    bool open = true;
    while (!stopping_) {
      pollfd fds[2] = {{wake_, POLLIN, 0}, {open ? renderer_.err() : -1, POLLIN, 0}};
      if (poll(fds, 2, 50) > 0 && fds[1].revents != 0) {
        open = Keep(buffer, read(renderer_.err(), buffer, sizeof buffer));
      }
      if (stopping_) {
        break;
      }
      Reason found = kNone;
      if (sink_.Cancelled()) {
        found = kCancelled;
      } else if (pappl_system_t *system = g_system.load();
                 system && papplSystemIsShutdown(system)) {
        found = kShutdown;
      } else {
        const std::lock_guard hold(lock_);
        if (std::chrono::steady_clock::now() - page_start_ > kPdfPageLimit) {
          found = kPageTime;
        }
      }
      if (found != kNone) {
        reason_ = found;
        renderer_.Kill();
        break;
      }
    }
    // The last lines a renderer writes before it exits say why it failed (a
    // password, a broken file); they may still be in the pipe when the job
    // stops the watch, on a busy machine.
    pollfd fd{renderer_.err(), POLLIN, 0};
    while (open && errors_.size() < 4096 && poll(&fd, 1, 100) > 0) {
      open = Keep(buffer, read(renderer_.err(), buffer, sizeof buffer));
    }
  }

  // Keeps the first 4 KiB of the error output; false at its end.
  bool Keep(const char *buffer, ssize_t got) {
    if (got > 0 && errors_.size() < 4096) {
      errors_.append(buffer,
                     std::min<std::size_t>(static_cast<std::size_t>(got), 4096 - errors_.size()));
    }
    return got > 0;
  }

  Renderer &renderer_;
  PdfPageSink &sink_;
  std::mutex lock_;
  std::chrono::steady_clock::time_point page_start_ = std::chrono::steady_clock::now();
  std::atomic<bool> stopping_{false};
  std::atomic<Reason> reason_{kNone};
  std::string errors_;
  int wake_;
  std::thread thread_;
};

// The renderer's own error lines, without its notes ("warning: ...").
std::vector<std::string> ErrorLines(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size() && lines.size() < 5) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c < 0x20 || c == 0x7f; }, ' ');
    // mutool's own errors, and a script's ("Error: ...").
    if (line.rfind("error: ", 0) == 0 || line.rfind("Error: ", 0) == 0) {
      lines.push_back(line.substr(7));
    }
  }
  return lines;
}

// Why the renderer ended as it did, for a user; "" when it ended well.
std::string Outcome(int status, Watch::Reason reason, unsigned page,
                    const std::vector<std::string> &errors) {
  switch (reason) {
    case Watch::kCancelled:
      return "Canceled";
    case Watch::kShutdown:
      return "The server is shutting down";
    case Watch::kPageTime:
      return "Page " + std::to_string(page + 1) + " of the PDF took more than " +
             std::to_string(kPdfPageLimit.count() / 1000) + " seconds to render; stopped";
    case Watch::kNone:
      break;
  }
  if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL)) {
    return "The PDF took more than " + std::to_string(kPdfCpuSeconds) +
           " seconds of processor time to render; stopped";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return {};
  }
  for (const std::string &line : errors) {
    if (line.find("alloc") != std::string::npos ||
        line.find("out of memory") != std::string::npos) {
      return "The PDF needs more than " + std::to_string(kPdfMemoryBytes >> 20) +
             " MB to render; stopped";
    }
    if (line.find("document-password") != std::string::npos) {
      return "The document-password does not open the PDF";
    }
    if (line.find("password") != std::string::npos) {
      return "The PDF is protected by a password: print it with its document-password";
    }
  }
  return "The PDF document cannot be read" + (errors.empty() ? "" : ": " + errors.front());
}

// The rotation (clockwise, as mutool takes it) of orientation-requested:
// landscape turns the content a quarter counter-clockwise.
int Rotation(ipp_orient_t orientation) {
  switch (orientation) {
    case IPP_ORIENT_LANDSCAPE:
      return 270;
    case IPP_ORIENT_REVERSE_LANDSCAPE:
      return 90;
    case IPP_ORIENT_REVERSE_PORTRAIT:
      return 180;
    default:
      return 0;
  }
}

// One page of w x h grey samples from the renderer, centred on the label
// (cut where it is larger).
bool CopyPage(std::FILE *in, unsigned w, unsigned h, unsigned width, unsigned height,
              druv::PaperSize label, PdfPageSink &sink, std::string *error) {
  if (!sink.StartPage(width, height, error)) {
    return false;
  }
  if (label.width > 0) {
    sink.SetLabelSize(label);
  }
  std::vector<unsigned char> row(w), line(width, 255);
  const long dx = (static_cast<long>(width) - static_cast<long>(w)) / 2;
  const long dy = (static_cast<long>(height) - static_cast<long>(h)) / 2;
  unsigned y = 0;
  for (unsigned r = 0; r < h; ++r) {
    if (std::fread(row.data(), 1, w, in) != w) {
      *error = "The PDF renderer ended inside a page";
      return false;
    }
    const long at = dy + static_cast<long>(r);
    if (at < 0 || at >= static_cast<long>(height) || sink.Cancelled()) {
      continue;
    }
    std::fill(line.begin(), line.end(), 255);
    for (unsigned x = 0; x < w; ++x) {
      const long to = dx + static_cast<long>(x);
      if (to >= 0 && to < static_cast<long>(width)) {
        line[static_cast<std::size_t>(to)] = row[x];
      }
    }
    for (; y < static_cast<unsigned>(at); ++y) {
      std::vector<unsigned char> white(width, 255);
      sink.Line(y, white.data());
    }
    sink.Line(y++, line.data());
  }
  std::fill(line.begin(), line.end(), 255);
  for (; y < height; ++y) {
    sink.Line(y, line.data());
  }
  return sink.EndPage(error);
}

}  // namespace

pappl_scaling_t ScalingOf(const char *keyword) {
  static constexpr std::pair<const char *, pappl_scaling_t> kScalings[] = {
      {"auto", PAPPL_SCALING_AUTO},
      {"auto-fit", PAPPL_SCALING_AUTO_FIT},
      {"fill", PAPPL_SCALING_FILL},
      {"fit", PAPPL_SCALING_FIT},
      {"none", PAPPL_SCALING_NONE}};
  for (const auto &[name, value] : kScalings) {
    if (keyword && std::strcmp(keyword, name) == 0) {
      return value;
    }
  }
  return static_cast<pappl_scaling_t>(0);
}

namespace {

// An override's label size (hundredths of a millimetre) from its media name
// or its media-col's size; both left as they are when it names none.
void OverrideSize(ipp_t *member, int *width, int *length) {
  const char *name = nullptr;
  if (ipp_attribute_t *media = ippFindAttribute(member, "media", IPP_TAG_ZERO)) {
    name = ippGetString(media, 0, nullptr);
  } else if (ipp_attribute_t *col =
                 ippFindAttribute(member, "media-col", IPP_TAG_BEGIN_COLLECTION)) {
    ipp_t *media_col = ippGetCollection(col, 0);
    if (ipp_attribute_t *size_name = ippFindAttribute(media_col, "media-size-name", IPP_TAG_ZERO)) {
      name = ippGetString(size_name, 0, nullptr);
    } else if (ipp_attribute_t *size =
                   ippFindAttribute(media_col, "media-size", IPP_TAG_BEGIN_COLLECTION)) {
      ipp_t *dims = ippGetCollection(size, 0);
      ipp_attribute_t *x = ippFindAttribute(dims, "x-dimension", IPP_TAG_INTEGER);
      ipp_attribute_t *y = ippFindAttribute(dims, "y-dimension", IPP_TAG_INTEGER);
      if (x && y) {
        *width = ippGetInteger(x, 0);
        *length = ippGetInteger(y, 0);
      }
    }
  }
  if (const pwg_media_t *pwg = name ? pwgMediaForPWG(name) : nullptr) {
    *width = pwg->width;
    *length = pwg->length;
  }
}

}  // namespace

std::vector<PdfOverride> PdfOverrides(ipp_attribute_t *overrides) {
  std::vector<PdfOverride> found;
  for (int i = 0; i < ippGetCount(overrides); ++i) {
    ipp_t *member = ippGetCollection(overrides, i);
    ipp_attribute_t *pages = ippFindAttribute(member, "pages", IPP_TAG_RANGE);
    ipp_attribute_t *orientation = ippFindAttribute(member, "orientation-requested", IPP_TAG_ENUM);
    ipp_attribute_t *scaling = ippFindAttribute(member, "print-scaling", IPP_TAG_KEYWORD);
    PdfOverride o;
    o.orientation = orientation ? ippGetInteger(orientation, 0) : 0;
    o.scaling = scaling ? static_cast<int>(ScalingOf(ippGetString(scaling, 0, nullptr))) : 0;
    OverrideSize(member, &o.width, &o.length);
    for (int r = 0; r < ippGetCount(pages); ++r) {
      o.first = ippGetRange(pages, r, &o.last);
      found.push_back(o);
    }
  }
  return found;
}

namespace {

// One run of the renderer: its stdout read by `read`, its end told.
struct Run {
  bool ok = false;       // read() succeeded and the child ended well
  std::string outcome;   // why not, for a user ("" when read() failed)
  bool stopped = false;  // ended by a limit, a cancel or the shutdown
};

Run RunRenderer(const std::vector<std::string> &args, PdfPageSink &sink, pappl_job_t *job,
                unsigned first_page, const std::function<bool(std::FILE *, Watch &)> &read,
                std::string *error, const std::string &input = {}, int script = -1) {
  Run run;
  Renderer renderer;
  if (!renderer.Start(args, input, script)) {
    *error = std::string("Unable to start the PDF renderer: ") + std::strerror(errno);
    return run;
  }
  Watch watch(renderer, sink);
  const bool read_ok = read(renderer.out(), watch);
  if (!read_ok) {
    renderer.Kill();
  }
  const int status = renderer.Wait();
  watch.Stop();
  const std::vector<std::string> errors = ErrorLines(watch.errors());
  if (job) {
    for (const std::string &line : errors) {
      papplLogJob(job, PAPPL_LOGLEVEL_WARN, "PDF renderer: %s", line.c_str());
    }
  }
  run.outcome = Outcome(status, watch.reason(), first_page, errors);
  run.stopped = watch.reason() != Watch::kNone || (WIFSIGNALED(status) && read_ok);
  run.ok = read_ok && run.outcome.empty();
  if (!run.outcome.empty() && (read_ok || run.stopped || error->empty())) {
    *error = run.outcome;
  }
  return run;
}

// A page's box as the renderer draws it: its crop box, turned by /Rotate.
struct PageBox {
  double width = 0;
  double height = 0;
};

double Number(const std::string &line, const char *name) {
  const std::string key = std::string(" ") + name + "=\"";
  const std::size_t at = line.find(key);
  return at == std::string::npos ? 0 : std::strtod(line.c_str() + at + key.size(), nullptr);
}

// "mutool pages": each page's MediaBox, CropBox and Rotate.
bool ReadPageBoxes(std::FILE *in, std::vector<PageBox> *boxes) {
  char buffer[512];
  bool cropped = false;
  int rotate = 0;
  PageBox box;
  while (std::fgets(buffer, sizeof buffer, in)) {
    const std::string line = buffer;
    if (line.rfind("<page ", 0) == 0) {
      box = PageBox{};
      cropped = false;
      rotate = 0;
    } else if (line.rfind("<MediaBox ", 0) == 0 || line.rfind("<CropBox ", 0) == 0) {
      const bool crop = line[1] == 'C';
      if (crop || !cropped) {
        box.width = std::abs(Number(line, "r") - Number(line, "l"));
        box.height = std::abs(Number(line, "t") - Number(line, "b"));
        cropped = crop;
      }
    } else if (line.rfind("<Rotate ", 0) == 0) {
      rotate = static_cast<int>(Number(line, "v"));
    } else if (line.rfind("</page>", 0) == 0) {
      if (((rotate % 360) + 360) % 360 == 90 || ((rotate % 360) + 360) % 360 == 270) {
        std::swap(box.width, box.height);
      }
      boxes->push_back(box);
    }
  }
  return !std::ferror(in);
}

// The quarter turns of a page on the label: orientation-requested's own,
// else a page across a label that is long (or the other way round) is
// turned when it is fitted, where it fills more of the label.
int Turn(const pappl_pr_options_t &options, const PageBox &box, unsigned width, unsigned height) {
  if (const int turn = Rotation(options.orientation_requested); turn != 0) {
    return turn;
  }
  const bool page_across = box.width > box.height, label_across = width > height;
  return options.print_scaling != PAPPL_SCALING_NONE && box.width != box.height &&
                 width != height && page_across != label_across
             ? 90
             : 0;
}

}  // namespace

namespace {

// Opens the PDF with the password read from stdin and saves it without its
// encryption: the password never is on a command line.
constexpr const char kDecrypt[] = R"js(var password = readline();
var doc = new Document(scriptArgs[0]);
if (doc.needsPassword() && !doc.authenticatePassword(password)) {
  throw new Error("wrong document-password");
}
doc.save(scriptArgs[1], "decrypt");
)js";

// A folder of the renderer's own in the spool directory, gone with it.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::string path = SpoolDirectory() + "/druv-pdf-XXXXXX";
    if (mkdtemp(path.data())) {
      path_ = path;
    }
  }
  ~PrivateFolder() {
    if (!path_.empty()) {
      unlink(file().c_str());
      rmdir(path_.c_str());
    }
  }
  PrivateFolder(const PrivateFolder &) = delete;
  PrivateFolder &operator=(const PrivateFolder &) = delete;
  bool ok() const { return !path_.empty(); }
  std::string file() const { return path_ + "/document.pdf"; }

 private:
  std::string path_;
};

// The PDF opened with `password` into folder.file(); false with *error.
bool Decrypt(const std::string &path, const std::string &password, const PrivateFolder &folder,
             PdfPageSink &sink, pappl_job_t *job, std::string *error) {
  const int script = memfd_create("druv-decrypt", MFD_CLOEXEC);
  if (script < 0 || !folder.ok() ||
      write(script, kDecrypt, sizeof kDecrypt - 1) != static_cast<ssize_t>(sizeof kDecrypt - 1)) {
    if (script >= 0) {
      close(script);
    }
    *error = "Unable to open the PDF with its document-password";
    return false;
  }
  const Run run = RunRenderer(
      {g_mutool, "run", "/proc/self/fd/3", path, folder.file()}, sink, job, 0,
      [](std::FILE *in, Watch &) {
        char buffer[256];
        while (std::fread(buffer, 1, sizeof buffer, in) > 0) {
        }
        return true;
      },
      error, password + "\n", script);
  close(script);
  return run.ok;
}

}  // namespace

namespace {

// One page's options: the job's, or those of the first override naming it.
pappl_pr_options_t PageOptions(const pappl_pr_options_t &options,
                               const std::vector<PdfOverride> &overrides, std::size_t index) {
  pappl_pr_options_t page = options;
  const int number = static_cast<int>(index) + 1;
  for (const PdfOverride &o : overrides) {
    if (number >= o.first && number <= o.last) {
      if (o.orientation != 0) {
        page.orientation_requested = static_cast<ipp_orient_t>(o.orientation);
      }
      if (o.scaling != 0) {
        page.print_scaling = static_cast<pappl_scaling_t>(o.scaling);
      }
      if (o.width > 0 && o.length > 0) {
        // In dots and points as PAPPL's page header has them for a job of
        // this size (whole units, truncated).
        auto &h = page.header;
        page.media.size_width = o.width;
        page.media.size_length = o.length;
        h.cupsWidth = static_cast<unsigned>(o.width) * h.HWResolution[0] / 2540;
        h.cupsHeight = static_cast<unsigned>(o.length) * h.HWResolution[1] / 2540;
        h.PageSize[0] = static_cast<unsigned>(o.width) * 72 / 2540;
        h.PageSize[1] = static_cast<unsigned>(o.length) * 72 / 2540;
      }
      break;
    }
  }
  return page;
}

// Pages first to last (from 0) of `path`, drawn alike by one renderer: a
// quarter turn count, at the page's own size or fitted.
bool DrawPages(const std::string &path, const pappl_pr_options_t &options, std::size_t first,
               std::size_t last, int turn, bool own_size, druv::PaperSize label, pappl_job_t *job,
               PdfPageSink &sink, PdfRender *render, std::string *error) {
  const auto &h = options.header;
  const unsigned width = h.cupsWidth, height = h.cupsHeight;
  // Fitted to the label in proportion, up or down, unless the job asks for
  // the page's own size (then only a page larger than the label shrinks).
  std::vector<std::string> args = {g_mutool, "draw", "-q",  "-D", "-c",
                                   "gray",   "-F",   "pgm", "-o", "-"};
  if (own_size) {
    args.insert(args.end(), {"-r", std::to_string(h.HWResolution[0])});
  }
  args.insert(args.end(), {"-w", std::to_string(width), "-h", std::to_string(height)});
  if (turn != 0) {
    args.insert(args.end(), {"-R", std::to_string(turn)});
  }
  args.insert(args.end(), {path, std::to_string(first + 1) + "-" + std::to_string(last + 1)});
  const std::size_t want = last - first + 1;
  const Run drawn = RunRenderer(
      args, sink, job, render->pages,
      [&](std::FILE *in, Watch &watch) {
        unsigned w = 0, ht = 0;
        for (std::size_t got = 0; got < want; ++got) {
          if (!ReadPgmHeader(in, &w, &ht)) {
            return true;  // the child's end says why
          }
          if (!CopyPage(in, w, ht, width, height, label, sink, error)) {
            return false;
          }
          ++render->pages;
          watch.NextPage();
        }
        return true;
      },
      error);
  if (!drawn.ok) {
    render->stopped = drawn.stopped;
    if (error->empty()) {
      *error = "The PDF document cannot be read";
    }
  }
  return drawn.ok;
}

}  // namespace

bool RenderPdf(const std::string &given, const pappl_pr_options_t &options, unsigned max_pages,
               PdfPart part, pappl_job_t *job, PdfPageSink &sink, PdfRender *render,
               std::string *error, const std::string &password,
               const std::vector<PdfOverride> &overrides) {
  *render = PdfRender{};
  const auto &h = options.header;
  const unsigned width = h.cupsWidth, height = h.cupsHeight;
  if (g_mutool.empty() || width == 0 || height == 0 || h.HWResolution[0] == 0) {
    *error = g_mutool.empty() ? "PDF cannot be printed here: mutool (MuPDF) is not installed"
                              : "The label has no size";
    return false;
  }
  const PrivateFolder folder;
  if (!password.empty() && !Decrypt(given, password, folder, sink, job, error)) {
    render->password = error->find("password") != std::string::npos;
    return false;
  }
  const std::string path = password.empty() ? given : folder.file();
  // The pages' sizes first (one past the limit tells that there are more):
  // a document of too many pages is refused before anything is drawn.
  std::vector<PageBox> boxes;
  const Run listed = RunRenderer(
      {g_mutool, "pages", path, "1-" + std::to_string(max_pages + 1)}, sink, job, 0,
      [&](std::FILE *in, Watch &) { return ReadPageBoxes(in, &boxes); }, error);
  if (!listed.ok || boxes.empty()) {
    render->password = error->find("password") != std::string::npos;
    if (listed.ok || error->empty()) {
      *error = listed.ok ? "The PDF document has no pages" : "The PDF document cannot be read";
    }
    return false;
  }
  if (boxes.size() > max_pages) {
    render->more = true;
    if (part == PdfPart::kWhole) {
      *error = "The PDF has more than " + std::to_string(max_pages) + " pages";
      return false;
    }
    boxes.resize(max_pages);
  }
  // How a page is drawn: its turn, at its own size or not, on which label
  // (its override's size, or 0 x 0 for the job's).
  struct Layout {
    int turn;
    bool own_size;
    int label_width;
    int label_length;
    bool operator==(const Layout &) const = default;
  };
  auto layout = [&](std::size_t index) {
    const pappl_pr_options_t page = PageOptions(options, overrides, index);
    const bool own_label = page.media.size_width != options.media.size_width ||
                           page.media.size_length != options.media.size_length;
    return Layout{Turn(page, boxes[index], page.header.cupsWidth, page.header.cupsHeight),
                  page.print_scaling == PAPPL_SCALING_NONE, own_label ? page.media.size_width : 0,
                  own_label ? page.media.size_length : 0};
  };
  // Runs of pages drawn alike, one renderer each.
  for (std::size_t first = 0; first < boxes.size();) {
    const Layout drawn = layout(first);
    std::size_t last = first;
    while (last + 1 < boxes.size() && layout(last + 1) == drawn) {
      ++last;
    }
    const pappl_pr_options_t page = PageOptions(options, overrides, first);
    // The label's size in whole points, as the job's own is written.
    const druv::PaperSize label =
        drawn.label_width == 0 ? druv::PaperSize{}
                               : druv::PaperSize{std::round(HmmToPoints(drawn.label_width)),
                                                 std::round(HmmToPoints(drawn.label_length))};
    if (!DrawPages(path, page, first, last, drawn.turn, drawn.own_size, label, job, sink, render,
                   error)) {
      return false;
    }
    first = last + 1;
  }
  if (render->pages < boxes.size()) {
    *error = "The PDF document cannot be read";
    return false;
  }
  return true;
}

namespace {

// A job's pages through the driver's page callbacks.
class JobPages : public PdfPageSink {
 public:
  JobPages(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device,
           const pappl_pr_driver_data_t &data)
      : job_(job), options_(options), device_(device), data_(data) {}

  bool StartPage(unsigned width, unsigned height, std::string *) override {
    auto &h = options_->header;
    h.cupsWidth = width;
    h.cupsHeight = height;
    h.cupsBitsPerColor = h.cupsBitsPerPixel = 8;
    h.cupsBytesPerLine = width;
    h.cupsColorSpace = CUPS_CSPACE_SW;
    return data_.rstartpage_cb(job_, options_, device_, ++page_);
  }
  void Line(unsigned y, const unsigned char *line) override {
    data_.rwriteline_cb(job_, options_, device_, y, line);
  }
  bool EndPage(std::string *) override { return data_.rendpage_cb(job_, options_, device_, page_); }
  bool Cancelled() override { return papplJobIsCanceled(job_); }
  void SetLabelSize(druv::PaperSize size) override {
    if (LabelJob *label_job = LabelJobOf(job_)) {
      label_job->SetPageLabelSize(size);
    }
  }

 private:
  pappl_job_t *job_;
  pappl_pr_options_t *options_;
  pappl_device_t *device_;
  const pappl_pr_driver_data_t &data_;
  unsigned page_ = 0;
};

bool FilterPdf(pappl_job_t *job, pappl_device_t *device, void *) {
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(papplJobGetPrinter(job), &data);
  pappl_pr_options_t *options = papplJobCreatePrintOptions(job, 0, false);
  bool ok = false;
  if (data.rstartjob_cb(job, options, device)) {
    // The label's size in dots as the driver's pages have it.
    const pappl_pr_options_t label = *options;
    JobPages pages(job, options, device, data);
    PdfRender render;
    std::string error;
    ok = RenderPdf(papplJobGetFilename(job), label, kMaxPdfPages, PdfPart::kWhole, job, pages,
                   &render, &error, DocumentPassword(job),
                   PdfOverrides(papplJobGetAttribute(job, "overrides")));
    if (render.more) {
      error = "The PDF has more than " + std::to_string(kMaxPdfPages) +
              " pages; a job prints at most " + std::to_string(kMaxPdfPages);
      ok = false;
    }
    if (!ok && !papplJobIsCanceled(job)) {
      papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", error.c_str());
      papplJobSetMessage(job, "%s", error.c_str());
      papplJobSetReasons(job,
                         render.password ? PAPPL_JREASON_DOCUMENT_PASSWORD_ERROR
                                         : PAPPL_JREASON_DOCUMENT_FORMAT_ERROR,
                         PAPPL_JREASON_NONE);
    }
    if (!ok) {
      AbandonLabelJob(job);
    }
    ok = data.rendjob_cb(job, options, device) && ok;
  }
  papplJobDeletePrintOptions(options);
  return ok;
}

std::atomic<bool> g_pdf_offered{false};

}  // namespace

bool PdfOffered() { return g_pdf_offered.load(); }

void AddDocumentFilters(pappl_system_t *system) {
  // PDF is offered only where it can be printed.
  g_system.store(system);
  g_mutool = FindMutool();
  g_pdf_offered.store(!g_mutool.empty());
  if (g_pdf_offered.load()) {
    papplSystemAddMIMEFilter(system, "application/pdf", "image/pwg-raster", FilterPdf, nullptr);
  } else {
    papplLog(system, PAPPL_LOGLEVEL_WARN, "MuPDF's mutool not found: PDF jobs are not taken");
  }
  AddPngFilter(system, "application/vnd.druv");
  AddJpegFilter(system, "application/vnd.druv");
}

}  // namespace druvapp
