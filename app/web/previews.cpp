/*
 * Keeps a preview for each held job someone looks at: its document converted to a DRUV file,
 * pictures of the first labels and the parsed job. PreviewOf finds or makes the entry in the
 * shared Registry and builds it under the entry's mutex, while PreviewTurn limits how many builds
 * run at once; PreviewFile and PreviewedBytes read the result. Entries leave through Drop, called
 * directly, for queued events or by the sweep thread. The registry's mutex is released before an
 * entry's mutex is taken, so a slow build does not block lookups of other jobs. StartPreviews must
 * run first, as it sets the folder.
 */
#include "web/previews.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "druv/raii.h"
#include "jobs/convert-document.h"
#include "jobs/document-passwords.h"
#include "jobs/job-attributes.h"
#include "printers/models.h"
#include "web/preview-private.h"

namespace druvapp {
namespace {

// How often, while previews are kept, those of jobs that are gone lose
// their files.
constexpr auto kSweepInterval = std::chrono::seconds(2);

// Guards g_turns, the number of previews being built now; g_turn_free is signalled when one ends.
std::mutex g_turns_lock;
std::condition_variable g_turn_free;
int g_turns = 0;

void RemoveTree(const std::string &dir) {
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") {
        unlink((dir + "/" + name).c_str());
      }
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

class Registry {
 public:
  static Registry &Get() {
    // Never destroyed, because the detached thread that Start makes goes on using it while the
    // process exits.
    static Registry *registry = new Registry;  // lives to the process's end
    return *registry;
  }

  // Called once, before any preview is made: Find derives an entry's directory from root_, and a
  // second call would start a second thread.
  void Start(pappl_system_t *system, const std::string &spool_dir) {
    {
      std::lock_guard lock(mutex_);
      system_ = system;
      root_ = spool_dir + "/druv-preview";
    }
    // What an earlier run left belongs to jobs that are gone.
    RemoveTree(root_);
    mkdir(root_.c_str(), 0700);
    std::thread([this] { Run(); }).detach();
  }

  // Printer 3's job 12 gets "3-12" under root_. Takes no lock itself, as its caller Find already
  // holds mutex_.
  std::string Directory(const JobKey &key) const {
    return root_ + "/" + std::to_string(key.printer) + "-" + std::to_string(key.job);
  }

  // Only notes the key and wakes Run, so the caller neither waits for a build nor removes files.
  void QueueDrop(const JobKey &key) {
    {
      std::lock_guard lock(mutex_);
      drops_.push_back(key);
    }
    wake_.notify_one();
  }

  // The Preview pages' paths, for PreviewPageFor.
  void AddPage(const std::string &path) {
    std::lock_guard lock(mutex_);
    pages_.insert(path);
  }
  bool IsPage(const std::string &path) {
    std::lock_guard lock(mutex_);
    return pages_.count(path) > 0;
  }

  // Without create a missing entry gives nullptr. The shared pointer stays usable after Drop has
  // taken the entry off the map, so users check dropped once they hold the entry's mutex.
  std::shared_ptr<PreviewEntry> Find(const JobKey &key, bool create) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found != entries_.end()) {
      return found->second;
    }
    if (!create) {
      return nullptr;
    }
    auto entry = std::make_shared<PreviewEntry>();
    entry->directory = Directory(key);
    entries_[key] = entry;
    // The sweep runs while there are previews.
    wake_.notify_one();
    return entry;
  }

  // Drops a job's preview: its files go at once, a reader of the entry
  // keeps its copy of the parsed job.
  void Drop(const JobKey &key) {
    std::shared_ptr<PreviewEntry> entry;
    {
      std::lock_guard lock(mutex_);
      auto found = entries_.find(key);
      if (found == entries_.end()) {
        return;
      }
      entry = found->second;
      entries_.erase(found);
    }
    // Waits for a build in progress, as PreviewOf holds this mutex while it builds. A thread that
    // found the entry earlier then sees dropped and does not build into the removed directory.
    std::lock_guard building(entry->mutex);
    entry->dropped = true;
    RemoveTree(entry->directory);
  }

 private:
  Registry() = default;

