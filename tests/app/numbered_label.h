// Labels that carry their own number, in each document format the app
// takes, and the reading of that number back from what a printer got.
#pragma once

#include <string>
#include <vector>

namespace druvapptest {

// A 2 x 1 inch label at 203 dpi whose picture encodes `number` (below
// 16384) in sixteen bars: a black bar at each end and fourteen bits between.
std::string NumberedPng(int number);
std::string NumberedPwg(int number);
std::string NumberedPdf(int number);
// One page per number, in order: a PDF, or a client raster of the kind
// asked (PWG sgray_8 and black_1, Apple raster).
enum class RasterKind { kPwgGrey8, kPwgBlack1, kUrf };
std::string NumberedPdfPages(const std::vector<int> &numbers);
std::string NumberedRaster(const std::vector<int> &numbers, RasterKind kind);
// A raw DRUV job printing the number as text.
std::string NumberedRaw(int number);

// The numbers of every label in one job's bytes; -1 for a label whose
// picture holds no number.
std::vector<int> LabelNumbers(const std::string &job_bytes);

}  // namespace druvapptest
