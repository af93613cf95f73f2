/*
 * Keeps each printer's named values in one map for the whole process, so what a test writes stays
 * until ResetStore clears it. Loads, writes and the failure countdown share one mutex.
 */
#include "web_store_double.h"

#include <mutex>

namespace {

std::mutex g_mutex;
std::map<int, druvapp::StoredValues> g_values;
int g_writes_left = -1;  // writes before the failing one; negative: none fails

}  // namespace

namespace druvtest {

void ResetStore() {
  std::lock_guard lock(g_mutex);
  g_values.clear();
  g_writes_left = -1;
}

void FailOneStoreWrite(int writes_before) {
  std::lock_guard lock(g_mutex);
  g_writes_left = writes_before;
}

}  // namespace druvtest

namespace druvapp {

void SetStoreDirectory(const std::string &) {}

StoredValues LoadPrinterValues(int printer_id) {
  std::lock_guard lock(g_mutex);
  return g_values[printer_id];
}

bool StorePrinterValue(int printer_id, const std::string &name,
                       const std::optional<std::string> &value) {
  std::lock_guard lock(g_mutex);
  // With g_writes_left at 2, two writes pass and bring it to 0; the third fails and leaves -1,
  // which ends the countdown.
  if (g_writes_left >= 0 && g_writes_left-- == 0) {
    return false;
  }
  if (value) {
    g_values[printer_id][name] = *value;
  } else {
    g_values[printer_id].erase(name);
  }
  return true;
}

void ForgetPrinter(int printer_id) {
  std::lock_guard lock(g_mutex);
  g_values.erase(printer_id);
}

}  // namespace druvapp
