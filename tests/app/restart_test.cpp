// kill -9 in the middle of a job, with more jobs queued, then a restart:
// the printer, its defaults and its command blocks are all there, the
// queued jobs print without a new job arriving, and the interrupted job is
// printed again whole.  Then the same with the state folder's disk full
// when the server dies (a small tmpfs the test mounts, as root).
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_server.h"
#include "fake_printer.h"
#include "printers/command-block-text.h"

namespace {

using druvapptest::AppServer;
using druvapptest::FakePrinter;
using druvapptest::JobResult;

std::string RawJob(const std::string &tag, std::size_t bitmap_bytes) {
  std::string job = "SIZE 2.000,1.000\r\nCLS\r\nTEXT 10,10,\"0\",0,1,1,\"" + tag + "\"\r\n";
  job += "BITMAP 0,0,100," + std::to_string(bitmap_bytes / 100) + ",0,";
  job.append(bitmap_bytes, '\xff');
  return job + "\r\nPRINT 1,1\r\n";
}

bool FileHas(const std::string &path, const std::string &text, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (access(path.c_str(), R_OK) == 0 &&
        druvtest::ReadFile(path).find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A tmpfs of 2 MiB over the state folder, owned by the server's user.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string &path) : path_(path) {
    mounted_ =
        mount("tmpfs", path.c_str(), "tmpfs", 0, "size=2m,mode=0700,uid=65534,gid=65534") == 0;
  }
  ~SmallDisk() {
    if (mounted_) {
      umount2(path_.c_str(), MNT_DETACH);
    }
  }
  bool mounted() const { return mounted_; }
  // Writes a file until the disk is full.
  void Fill() {
    std::FILE *file = std::fopen((path_ + "/filler").c_str(), "w");
    const std::string block(65536, 'x');
    while (file && std::fwrite(block.data(), 1, block.size(), file) == block.size() &&
           std::fflush(file) == 0) {
    }
    if (file) {
      std::fclose(file);
    }
  }
  void Free() { unlink((path_ + "/filler").c_str()); }

 private:
  std::string path_;
  bool mounted_ = false;
};

class KilledMidJob : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      server_.Keep();
    }
  }
  void RestartPrintsEveryJobAndKeepsThePrinter(bool disk_full);
  // A new job's id is past `last_id`.
  void ExpectNextIdPast(int last_id) {
    const std::string file = server_.dir().file("next.druv");
    druvtest::WriteFile(file, RawJob("NEXT", 1000));
    const JobResult next = server_.Submit("labels", file, "application/vnd.druv", "next");
    EXPECT_GT(next.id, last_id);
    server_.Wait("labels", next, 30);
  }
  // A printer with defaults and a command block, on the given printer.
  void AddConfiguredPrinter(const FakePrinter &printer);
  // After the restart: the printer's settings and block are still there.
  void ExpectPrinterKept(const FakePrinter &printer);
  AppServer server_;
  const std::string start_job_ = "~!T\r\n";
};

void KilledMidJob::AddConfiguredPrinter(const FakePrinter &printer) {
  ASSERT_TRUE(server_.Start()) << server_.error();
  ASSERT_EQ(server_.AddPrinterAt("labels", "druv_4inch-203dpi", printer.uri()), "");
  ASSERT_EQ(server_.SetPrinter(
                "labels", {{"print-speed-default", "5080"}, {"label-mode-configured", "peel-off"}}),
            IPP_STATUS_OK);
  server_.Stop();
  const std::string values = server_.dir().file("state/druv-printer-1.values");
  druvtest::WriteFile(values, "cmd.start_job=" + druvapp::EscapeCommandBlock(start_job_) + "\n" +
                                  druvtest::ReadFile(values));
  ASSERT_TRUE(server_.Start()) << server_.error();
}

void KilledMidJob::ExpectPrinterKept(const FakePrinter &printer) {
  EXPECT_EQ(server_.PrinterAttribute("labels", "printer-speed-default"), "5080");
  EXPECT_EQ(server_.PrinterAttribute("labels", "label-mode-configured"), "peel-off");
  const std::string png = std::string(DRUV_SOURCE_DIR) + "/samples/shipping-label.png";
  const JobResult after = server_.Print("labels", png, "image/png", "after");
  ASSERT_EQ(after.state, IPP_JSTATE_COMPLETED) << after.message;
  EXPECT_EQ(printer.Jobs().back().rfind(start_job_, 0), 0u);
}

