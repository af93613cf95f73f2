// A client's own raster (PWG or Apple) held to the filter's checks: its
// page header as the client sent it, and what the filter would make of it.
#pragma once

#include <cups/raster.h>

#include <string>

#include "printers/models.h"

namespace druvapp {

// The page a client raster gives, as the filter lays it out.
struct ClientPage {
  unsigned width = 0;  // dots of the label bitmap
  unsigned height = 0;
  float paper_width = 0;  // points, the label's SIZE
  float paper_length = 0;
  bool substituted = false;  // too large: the first label size instead
};

// False with *error set for a page the filter refuses (its depth, line
// length or copy count); else the page as the filter would print it on
// this model.
bool ClientRasterPage(const cups_page_header2_t &h, const Model &model, ClientPage *page,
                      std::string *error);

}  // namespace druvapp