  // Drops what was asked for; while previews are kept, every
  // kSweepInterval those of jobs that are gone too.  Without previews it
  // sleeps until one is made.
  void Run() {
    for (;;) {
      // Swapped out under the lock and worked off without it, because Drop locks mutex_ itself and
      // a std::mutex cannot be locked twice by one thread.
      std::deque<JobKey> drops;
      pappl_system_t *system = nullptr;
      {
        std::unique_lock lock(mutex_);
        const auto asked = [this] { return !drops_.empty(); };
        if (entries_.empty()) {
          wake_.wait(lock, [this] { return !drops_.empty() || !entries_.empty(); });
        } else {
          // Find's wake for a new entry does not end this wait; a queued drop or the interval
          // does.
          wake_.wait_for(lock, kSweepInterval, asked);
        }
        drops.swap(drops_);
        system = system_;
      }
      for (const JobKey &key : drops) {
        Drop(key);
      }
      if (system && !papplSystemIsShutdown(system)) {
        Sweep(system);
      }
    }
  }

  // The previews of jobs that are gone (or whose printer is) lose their
  // files.
  void Sweep(pappl_system_t *system) {
    // The keys are copied first, since Drop erases from entries_ and locks mutex_ itself.
    std::vector<JobKey> keys;
    {
      std::lock_guard lock(mutex_);
      for (const auto &[key, entry] : entries_) {
        keys.push_back(key);
      }
    }
    for (const JobKey &key : keys) {
      pappl_printer_t *printer = papplSystemFindPrinter(system, nullptr, key.printer, nullptr);
      if (!printer || !papplPrinterFindJob(printer, key.job)) {
        Drop(key);
      }
    }
  }

  // Guards the queue, the maps and the settings below; an entry's contents are under that entry's
  // own mutex.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<JobKey> drops_;
  pappl_system_t *system_ = nullptr;
  std::string root_;
  std::map<JobKey, std::shared_ptr<PreviewEntry>> entries_;
  std::set<std::string> pages_;
};

JobKey KeyOf(pappl_job_t *job) {
  return {papplPrinterGetID(papplJobGetPrinter(job)), papplJobGetID(job)};
}

// Converts a held job's document as its job would, into the cache.
bool Convert(pappl_job_t *job, const std::string &druv_path, bool *cut, std::string *error) {
  const char *mime = papplJobGetFormat(job);
  const char *filename = papplJobGetFilename(job);
  if (!filename) {
    *error = "The job has no document yet";
    return false;
  }
  const DocumentFormat format = FormatOfMimeType(mime ? mime : "");
  const bool image = format == DocumentFormat::kPng || format == DocumentFormat::kJpeg;
  // Created after the early return above, so that every path from here reaches the matching delete
  // at the end.
  pappl_pr_options_t *options = papplJobCreatePrintOptions(job, image ? 1 : 0, false);
  LabelSettings settings;
  const Model *model = FindModel(papplPrinterGetDriverName(papplJobGetPrinter(job)));
  bool ok = model && SettingsFromOptions(job, options, &settings, error);
  if (ok) {
    UniqueFile out(std::fopen(druv_path.c_str(), "wbe"));
    // A PDF as its job prints it: with its password and page overrides.
    const PdfExtras pdf{DocumentPassword(job),
                        PdfOverrides(papplJobGetAttribute(job, "overrides"))};
    ok = out &&
         ConvertDocument(filename, format, settings, *options, *model, out.get(), error, cut, pdf);
    // Buffered bytes may fail to reach the disk only at the close, so its result counts too.
    // release() leaves out null, so below a null out with ok false means that the open or the
    // close failed; a failed conversion still has its file open.
    ok = ok && std::fclose(out.release()) == 0;
    if (!out && !ok && error->empty()) {
      *error = "Unable to write the preview";
    }
  }
  papplJobDeletePrintOptions(options);
  return ok;
}

