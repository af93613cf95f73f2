// The values a request brings, checked where they enter: a job's values
// (Print-Job, Create-Job, Validate-Job, Send-Document) and a printer's defaults
// (Create-Printer, Set-Printer-Attributes) against what the model supports.
// PAPPL 1.3 takes vendor values and several defaults unchecked and drops
// some job values silently; a value it would store or print wrong is
// refused here, before anything is stored or queued.
#pragma once

#include <cups/ipp.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "printers/models.h"

namespace druvapp {

struct Refusal {
  ipp_attribute_t *attr;  // in the request
  std::string message;    // "Unsupported druv-units value \"furlongs\""
};

// The request's operation code as a number: a client may send any 16-bit
// code, and one outside ipp_op_t (0x8000 and above) is undefined as the
// enum.
int OperationOf(ipp_t *request);
// Print-Job, Validate-Job, Create-Job or Send-Document: the operations
// whose job values are checked.
bool IsJobOperation(int op);

// The request's values outside the model's supported sets; empty when
// every value is fine.  Job values are checked for job operations, printer
// values for Create-Printer and Set-Printer-Attributes (their defaults and
// ready media), of a request whose collections RefusedCollections passed:
// their members it reads as they are.  A job's name, its
// document's name and the requesting user may hold no control characters.
// A job may name one of the printer's saved sizes; a printer's request a
// named size of its own, which is then saved (TakeReadySizes).
std::vector<Refusal> RefusedValues(ipp_t *request, const Model &model,
                                   const std::vector<std::string> &saved = {});

// Whether a refused attribute can go back in the answer as it came: not a
// collection (whose members may be malformed), and of a syntax libcups
// writes as it read it.  Another goes back as its name alone, "unsupported".
bool EchoedAsItCame(ipp_attribute_t *attr);

// The request's collections (of any operation) whose members PAPPL could
// not read: a member without a value at any depth, or one of another syntax
// where PAPPL reads it (media-col's, a contact's).  Asked before
// RefusedValues, which does not look for these again.
std::vector<Refusal> RefusedCollections(ipp_t *request);

// What is wrong with a page override's "media" or "media-col" (held to a
// job's: a size of the model's list, a saved size, a custom size within its
// range; a media-col names its size), in words a user can act on; empty
// when it is fine.
std::string OverrideMediaProblem(const Model &model, ipp_attribute_t *attr,
                                 const std::vector<std::string> &saved = {});

// A job's "media" naming a custom size ("custom_3x1.5in_3x1.5in") becomes
// the same size as "media-col", which PAPPL honours (it drops such a name
// without a word).  A name that is no size is left for the check.
void CustomMediaToMediaCol(ipp_t *request);

// Size names of earlier versions ("oe_w144h72_2x1in") become today's
// ("oe_2x1-label_2x1in"), which PAPPL knows.
void MediaAliasesToNames(ipp_t *request, const Model &model);

// The tear offset PAPPL 1.3 refuses under its own name: taken out of the
// request; *hmm set when there was one.
bool TakeTearOffset(ipp_t *request, int *hmm);

// What a setting (its IPP name, with or without "-default") must be, in
// IPP's unit and the user's, after the value given: " (50 mm): it must be
// -2540 to 2540 hundredths of a millimetre (-25.4 to 25.4 mm)"; empty for a
// setting of no known range.
std::string AllowedValues(const Model &model, std::string_view name, std::optional<int> given);

}  // namespace druvapp