void KilledMidJob::RestartPrintsEveryJobAndKeepsThePrinter(bool disk_full) {
  std::unique_ptr<SmallDisk> disk;
  if (disk_full) {
    if (getuid() != 0) {
      GTEST_SKIP() << "mounting a small disk needs root";
    }
    disk = std::make_unique<SmallDisk>(server_.dir().file("state"));
    if (!disk->mounted() && errno == EPERM) {
      GTEST_SKIP() << "no right to mount a small disk here";
    }
    ASSERT_TRUE(disk->mounted()) << std::strerror(errno);
    mkdir(server_.dir().file("spool").c_str(), 0700);
    server_.AddOption("spool-directory=" + server_.dir().file("spool"));
  }
  FakePrinter printer(FakePrinter::Mode::kStall);
  AddConfiguredPrinter(printer);
  if (HasFatalFailure()) {
    return;
  }

  // One job stuck in the printer, two behind it.
  const std::string a = RawJob("JOB A", 4u << 20), b = RawJob("JOB B", 1000),
                    c = RawJob("JOB C", 1000);
  JobResult jobs[3];
  const std::string *bytes[3] = {&a, &b, &c};
  for (int i = 0; i < 3; ++i) {
    const std::string name = std::string("job-") + static_cast<char>('a' + i);
    const std::string file = server_.dir().file(name + ".druv");
    druvtest::WriteFile(file, *bytes[i]);
    jobs[i] = server_.Submit("labels", file, "application/vnd.druv", name);
    ASSERT_GT(jobs[i].id, 0) << jobs[i].status_message;
  }
  const std::string state = server_.dir().file("state/druv-printer-app.state");
  ASSERT_TRUE(FileHas(state, "name=\"job-c\"", 20));
  for (int i = 0; i < 100 && printer.connections() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(printer.connections(), 1);
  if (disk_full) {
    disk->Fill();
    // A change that cannot be saved: the saved state stays whole.
    server_.SetPrinter("labels", {{"print-speed-default", "7620"}});
    EXPECT_TRUE(FileHas(server_.dir().file("log"), "Unable to save the state", 20));
    // A job that cannot be saved is still taken, and the answer says so.
    const std::string file = server_.dir().file("job-d.druv");
    druvtest::WriteFile(file, RawJob("JOB D", 1000));
    const JobResult unsaved = server_.Submit("labels", file, "application/vnd.druv", "job-d");
    EXPECT_EQ(unsaved.status, IPP_STATUS_OK);
    EXPECT_NE(unsaved.status_message.find("could not save job"), std::string::npos)
        << unsaved.status_message;
    EXPECT_NE(server_.log().find("was accepted but could not be saved"), std::string::npos);
  }
  server_.Kill();
  printer.SetMode(FakePrinter::Mode::kRead);
  const int last_id = disk_full ? jobs[2].id + 1 : jobs[2].id;
  // Started again on the full disk, which is freed only later.
  ASSERT_TRUE(server_.Start()) << server_.error();
  if (disk_full) {
    disk->Free();
  }

  // No new job: the queue starts by itself.
  for (int i = 0; i < 3; ++i) {
    const JobResult ended = server_.Wait("labels", jobs[i], 60);
    EXPECT_EQ(ended.state, IPP_JSTATE_COMPLETED) << "job " << i << ": " << ended.message;
  }
  int whole[3] = {0, 0, 0};
  for (const std::string &got : printer.Jobs()) {
    for (int i = 0; i < 3; ++i) {
      whole[i] += got == *bytes[i];
    }
  }
  EXPECT_EQ(whole[0], 1) << "the interrupted job, printed again whole";
  EXPECT_EQ(whole[1], 1);
  EXPECT_EQ(whole[2], 1);
  // No id told to a client is given out again, the lost job's neither.
  ExpectNextIdPast(last_id);

  ExpectPrinterKept(printer);
}

TEST_F(KilledMidJob, RestartPrintsEveryJobAndKeepsThePrinter) {
  RestartPrintsEveryJobAndKeepsThePrinter(false);
}

TEST_F(KilledMidJob, RestartWithTheStateDiskFullPrintsEveryJobAndKeepsThePrinter) {
  RestartPrintsEveryJobAndKeepsThePrinter(true);
}

// A job that ends the server whenever it runs must not end it for ever:
// killed twice in a row while it is being printed, it is aborted with a
// reason at the next start and never reaches the printer again; the next
// job prints.
TEST(CrashedTwice, AJobBeingPrintedAtTwoCrashesInARowIsAbortedNotRunAgain) {
  AppServer server;
  FakePrinter printer(FakePrinter::Mode::kStall);
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_EQ(server.AddPrinterAt("labels", "druv_4inch-203dpi", printer.uri()), "");
  // More than the connection's buffers hold: the job stays in the printer.
  const std::string stuck = RawJob("STUCK", 4u << 20), next = RawJob("NEXT", 1000);
  druvtest::WriteFile(server.dir().file("stuck.druv"), stuck);
  druvtest::WriteFile(server.dir().file("next.druv"), next);
  const JobResult job =
      server.Submit("labels", server.dir().file("stuck.druv"), "application/vnd.druv", "stuck");
  ASSERT_GT(job.id, 0) << job.status_message;
  auto connected = [&](int count) {
    for (int i = 0; i < 200 && printer.connections() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return printer.connections() == count;
  };
  ASSERT_TRUE(connected(1));
  server.Kill();
  // Once: printed again from its start.
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_TRUE(connected(2)) << "the job interrupted once runs again";
  EXPECT_EQ(server.JobState("labels", job.id), IPP_JSTATE_PROCESSING);
  server.Kill();
  printer.SetMode(FakePrinter::Mode::kRead);
  ASSERT_TRUE(server.Start()) << server.error();
  const JobResult aborted = server.Wait("labels", job, 10);
  EXPECT_EQ(aborted.state, IPP_JSTATE_ABORTED);
  EXPECT_NE(aborted.reasons.find("aborted-by-system"), std::string::npos) << aborted.reasons;
  EXPECT_NE(server.log().find("twice in a row; it is aborted"), std::string::npos);
  // The printer prints the next job.
  const JobResult ended =
      server.Print("labels", server.dir().file("next.druv"), "application/vnd.druv", "next");
  EXPECT_EQ(ended.state, IPP_JSTATE_COMPLETED) << ended.message;
  // The printer keeps a connection's bytes once it has read them to its end.
  std::vector<std::string> got = printer.Jobs();
  for (int i = 0; i < 100 && std::count(got.begin(), got.end(), next) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got = printer.Jobs();
  }
  EXPECT_EQ(std::count(got.begin(), got.end(), next), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), stuck), 0);
  if (HasFailure()) {
    server.Keep();
  }
}

