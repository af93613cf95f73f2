#include "printers/command-block-store.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "printers/command-block-text.h"
#include "printers/printer-store.h"

namespace druvapp {

CommandBlocks LoadCommandBlocksById(int printer_id, std::string *warning) {
  const StoredValues stored = LoadPrinterValues(printer_id);
  CommandBlocks blocks;
  std::string problems;
  for (const CommandBlockField &field : kCommandBlockFields) {
    const auto found = stored.find(field.store_name);
    if (found == stored.end()) {
      continue;
    }
    std::string bytes;
    std::string reason;
    if (!ParseCommandBlock(found->second, &bytes, &reason)) {
      problems += std::string(field.label) + " dropped: " + reason + ". ";
      continue;
    }
    // Left out rather than sent in part: half a command would reach the
    // printer.
    if (bytes.size() > kMaxCommandBlock) {
      problems += std::string(field.label) + " dropped: " + std::to_string(bytes.size()) +
                  " bytes, more than a block holds. ";
      continue;
    }
    blocks.*field.member = std::move(bytes);
  }
  if (warning) {
    if (!problems.empty()) {
      problems.pop_back();
    }
    *warning = std::move(problems);
  }
  return blocks;
}

bool SaveCommandBlocksById(int printer_id, const CommandBlocks &blocks) {
  for (const CommandBlockField &field : kCommandBlockFields) {
    if ((blocks.*field.member).size() > kMaxCommandBlock) {
      return false;
    }
  }
  // Four values, four writes: when one fails, the ones already written go
  // back to what they were, so the printer never has half a change; and
  // two saves at once do not mix their blocks.
  static std::mutex saving;
  const std::lock_guard lock(saving);
  const StoredValues before = LoadPrinterValues(printer_id);
  std::vector<const CommandBlockField *> written;
  for (const CommandBlockField &field : kCommandBlockFields) {
    const std::string &bytes = blocks.*field.member;
    std::optional<std::string> value;
    if (!bytes.empty()) {
      value = EscapeCommandBlock(bytes);
    }
    if (!StorePrinterValue(printer_id, field.store_name, value)) {
      for (const CommandBlockField *done : written) {
        const auto old = before.find(done->store_name);
        StorePrinterValue(
            printer_id, done->store_name,
            old == before.end() ? std::nullopt : std::optional<std::string>(old->second));
      }
      return false;
    }
    written.push_back(&field);
  }
  return true;
}

}  // namespace druvapp
