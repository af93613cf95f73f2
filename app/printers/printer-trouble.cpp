/*
 * Holds the latest trouble of each printer in one map in memory, guarded by one mutex in each
 * function, so threads may set, clear and ask at once.
 */
#include "printers/printer-trouble.h"

#include <map>
#include <mutex>

namespace druvapp {
namespace {

struct Trouble {
  std::string name;
  std::string why;
};

std::mutex g_lock;
std::map<int, Trouble> g_troubles;  // by printer id

}  // namespace

void SetPrinterTrouble(int printer_id, const std::string &name, const std::string &why) {
  const std::lock_guard hold(g_lock);
  g_troubles[printer_id] = Trouble{name, why};
}

void ClearPrinterTrouble(int printer_id) {
  const std::lock_guard hold(g_lock);
  g_troubles.erase(printer_id);
}

std::optional<std::string> PrinterTroubleText(int printer_id, const std::string &name) {
  const std::lock_guard hold(g_lock);
  if (printer_id > 0) {
    const auto found = g_troubles.find(printer_id);
    return found == g_troubles.end() ? std::nullopt : std::optional(found->second.why);
  }
  // Without an id the lowest id bearing the name answers; an empty name matches no printer.
  for (const auto &[id, trouble] : g_troubles) {
    if (!name.empty() && trouble.name == name) {
      return trouble.why;
    }
  }
  return std::nullopt;
}

}  // namespace druvapp