// A state file cut short, as a crash or full disk left PAPPL's own: the
// damage is logged and the backup loaded, with the printer and its settings.
TEST(DamagedState, BackupIsLoadedAndTheDamageLogged) {
  AppServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_EQ(server.AddPrinter("labels", "druv_4inch-203dpi"), "");
  ASSERT_EQ(server.SetPrinter("labels", {{"label-mode-configured", "peel-off"}}), IPP_STATUS_OK);
  const std::string state = server.dir().file("state/druv-printer-app.state");
  ASSERT_TRUE(FileHas(state, "peel-off", 20));
  ASSERT_EQ(server.SetPrinter("labels", {{"druv-cut-interval-default", "7"}}), IPP_STATUS_OK);
  ASSERT_TRUE(FileHas(state, "druv-cut-interval-default 7", 20));
  ASSERT_TRUE(FileHas(state + ".O", "peel-off", 20));
  server.Stop();
  const std::string good = druvtest::ReadFile(state);
  const std::string backup = druvtest::ReadFile(state + ".O");
  // An orphan's values: the state holds no printer 9.
  const std::string orphan = server.dir().file("state/druv-printer-9.values");
  for (const std::size_t size : {std::size_t{0}, good.size() / 2, good.size() - 30}) {
    SCOPED_TRACE(size);
    druvtest::WriteFile(state, good.substr(0, std::min(size, good.size())));
    druvtest::WriteFile(state + ".O", backup);
    druvtest::WriteFile(orphan, "speed-default=5080\n");
    const std::size_t log_before = server.log().size();
    ASSERT_TRUE(server.Start()) << server.error();
    EXPECT_EQ(server.PrinterAttribute("labels", "label-mode-configured"), "peel-off");
    EXPECT_NE(server.log().find("is damaged", log_before), std::string::npos);
    for (int i = 0; i < 100 && access(orphan.c_str(), F_OK) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(access(orphan.c_str(), F_OK), 0) << "the values of a printer that is gone";
    server.Stop();
  }
  if (HasFailure()) {
    server.Keep();
  }
}

// A server whose printer refuses the connection until the kill, so that a
// job can neither end, and be saved at its end, nor send any of its bytes
// before it; after the restart a printer that reads takes its place.
class KilledAfterAccepting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.error();
    ASSERT_EQ(server_.AddPrinterAt("labels", "druv_4inch-203dpi",
                                   "socket://127.0.0.1:" + std::to_string(port_)),
              "");
  }
  void TearDown() override {
    if (HasFailure()) {
      server_.Keep();
    }
  }

  // Restarts the server: the accepted job prints once, whole.
  void ExpectPrintedOnceAfterRestart(const JobResult &accepted, const std::string &bytes) {
    FakePrinter printer(FakePrinter::Mode::kRead, 0, port_);
    ASSERT_TRUE(server_.Start()) << server_.error();
    const JobResult ended = server_.Wait("labels", accepted, 60);
    EXPECT_EQ(ended.state, IPP_JSTATE_COMPLETED) << ended.message;
    const std::vector<std::string> got = printer.Jobs();
    EXPECT_EQ(std::count(got.begin(), got.end(), bytes), 1);
  }

  AppServer server_;
  const int port_ = druvapptest::RefusingPort();
};

