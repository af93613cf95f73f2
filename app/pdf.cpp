// PDF documents: Ghostscript renders each page at the printer's resolution
// into grey lines, which go through the same job callbacks as any raster.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "documents.h"
#include "druv/raii.h"
#include "jobrun.h"
#include "statefile.h"

// Prints PDF jobs by running gs as a child process whose standard output is a pipe, and reading
// the pages from it as raw PGM images. AddDocumentFilters registers FilterPdf when gs is on the
// PATH. For a job, FilterPdf starts gs, then alternates between ReadPgmHeader and RenderPage,
// which hands each line to the driver's callbacks. Meanwhile a GhostscriptWatch thread kills gs on
// a cancel or an overlong page, which the reading side sees as the stream's end. The watch has to
// be stopped before the child is waited for.
extern char **environ;

namespace druvapp {
namespace {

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
  // The stream's end lands here too, since EOF is negative.
  if (c < '0' || c > '9') {
    return false;
  }
  *value = 0;
  for (; c >= '0' && c <= '9'; c = std::fgetc(in)) {
    // Checked before multiplying: the largest value let through, 100000000, becomes at most
    // 1000000009, which still fits 32 bits.
    if (*value > 100000000u) {
      return false;
    }
    *value = *value * 10 + static_cast<unsigned>(c - '0');
  }
  // The one blank after the last number ends the header.
  return c != EOF;
}

}  // namespace

// Reads "P5 W H 255"; false at the end of the stream or on anything else.
bool ReadPgmHeader(std::FILE *in, unsigned *width, unsigned *height) {
  // A maximum of 255 means one byte for each sample, which RenderPage relies on when it reads a
  // line of width bytes.
  unsigned max = 0;
  if (std::fgetc(in) != 'P' || std::fgetc(in) != '5') {
    return false;
  }
  return ReadPgmNumber(in, width) && ReadPgmNumber(in, height) && ReadPgmNumber(in, &max) &&
         max == 255;
}