// Runs with the entry's mutex held by PreviewOf. Failures set built as well, so a document that
// cannot be converted is tried once and not on every look; without a turn built stays false and
// the next look tries again.
void Build(pappl_job_t *job, PreviewEntry &entry) {
  const PreviewTurn turn;
  if (!turn.held()) {
    entry.error = kPreviewsBusy;  // made on a later look
    return;
  }
  mkdir(entry.directory.c_str(), 0700);
  const std::string druv = entry.directory + "/job.druv";
  std::string error;
  bool cut = false;
  if (!Convert(job, druv, &cut, &error)) {
    unlink(druv.c_str());
    entry.error = error.empty() ? "The document cannot be converted" : error;
    entry.built = true;
    return;
  }
  UniqueFile in(std::fopen(druv.c_str(), "rbe"));
  if (!in) {
    entry.error = "Unable to read the converted labels";
    entry.built = true;
    return;
  }
  PreviewResult result = InspectStream(in.get(), DpiOf(papplJobGetPrinter(job)), kShownLabels);
  for (const auto &[number, bytes] : result.pictures) {
    const std::string path = entry.directory + "/" + std::to_string(number) + ".png";
    UniqueFile png(std::fopen(path.c_str(), "wbe"));
    if (png) {
      std::fwrite(bytes.data(), 1, bytes.size(), png.get());
    }
  }
  // Only the count stays in memory; PreviewFile finds the pictures on disk by label number.
  entry.pictures = result.pictures.size();
  result.pictures.clear();
  entry.job = std::move(result.job);
  // A problem in the labels goes before the note that pages were left out.
  entry.error = result.error.empty() && cut ? CutNote() : result.error;
  entry.druv = result.ok ? druv : "";
  // A job drawn only in part draws all of its pages when it prints.
  entry.whole = !cut;
  entry.built = true;
}

}  // namespace

// Waits at most kPreviewWait. The count goes up under the same lock as the test, so two waiters
// cannot both take the last turn; after a timeout nothing is counted and the destructor gives
// nothing back.
PreviewTurn::PreviewTurn() {
  std::unique_lock hold(g_turns_lock);
  held_ = g_turn_free.wait_for(hold, kPreviewWait, [] { return g_turns < kPreviewsAtOnce; });
  g_turns += held_ ? 1 : 0;
}

PreviewTurn::~PreviewTurn() {
  if (held_) {
    {
      const std::lock_guard hold(g_turns_lock);
      --g_turns;
    }
    g_turn_free.notify_one();
  }
}

std::string CutNote() {
  return "The document has more than " + std::to_string(kShownLabels) + " pages; the first " +
         std::to_string(kShownLabels) + " are shown.";
}

namespace {

// A number as PreviewPath writes it: digits, no leading zero, at most
// `most`.
std::optional<long> PathNumber(std::string_view text, long most) {
  // "0" is refused along with leading zeros, so a job or label number read here is at least 1. Ten
  // digits are enough for INT_MAX, 2147483647, and cannot overflow a 64-bit long; 2147483648
  // passes the length check and is refused by `most`.
  if (text.empty() || text.size() > 10 || text.front() == '0') {
    return std::nullopt;
  }
  long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  return value <= most ? std::optional(value) : std::nullopt;
}

}  // namespace

// Reads from the back: "/labels/preview/12/3.png" gives label 3 and leaves "/labels/preview/12",
// which gives job 12 and the page "/labels/preview". "/preview/12" is refused, as no printer's
// path stands before the page.
std::optional<PreviewAddress> ParsePreviewAddress(std::string_view path) {
  PreviewAddress address;
  constexpr std::string_view kPicture = ".png";
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  if (path.ends_with(kPicture)) {
    // The length cannot wrap: ".png" has no slash, so the last slash lies before it. "/.png"
    // leaves an empty number, which PathNumber refuses.
    const auto label =
        PathNumber(path.substr(slash + 1, path.size() - slash - 1 - kPicture.size()), kShownLabels);
    if (!label) {
      return std::nullopt;
    }
    address.label = static_cast<std::size_t>(*label);
    path = path.substr(0, slash);
    slash = path.rfind('/');
    if (slash == std::string_view::npos) {
      return std::nullopt;
    }
  }
  const auto job = PathNumber(path.substr(slash + 1), INT_MAX);
  constexpr std::string_view kPage = "/preview";
  path = path.substr(0, slash);
  if (!job || !path.ends_with(kPage) || path.size() == kPage.size()) {
    return std::nullopt;
  }
  address.job = static_cast<int>(*job);
  address.page = std::string(path);
  return address;
}

void NotePreviewPage(const std::string &path) { Registry::Get().AddPage(path); }

std::optional<std::string> PreviewPageFor(const char *path) {
  auto address = path ? ParsePreviewAddress(path) : std::nullopt;
  // A path of the right form is not enough; its page must have been noted by NotePreviewPage.
  if (!address || !Registry::Get().IsPage(address->page)) {
    return std::nullopt;
  }
  return std::move(address->page);
}