// A job the client was told about is on disk: kill -9 the moment the job id
// arrives, and after the restart the job is there and prints, and the next
// job gets a new id.
TEST_F(KilledAfterAccepting, TheAcceptedJobSurvivesAndKeepsItsId) {
  const std::string bytes = RawJob("ACCEPTED", 1000);
  const std::string file = server_.dir().file("accepted.druv");
  druvtest::WriteFile(file, bytes);
  const JobResult accepted = server_.Submit("labels", file, "application/vnd.druv", "accepted");
  server_.Kill();
  ASSERT_GT(accepted.id, 0) << accepted.status_message;
  ExpectPrintedOnceAfterRestart(accepted, bytes);
  const JobResult next = server_.Submit("labels", file, "application/vnd.druv", "next");
  EXPECT_GT(next.id, accepted.id);
  // Its printer is gone: the job would keep the shutdown waiting.
  server_.Cancel("labels", next.id);
}

// The same with every whole save failing (its backup's name taken by a
// folder): the job's own record alone brings it back.
TEST_F(KilledAfterAccepting, TheJobsRecordAloneKeepsIt) {
  server_.Stop();
  const std::string backup = server_.dir().file("state/druv-printer-app.state.O");
  unlink(backup.c_str());
  ASSERT_EQ(mkdir(backup.c_str(), 0700), 0);
  druvtest::WriteFile(backup + "/taken", "");
  ASSERT_TRUE(server_.Start()) << server_.error();
  const std::string bytes = RawJob("RECORDED", 1000);
  const std::string file = server_.dir().file("recorded.druv");
  druvtest::WriteFile(file, bytes);
  const JobResult accepted = server_.Submit("labels", file, "application/vnd.druv", "recorded");
  ASSERT_GT(accepted.id, 0) << accepted.status_message;
  EXPECT_TRUE(FileHas(server_.dir().file("log"), "Unable to save the state", 20));
  server_.Kill();
  unlink((backup + "/taken").c_str());
  rmdir(backup.c_str());
  ExpectPrintedOnceAfterRestart(accepted, bytes);
}

