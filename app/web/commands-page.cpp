#include "web/commands-page.h"

#include <cups/cups.h>

#include <map>
#include <string>

#include "printers/command-block-store.h"
#include "printers/command-block-text.h"
#include "server/auth.h"
#include "web/printer-pages.h"

namespace druvapp {

namespace {

// What the page shows in each box, by form field name.
using ShownBlocks = std::map<std::string, std::string>;

bool CommandsPage(pappl_client_t *client, void *data);
std::string ReadCommandsForm(pappl_client_t *client, std::map<std::string, std::string> *fields);
std::string HandleCommandsForm(pappl_client_t *client, pappl_printer_t *printer,
                               ShownBlocks *shown);
void SendCommandsPage(pappl_client_t *client, pappl_printer_t *printer, const ShownBlocks &shown,
                      const std::string &status);
ShownBlocks ShowStoredBlocks(pappl_printer_t *printer);

// Saved, but said: a block that does not end in a line end runs into the
// command the app sends after it (druv-inspect flags such a job).
std::string LineEndWarning(const CommandBlocks &blocks) {
  std::string names;
  int count = 0;
  for (const CommandBlockField &field : kCommandBlockFields) {
    const std::string &bytes = blocks.*field.member;
    if (!bytes.empty() && bytes.back() != '\n') {
      names += (names.empty() ? "" : ", ") + std::string(field.label);
      ++count;
    }
  }
  if (count == 0) {
    return {};
  }
  return " Warning: " + names + (count > 1 ? " do" : " does") +
         " not end in a line end (\\r\\n): the printer reads what comes next as part of the "
         "same command.";
}

}  // namespace

CommandBlocks LoadCommandBlocks(pappl_printer_t *printer) {
  std::string warning;
  CommandBlocks blocks = LoadCommandBlocksById(papplPrinterGetID(printer), &warning);
  if (!warning.empty()) {
    papplLogPrinter(printer, PAPPL_LOGLEVEL_WARN, "Stored command blocks: %s", warning.c_str());
  }
  return blocks;
}

bool SaveCommandBlocks(pappl_printer_t *printer, const CommandBlocks &blocks) {
  if (!SaveCommandBlocksById(papplPrinterGetID(printer), blocks)) {
    papplLogPrinter(printer, PAPPL_LOGLEVEL_ERROR, "Could not save the command blocks.");
    return false;
  }
  return true;
}

void AddCommandsPage(pappl_printer_t *printer) {
  AddPrinterPage(printer, "commands", "Commands", CommandsPage, kSettingsPageLink);
}

namespace {

bool CommandsPage(pappl_client_t *client, void *data) {
  pappl_printer_t *printer = PagePrinter(client, data);
  if (!printer) {
    return papplClientRespond(client, HTTP_STATUS_NOT_FOUND, nullptr, nullptr, 0, 0);
  }
  // The blocks reach the printer unchanged: the page is the server's own
  // user's, or needs a login (server/auth.h), from this machine too.
  if (!AuthorizeWebClient(client)) {
    return true;
  }
  ShownBlocks shown;
  std::string status;
  if (papplClientGetMethod(client) == HTTP_STATE_POST) {
    status = HandleCommandsForm(client, printer, &shown);
  } else {
    shown = ShowStoredBlocks(printer);
  }
  SendCommandsPage(client, printer, shown, status);
  return true;
}

// Reads the submitted form whole and checks its CSRF token.  PAPPL's own
// form reader cuts every value at 2047 characters, which would quietly
// shorten a block typed in escapes.  The result is empty, or the message
// that refuses the form.
std::string ReadCommandsForm(pappl_client_t *client, std::map<std::string, std::string> *fields) {
  http_t *http = papplClientGetHTTP(client);
  const char *content_type = httpGetField(http, HTTP_FIELD_CONTENT_TYPE);
  const std::string type = content_type ? content_type : "";
  std::string body;
  bool too_large = false;
  char buffer[8192];
  ssize_t got;
  // A larger body is read to its end all the same, so that the connection
  // stays in step, but not kept.
  while ((got = httpRead2(http, buffer, sizeof(buffer))) > 0) {
    too_large = too_large || body.size() + static_cast<std::size_t>(got) > kMaxCommandsForm;
    if (!too_large) {
      body.append(buffer, static_cast<std::size_t>(got));
    }
  }
  if (too_large) {
    return "Not saved: the form is larger than this page ever sends.";
  }
  if (type.rfind("application/x-www-form-urlencoded", 0) != 0 || !ParseFormBody(body, fields) ||
      fields->empty()) {
    return "Invalid form data.";
  }
  cups_option_t *form = nullptr;
  int num_form = 0;
  for (const auto &[name, value] : *fields) {
    num_form = cupsAddOption(name.c_str(), value.c_str(), num_form, &form);
  }
  const bool valid = papplClientIsValidForm(client, num_form, form);
  cupsFreeOptions(num_form, form);
  return valid ? std::string() : "Invalid form submission.";
}

// Checks and saves a submitted form.  The result is the page's message;
// `shown` gets what the boxes show next: the saved blocks, or the refused
// text as submitted so that nothing typed is lost.
std::string HandleCommandsForm(pappl_client_t *client, pappl_printer_t *printer,
                               ShownBlocks *shown) {
  std::map<std::string, std::string> values;
  std::string status = ReadCommandsForm(client, &values);
  if (status.empty()) {
    CommandBlocks blocks;
    std::string error;
    if (!ParseCommandsForm(values, &blocks, &error)) {
      status = "Not saved. " + error;
      for (const CommandBlockField &field : kCommandBlockFields) {
        (*shown)[field.form_name] = values[field.form_name];
      }
    } else if (!SaveCommandBlocks(printer, blocks)) {
      status = "Not saved: the printer's settings could not be written.";
    } else {
      status = "Changes saved." + LineEndWarning(blocks);
    }
  }
  if (shown->empty()) {
    *shown = ShowStoredBlocks(printer);
  }
  return status;
}

void SendCommandsPage(pappl_client_t *client, pappl_printer_t *printer, const ShownBlocks &shown,
                      const std::string &status) {
  papplClientHTMLPrinterHeader(client, printer, papplClientGetLocString(client, "Commands"), 0,
                               nullptr, nullptr);
  if (!status.empty()) {
    papplClientHTMLPuts(client, "<div class=\"banner\">");
    papplClientHTMLEscape(client, status.c_str(), 0);
    papplClientHTMLPuts(client, "</div>\n");
  }
  papplClientHTMLStartForm(client, papplClientGetURI(client), false);
  papplClientHTMLPuts(client, "          <table class=\"form\">\n            <tbody>\n");
  for (const CommandBlockField &field : kCommandBlockFields) {
    const auto text = shown.find(field.form_name);
    papplClientHTMLPrintf(client, "              <tr><th><label for=\"%s\">%s:</label></th>",
                          field.form_name, papplClientGetLocString(client, field.label));
    papplClientHTMLPrintf(client,
                          "<td><textarea id=\"%s\" name=\"%s\" rows=\"4\" cols=\"60\" "
                          "spellcheck=\"false\" style=\"font-family: monospace;\">\n",
                          field.form_name, field.form_name);
    if (text != shown.end()) {
      papplClientHTMLEscape(client, text->second.c_str(), text->second.size());
    }
    papplClientHTMLPuts(client, "</textarea></td></tr>\n");
  }
  papplClientHTMLPrintf(
      client,
      "              <tr><th></th><td>%s</td></tr>\n"
      "              <tr><th></th><td><input type=\"submit\" value=\"%s\"></td></tr>\n"
      "            </tbody>\n          </table>\n        </form>\n",
      papplClientGetLocString(client,
                              "Each block goes to the printer exactly as typed, at most 1023 "
                              "bytes. Type \\r\\n where the printer gets a line end, \\\\ for a "
                              "backslash and \\xHH for any other byte."),
      papplClientGetLocString(client, "Save Changes"));
  papplClientHTMLPrinterFooter(client);
}

ShownBlocks ShowStoredBlocks(pappl_printer_t *printer) {
  const CommandBlocks blocks = LoadCommandBlocks(printer);
  ShownBlocks shown;
  for (const CommandBlockField &field : kCommandBlockFields) {
    shown[field.form_name] = ShowCommandBlock(blocks.*field.member);
  }
  return shown;
}

}  // namespace

}  // namespace druvapp