bool StartGhostscript(const std::string &pdf, const pappl_pr_options_t &options, PdfRenderer *r) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of gs; the copy made on its descriptor 1 below does not
  // inherit the flag.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return false;
  }
  const auto &h = options.header;
  // Media sizes are in hundredths of a millimetre, 2540 to the inch, and gs wants points, 72 to
  // the inch: a width of 5080 gives 144.
  std::vector<std::string> args = {
      "gs",
      "-q",
      "-dSAFER",
      "-dBATCH",
      "-dNOPAUSE",
      "-dNOINTERPOLATE",
      "-sDEVICE=pgmraw",
      "-r" + std::to_string(h.HWResolution[0]) + "x" + std::to_string(h.HWResolution[1]),
      "-dDEVICEWIDTHPOINTS=" + std::to_string(options.media.size_width * 72.0 / 2540.0),
      "-dDEVICEHEIGHTPOINTS=" + std::to_string(options.media.size_length * 72.0 / 2540.0),
      "-dFIXEDMEDIA",
      "-sOutputFile=%stdout"};
  // Each page fitted to the label, in proportion and centred, unless the job
  // asks for its own size.
  if (options.print_scaling != PAPPL_SCALING_NONE) {
    args.push_back("-dPDFFitPage");
  }
  args.insert(args.end(), {"-f", pdf});
  std::vector<char *> argv;
  // The pointers lead into the strings of args, so args must not change from here until gs is
  // spawned.
  for (const std::string &arg : args) {
    argv.push_back(const_cast<char *>(arg.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int spawned = posix_spawnp(&r->pid, "gs", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, reading would never meet the end of the stream, even
  // after gs exits.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    // A pid of -1 tells FinishGhostscript and StopGhostscript that there is no child to wait for
    // or kill.
    r->pid = -1;
    return false;
  }
  r->out.reset(fdopen(pipe_fds[0], "r"));
  return r->out != nullptr;
}

bool FinishGhostscript(PdfRenderer *r) {
  // Closed before the wait: a gs with output left would otherwise block on a full pipe, and
  // waitpid with it. The empty stream also marks the child as dealt with for StopGhostscript.
  r->out.reset();
  int status = 0;
  if (r->pid < 0 || waitpid(r->pid, &status, 0) != r->pid) {
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void StopGhostscript(PdfRenderer *r) {
  // Without the check of the stream, a pid already waited for, and perhaps reused by the system,
  // could be killed.
  if (r->pid > 0 && r->out) {
    kill(r->pid, SIGKILL);
    FinishGhostscript(r);
  }
}

// Watch runs as soon as thread_ is constructed, so the class must declare thread_ after the
// members Watch uses.
GhostscriptWatch::GhostscriptWatch(pappl_job_t *job, pid_t pid, std::chrono::milliseconds limit)
    : job_(job), pid_(pid), limit_(limit), thread_([this] { Watch(); }) {}

GhostscriptWatch::~GhostscriptWatch() { Stop(); }

void GhostscriptWatch::NextPage() {
  const std::lock_guard hold(lock_);
  page_start_ = std::chrono::steady_clock::now();
}

// May be called twice, as FilterPdf and then the destructor do: the second call finds nothing to
// join. The lock is released before the join because Watch needs it to leave its wait.
void GhostscriptWatch::Stop() {
  {
    const std::lock_guard hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

// Ghostscript blocks in its own work, not in ours: a page that takes
// minutes would hold a cancel for minutes.  The watch ends it at once on a
// cancel, and when a page takes longer than the limit.
void GhostscriptWatch::Watch() {
  std::unique_lock hold(lock_);
  while (!stopping_) {
    // The wait gives up the lock, letting NextPage and Stop in; a cancel is noticed within about
    // 50 ms.
    wake_.wait_for(hold, std::chrono::milliseconds(50));
    if (stopping_) {
      break;
    }
    const bool canceled = job_ && papplJobIsCanceled(job_);
    const bool too_long = std::chrono::steady_clock::now() - page_start_ > limit_;
    if (canceled || too_long) {
      // A cancel wins over the limit when both hold, so a canceled job is not reported as too
      // slow.
      timed_out_ = !canceled;
      kill(pid_, SIGKILL);
      break;
    }
  }
}

namespace {

// One page of grey lines through the driver's page callbacks.
bool RenderPage(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device,
                const pappl_pr_driver_data_t &data, unsigned page, unsigned width, unsigned height,
                std::FILE *in) {
  auto &h = options->header;
  h.cupsWidth = width;
  h.cupsHeight = height;
  h.cupsBitsPerColor = h.cupsBitsPerPixel = 8;
  h.cupsBytesPerLine = width;
  h.cupsColorSpace = CUPS_CSPACE_SW;
  if (!data.rstartpage_cb(job, options, device, page)) {
    return false;
  }
  std::vector<unsigned char> line(width);
  for (unsigned y = 0; y < height; ++y) {
    // A short read means gs ended or was killed in the middle of the page.
    if (std::fread(line.data(), 1, width, in) != width || papplJobIsCanceled(job)) {
      return false;
    }
    data.rwriteline_cb(job, options, device, y, line.data());
  }
  return data.rendpage_cb(job, options, device, page);
}

bool FilterPdf(pappl_job_t *job, pappl_device_t *device, void *) {
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(papplJobGetPrinter(job), &data);
  pappl_pr_options_t *options = JobPrintOptions(job, 0, false);
  PdfRenderer renderer;
  bool ok = false;
  if (!StartGhostscript(papplJobGetFilename(job), *options, &renderer)) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to start Ghostscript: %s", std::strerror(errno));
  } else if (data.rstartjob_cb(job, options, device)) {
    unsigned page = 0, width = 0, height = 0;
    ok = true;
    GhostscriptWatch watch(job, renderer.pid, kGhostscriptPageLimit);
    while (ok && ReadPgmHeader(renderer.out.get(), &width, &height)) {
      ok = RenderPage(job, options, device, data, ++page, width, height, renderer.out.get());
      watch.NextPage();
    }
    // Stopped before FinishGhostscript collects the child, so that the watch cannot signal a pid
    // that is no longer gs.
    watch.Stop();
    if (watch.timed_out()) {
      const std::string message = "Ghostscript took more than " +
                                  std::to_string(kGhostscriptPageLimit.count() / 1000) +
                                  " seconds for page " + std::to_string(page + 1) + "; stopped";
      papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", message.c_str());
      papplJobSetMessage(job, "%s", message.c_str());
      papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, PAPPL_JREASON_NONE);
      ok = false;
    }
    // FinishGhostscript stands first so that the child is waited for even when no page came. A
    // clean exit without a page also counts as an unreadable document; the inner check keeps an
    // earlier failure's message.
    if (!FinishGhostscript(&renderer) || page == 0) {
      if (ok) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The PDF document cannot be read");
        papplJobSetMessage(job, "The PDF document cannot be read");
        papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, PAPPL_JREASON_NONE);
      }
      ok = false;
    }
    if (!ok) {
      AbandonLabelJob(job);
    }
    // The callback stands left of && so that a failed job is ended as well.
    ok = data.rendjob_cb(job, options, device) && ok;
  }
  // Kills a gs left running when the driver refused to start the job; after FinishGhostscript it
  // does nothing.
  StopGhostscript(&renderer);
  papplJobDeletePrintOptions(options);
  return ok;
}

}  // namespace

namespace {

// Ghostscript as posix_spawnp finds it: an executable "gs" on the PATH.
bool HaveGhostscript() {
  const char *path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  // With <= an empty entry after a last colon is tried too: "/usr/bin:" has size 9, and the second
  // round starts at 9 and looks in ".".
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) {
      end = dirs.size();
    }
    const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
    if (access((dir + "/gs").c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// False until AddDocumentFilters has looked for gs.
std::atomic<bool> g_pdf_offered{false};

}  // namespace

bool PdfOffered() { return g_pdf_offered.load(); }

void AddDocumentFilters(pappl_system_t *system) {
  // PDF is offered only where it can be printed.
  g_pdf_offered.store(HaveGhostscript());
  if (g_pdf_offered.load()) {
    AddJobFilter(system, "application/pdf", "image/pwg-raster", FilterPdf);
  } else {
    papplLog(system, PAPPL_LOGLEVEL_WARN, "Ghostscript (gs) not found: PDF jobs are not taken");
  }
  AddPngFilter(system, "application/vnd.druv");
  AddJpegFilter(system, "application/vnd.druv");
}

}  // namespace druvapp