// Four jobs accepted while the printer refuses, so that each is on disk as
// queued; then the printer takes two whole and stops in the third, and the
// server is killed.  After the restart the two are still completed and not
// printed again, the cut one and the queued one print once, and the next
// job gets a new id.  Once with whole saves (the kill comes before the save
// that follows the two jobs' end), once with every whole save failing, so
// that only the jobs' own records speak.
TEST_F(KilledAfterAccepting, JobsTakenWholeStayCompleted) {
  for (const bool whole_saves : {true, false}) {
    SCOPED_TRACE(whole_saves ? "whole saves" : "records alone");
    const std::string backup = server_.dir().file("state/druv-printer-app.state.O");
    if (!whole_saves) {
      server_.Stop();
      unlink(backup.c_str());
      ASSERT_EQ(mkdir(backup.c_str(), 0700), 0);
      druvtest::WriteFile(backup + "/taken", "");
      ASSERT_TRUE(server_.Start()) << server_.error();
    }
    const std::string tag = whole_saves ? "W" : "R";
    std::vector<std::string> bytes;
    std::vector<JobResult> jobs;
    for (int i = 0; i < 4; ++i) {
      bytes.push_back(RawJob(tag + std::to_string(i), 100000));
      const std::string file = server_.dir().file(tag + std::to_string(i) + ".druv");
      druvtest::WriteFile(file, bytes.back());
      jobs.push_back(
          server_.Submit("labels", file, "application/vnd.druv", tag + std::to_string(i)));
      ASSERT_GT(jobs.back().id, 0) << jobs.back().status_message;
    }
    // The jobs the printer took whole, whichever they were; each is larger
    // than what the printer's end of a connection buffers.
    std::vector<bool> taken(4, false);
    {
      FakePrinter printer(FakePrinter::Mode::kRead, 0, port_);
      printer.StallFrom(3);
      for (int i = 0; i < 200 && (printer.connections() < 3 || printer.Jobs().size() < 2); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_EQ(printer.connections(), 3);
      for (const std::string &got : printer.Jobs()) {
        const auto at = std::find(bytes.begin(), bytes.end(), got);
        ASSERT_NE(at, bytes.end());
        taken[static_cast<std::size_t>(at - bytes.begin())] = true;
      }
      for (int i = 0; i < 4; ++i) {
        if (taken[i]) {
          ASSERT_EQ(server_.Wait("labels", jobs[i], 30).state, IPP_JSTATE_COMPLETED);
        }
      }
      server_.Kill();
    }
    ASSERT_EQ(std::count(taken.begin(), taken.end(), true), 2);
    if (!whole_saves) {
      unlink((backup + "/taken").c_str());
      rmdir(backup.c_str());
    }
    FakePrinter printer(FakePrinter::Mode::kRead, 0, port_);
    ASSERT_TRUE(server_.Start()) << server_.error();
    for (int i = 0; i < 4; ++i) {
      const JobResult ended = server_.Wait("labels", jobs[i], 60);
      EXPECT_EQ(ended.state, IPP_JSTATE_COMPLETED)
          << "job " << i << ": " << ended.message << " " << ended.reasons;
    }
    const std::vector<std::string> got = printer.Jobs();
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(std::count(got.begin(), got.end(), bytes[i]), taken[i] ? 0 : 1) << "job " << i;
    }
    const std::string file = server_.dir().file(tag + "next.druv");
    druvtest::WriteFile(file, RawJob(tag + "NEXT", 1000));
    const JobResult next = server_.Submit("labels", file, "application/vnd.druv", tag + "next");
    EXPECT_GT(next.id, jobs.back().id);
    EXPECT_EQ(server_.Wait("labels", next, 30).state, IPP_JSTATE_COMPLETED);
  }
}

// An accepted job's record goes to a journal beside the state until a whole
// save holds it.  A crash after such a save was put in place, before the
// journal it holds was removed, must not put the job's older record back;
// a record cut short by a crash was never acknowledged and is dropped; a
// whole record of a journal the state does not hold is loaded, and later
// jobs get ids past it.
TEST(StateJournal, OnlyRecordsTheStateDoesNotHoldAreLoaded) {
  AppServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_EQ(server.AddPrinter("labels", "druv_4inch-203dpi"), "");
  const std::string file = server.dir().file("done.druv");
  druvtest::WriteFile(file, RawJob("DONE", 1000));
  const JobResult done = server.Print("labels", file, "application/vnd.druv", "done");
  ASSERT_EQ(done.state, IPP_JSTATE_COMPLETED) << done.message;
  server.Stop();
  const std::string state = server.dir().file("state/druv-printer-app.state");
  const std::string text = druvtest::ReadFile(state);
  const std::string mark = "# druv-printer-app journal ";
  const std::size_t at = text.rfind(mark);
  ASSERT_NE(at, std::string::npos) << text;
  const int held = std::atoi(text.c_str() + at + mark.size());
  auto record = [](int id, int job_state) {
    return "1 Job id=\"" + std::to_string(id) +
           "\" name=\"r\" username=\"test\" format=\"application/vnd.druv\" state=\"" +
           std::to_string(job_state) + "\" created=\"1700000000\" completed=\"1700000001\"";
  };
  const std::string journal = state + ".J";
  druvtest::WriteFile(journal + std::to_string(held), record(done.id, IPP_JSTATE_PENDING) + "\n");
  const int loaded = done.id + 10, cut = done.id + 20;
  druvtest::WriteFile(
      journal + std::to_string(held + 1),
      record(loaded, IPP_JSTATE_COMPLETED) + "\n" + record(cut, IPP_JSTATE_COMPLETED));

  ASSERT_TRUE(server.Start()) << server.error();
  EXPECT_EQ(server.Wait("labels", done, 5).state, IPP_JSTATE_COMPLETED)
      << "the older record put back";
  EXPECT_EQ(server.Wait("labels", loaded, 5).state, IPP_JSTATE_COMPLETED) << "the journal's record";
  EXPECT_EQ(server.Wait("labels", cut, 2).state, 0) << "the record cut short";
  EXPECT_NE(access((journal + std::to_string(held)).c_str(), F_OK), 0)
      << "a journal the state holds is removed";
  const JobResult next = server.Submit("labels", file, "application/vnd.druv", "next");
  EXPECT_GT(next.id, loaded);
  if (HasFailure()) {
    server.Keep();
  }
}

}  // namespace
