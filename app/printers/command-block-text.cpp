/*
 * Converts command blocks between raw bytes and escaped text, and takes submitted form data apart
 * in two stages. ParseFormBody splits a URL-encoded body into a map of decoded fields;
 * ParseCommandsForm looks up each block in such a map by the form names of kCommandBlockFields,
 * unescapes it and checks its length. Both build their result in a local and move it out only at
 * the end, so a refusal leaves the caller's object untouched.
 */
#include "printers/command-block-text.h"

#include "druv/escape.h"

namespace druvapp {

// The member pointers let one loop read or fill all the blocks; ParseCommandsForm reports the
// first bad field in this order.
const CommandBlockField kCommandBlockFields[4] = {
    {&CommandBlocks::start_job, "StartJob", "cmd.start_job", "Start of job"},
    {&CommandBlocks::start_label, "StartLabel", "cmd.start_label", "Start of each label"},
    {&CommandBlocks::end_label, "EndLabel", "cmd.end_label", "End of each label"},
    {&CommandBlocks::end_job, "EndJob", "cmd.end_job", "End of job"},
};

std::string EscapeCommandBlock(std::string_view bytes) { return druv::EscapeBytes(bytes); }

// Goes byte by byte because the real break has to follow the escape of its own line feed.
std::string ShowCommandBlock(std::string_view bytes) {
  std::string text;
  for (char c : bytes) {
    text += EscapeCommandBlock(std::string_view(&c, 1));
    if (c == '\n') {
      text += '\n';
    }
  }
  return text;
}

bool ParseCommandBlock(std::string_view text, std::string *bytes, std::string *error) {
  return druv::UnescapeBytes(text, bytes, error);
}

bool ParseFormBody(std::string_view body, std::map<std::string, std::string> *fields) {
  std::map<std::string, std::string> parsed;
  std::size_t start = 0;
  // With <=, an empty body or a trailing "&" gives one more empty piece, which the name check
  // below skips.
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) {
      end = body.size();
    }
    std::string name;
    std::string value;
    std::string *out = &name;
    for (std::size_t i = start; i < end; ++i) {
      const char c = body[i];
      // Only the first "=" splits: "a=b=c" gives the value "b=c".
      if (c == '=' && out == &name) {
        out = &value;
      } else if (c == '+') {
        *out += ' ';
      } else if (c != '%') {
        *out += c;
      } else if (i + 2 < end && druv::HexValue(body[i + 1]) >= 0 &&
                 druv::HexValue(body[i + 2]) >= 0) {
        *out += static_cast<char>(druv::HexValue(body[i + 1]) * 16 + druv::HexValue(body[i + 2]));
        // Steps over the two digits: "%41" adds 4 * 16 + 1 = 65, "A".
        i += 2;
      } else {
        return false;
      }
    }
    if (!name.empty()) {
      parsed[name] = std::move(value);
    }
    start = end + 1;
  }
  *fields = std::move(parsed);
  return true;
}

bool ParseCommandsForm(const std::map<std::string, std::string> &form, CommandBlocks *blocks,
                       std::string *error) {
  CommandBlocks parsed;
  for (const CommandBlockField &field : kCommandBlockFields) {
    const auto found = form.find(field.form_name);
    if (found == form.end()) {
      *error = std::string(field.label) + ": missing from the form; nothing was changed.";
      return false;
    }
    std::string reason;
    if (!ParseCommandBlock(found->second, &(parsed.*field.member), &reason)) {
      *error = std::string(field.label) + ": " + reason + "; nothing was changed.";
      return false;
    }
    // Counted after unescaping, so "\x1B" is one byte, not four.
    const std::size_t length = (parsed.*field.member).size();
    if (length > kMaxCommandBlock) {
      *error = std::string(field.label) + ": " + std::to_string(length) + " bytes, more than the " +
               std::to_string(kMaxCommandBlock) + " a block holds; nothing was changed.";
      return false;
    }
  }
  *blocks = std::move(parsed);
  return true;
}

}  // namespace druvapp