// A job_id or label of 0 leaves its part out: job 12 with label 3 ends in preview/12/3.png, with
// label 0 in preview/12.
std::string PreviewPath(pappl_printer_t *printer, int job_id, std::size_t label) {
  std::string sub = "preview";
  if (job_id > 0) {
    sub += "/" + std::to_string(job_id);
  }
  if (label > 0) {
    sub += "/" + std::to_string(label) + ".png";
  }
  char path[1024];
  papplPrinterGetPath(printer, sub.c_str(), path, sizeof path);
  return path;
}

unsigned DpiOf(pappl_printer_t *printer) {
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(printer, &data);
  return data.x_default > 0 ? static_cast<unsigned>(data.x_default) : druvstream::kDefaultDpi;
}

std::shared_ptr<PreviewEntry> PreviewOf(pappl_job_t *job, bool make) {
  const JobKey key = KeyOf(job);
  Registry &registry = Registry::Get();
  std::shared_ptr<PreviewEntry> entry =
      registry.Find(key, make && papplJobGetState(job) == IPP_JSTATE_HELD);
  if (!entry) {
    return nullptr;
  }
  std::lock_guard building(entry->mutex);
  // Checked after the wait for the mutex: meanwhile another thread may have built the entry, the
  // job may have been released, or Drop may have removed the directory, which a build would make
  // again with no entry left to clear it.
  if (!entry->built && !entry->dropped && papplJobGetState(job) == IPP_JSTATE_HELD) {
    Build(job, *entry);
  }
  return entry;
}

void DropPreview(pappl_job_t *job) { Registry::Get().Drop(KeyOf(job)); }

std::string PreviewFile(const JobKey &key, std::size_t label) {
  std::shared_ptr<PreviewEntry> entry = Registry::Get().Find(key, false);
  if (!entry) {
    return {};
  }
  std::lock_guard building(entry->mutex);
  if (!entry->built || entry->dropped || label == 0) {
    return {};
  }
  const std::string path = entry->directory + "/" + std::to_string(label) + ".png";
  // The job may have fewer labels than the number asked for, so the file itself is looked for.
  return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

void StartPreviews(pappl_system_t *system, const std::string &spool_dir) {
  Registry::Get().Start(system, spool_dir);
}

void PreviewEvent(pappl_printer_t *printer, pappl_job_t *job, pappl_event_t event) {
  if (!printer || !job) {
    return;
  }
  const JobKey key{papplPrinterGetID(printer), papplJobGetID(job)};
  // (The state is read without PAPPL's lock, which the caller may hold.)
  const ipp_jstate_t state = papplJobGetState(job);
  // Other finished jobs keep their preview until the sweep no longer finds them.
  if ((event & PAPPL_EVENT_JOB_COMPLETED) &&
      (state == IPP_JSTATE_CANCELED || state == IPP_JSTATE_ABORTED)) {
    Registry::Get().QueueDrop(key);
  }
}

std::string PreviewedBytes(pappl_job_t *job) {
  std::shared_ptr<PreviewEntry> entry = Registry::Get().Find(KeyOf(job), false);
  if (!entry) {
    return {};
  }
  std::lock_guard building(entry->mutex);
  // A cut conversion lacks the later pages, so its file is not given out for printing.
  return entry->built && !entry->dropped && entry->whole ? entry->druv : std::string();
}

// The parser passes labels through the range to the renderer, whose callback collects the PNGs. ok
// tells only whether the file could be read: a drawing or PNG problem fills error but leaves ok
// true, so Build still keeps the DRUV file.
PreviewResult InspectStream(std::FILE *in, unsigned dpi, std::size_t pictures) {
  PreviewResult result;
  std::string png_error;
  druvstream::LabelRenderer renderer(
      dpi, [&](const druvstream::Label &label, const druvstream::Canvas &canvas) {
        std::string png;
        if (druvstream::EncodePng(canvas, label.dpi, &png, &png_error)) {
          result.pictures.emplace_back(label.number, std::move(png));
        }
      });
  druvstream::LabelRange range(&renderer, 1, pictures);
  druvstream::Parser parser(&range, dpi);
  std::vector<std::uint8_t> buffer(1 << 16);
  std::size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
    parser.Feed(std::span<const std::uint8_t>(buffer.data(), got));
  }
  parser.Finish();
  result.job = parser.job();
  result.ok = !std::ferror(in);
  if (!result.ok) {
    result.error = "Unable to read the converted labels";
  } else if (!renderer.errors().empty()) {
    result.error = renderer.errors().front();
  } else if (!png_error.empty()) {
    result.error = png_error;
  }
  return result;
}

}  // namespace druvapp
