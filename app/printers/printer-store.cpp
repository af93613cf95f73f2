#include "printers/printer-store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <set>

#include "druv/cupsfile.h"
#include "druv/raii.h"

namespace druvapp {
namespace {

std::mutex g_mutex;
// Printers deleted while this process runs: a save that was already under
// way when the printer went must not bring its file back.
std::set<int> g_forgotten;
std::string g_directory;

std::string PathOf(int printer_id) {
  return g_directory + "/druv-printer-" + std::to_string(printer_id) + ".values";
}

// One "name=value" per line; names and values never hold a line feed (the
// callers escape binary data).
StoredValues Read(int printer_id) {
  StoredValues values;
  UniqueFile file(std::fopen(PathOf(printer_id).c_str(), "re"));
  if (!file) {
    return values;
  }
  char *line = nullptr;
  size_t size = 0;
  ssize_t length;
  while ((length = getline(&line, &size, file.get())) > 0) {
    std::string text(line, static_cast<std::size_t>(length));
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos && equals > 0) {
      values[text.substr(0, equals)] = text.substr(equals + 1);
    }
  }
  std::free(line);
  return values;
}

bool Write(int printer_id, const StoredValues &values) {
  const std::string path = PathOf(printer_id);
  const std::string temp = path + ".new";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  std::string text;
  for (const auto &[name, value] : values) {
    text += name + "=" + value + "\n";
  }
  bool ok = WriteAll(fd, text.data(), text.size());
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

bool Storable(const std::string &text) { return text.find_first_of("\n\r") == std::string::npos; }

}  // namespace

void SetStoreDirectory(const std::string &directory) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_directory = directory;
  g_forgotten.clear();
}

StoredValues LoadPrinterValues(int printer_id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return Read(printer_id);
}

bool StorePrinterValue(int printer_id, const std::string &name,
                       const std::optional<std::string> &value) {
  if (name.empty() || name.find('=') != std::string::npos || !Storable(name) ||
      (value && !Storable(*value))) {
    return false;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_forgotten.count(printer_id) != 0) {
    return false;
  }
  StoredValues values = Read(printer_id);
  const auto found = values.find(name);
  // Each save of the system stores every printer's values again: one that
  // has not changed costs no write, sync and rename.
  if (value ? found != values.end() && found->second == *value : found == values.end()) {
    return true;
  }
  if (value) {
    values[name] = *value;
  } else {
    values.erase(found);
  }
  return Write(printer_id, values);
}

void ForgetPrinter(int printer_id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_forgotten.insert(printer_id);
  unlink(PathOf(printer_id).c_str());
}

void RememberPrinter(int printer_id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_forgotten.erase(printer_id);
}

}  // namespace druvapp
