// The option handling that fills the settings record from a job, its PPD
// and the printer's saved settings (the record itself: druv/devmode.h).
#pragma once

#include <cups/cups.h>
#include <cups/ppd.h>

#include <string>

#include "druv/core.h"
#include "druv/devmode.h"

// ---- Applying options ----------------------------------------------------
//
// Each step works on the job it is handed: its current paper size (which
// applying "PageSize" sets and the limits read), the lengths as it gave them,
// and its log.  A new job starts from ResetCurrentPaperSize, which forgets
// the given lengths too.

void ResetCurrentPaperSize(druv::JobContext &job);

// What SetDevmodeFromOptions sets before any option: the default gap height.
// A caller that applies options without a PPD starts from here too.
void SetDevmodeDefaults(druv::JobContext &job, DEVMODE *dm);
short SetDevmodeFromOptions(druv::JobContext &job, CupsLibrary *cups, ppd_file_t *ppd, DEVMODE *dm,
                            int num_options, cups_option_t *options);
short SetDevmodeFromOption(druv::JobContext &job, CupsLibrary *cups, ppd_file_t *ppd, DEVMODE *dm,
                           int id, const char *value);
// Typed forms of SetDevmodeFromOption(job, nullptr, nullptr, ...), for a
// caller that holds numbers rather than option text: the same field, bit and
// warning as the text of `value` would give, with nothing to read back.  A
// whole number of an integer option (Darkness, Interval, PrintSpeed ...);
// a length in points, `shown` naming it in the limits step's warning.
void SetDevmodeNumber(druv::JobContext &job, DEVMODE *dm, int id, int value);
void SetDevmodeLength(druv::JobContext &job, DEVMODE *dm, int id, float points,
                      const std::string &shown);

// The limits step of SetDevmodeFromOptions: holds the record's lengths to
// their ranges, those that depend on the label to the job's current paper
// size.  A caller without a PPD applies each option with
// SetDevmodeFromOption(job, nullptr, nullptr, ...) (PageSize and Resolution
// need a PPD: such a caller sets the paper size and resolution itself), then
// calls this.
void ApplyDevmodeLimits(druv::JobContext &job, DEVMODE *dm);
float OnValidValue(float value, float minimum, float maximum);
int GetOptionIndexByChoice(druv::JobContext &job, CupsLibrary *cups, ppd_file_t *ppd, int id,
                           const char *choice);
short GetOptionCodeByChoice(druv::JobContext &job, CupsLibrary *cups, ppd_file_t *ppd, int id,
                            const char *choice, char *code);
int SetMetricString(char *buffer, CupsLibrary *cups);
int GetPpdOptions(ppd_file_t *ppd, ppd_option_t ***list);
// Appends the options of group and of its subgroups (depth first) to the
// array at *list, which grows with std::realloc; returns the new count.
int bGetPpdGroupOptions(ppd_group_t *group, int count, ppd_option_t ***list);

// ---- Option collection ---------------------------------------------------

struct PDEV;

short bInitCupsOptions(PDEV *pdev, char **argv);
int GetPrinterOptions(druv::JobContext &job, const char *printer, cups_option_t **options,
                      CupsLibrary *cups);

int GetPrinterOptionsCommand(druv::JobContext &job, cups_option_t **options, CupsLibrary *cups,
                             ppd_file_t *ppd, const char *keyword, int *num_options);
