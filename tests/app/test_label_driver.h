// Just enough of a label printer for PAPPL to create one: the driver
// callback of the tests that build a PAPPL system in their own process.
#pragma once

#include <pappl/pappl.h>

#include <cstring>

namespace druvtest {

inline bool TestLabelDriver(pappl_system_t *, const char *, const char *, const char *,
                            pappl_pr_driver_data_t *data, ipp_t **, void *) {
  std::strcpy(data->make_and_model, "Test Label Printer");
  data->format = "application/octet-stream";
  data->kind = PAPPL_KIND_LABEL;
  data->num_resolution = 1;
  data->x_resolution[0] = data->y_resolution[0] = data->x_default = data->y_default = 203;
  data->color_supported = data->color_default = PAPPL_COLOR_MODE_MONOCHROME;
  data->raster_types = PAPPL_PWG_RASTER_TYPE_BLACK_1;
  data->num_media = 1;
  data->media[0] = "oe_2x1-label_2x1in";
  std::strcpy(data->media_default.size_name, data->media[0]);
  data->media_default.size_width = 5080;
  data->media_default.size_length = 2540;
  data->media_ready[0] = data->media_default;
  data->num_source = 1;
  data->source[0] = "main-roll";
  return true;
}

}  // namespace druvtest
