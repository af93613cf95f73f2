// The app's icon: a label printer with a label of bars coming out of it,
// drawn at any size as a PNG.
#pragma once

#include <pappl/pappl.h>

#include <string>

namespace druvapp {

// A size x size grey PNG with transparency; empty when it cannot be made.
std::string IconPng(unsigned size);

// The icon in the web pages' header and as the pages' icon, and the app's
// name beside it.  Before the system runs: PAPPL keeps the first.
void AddIcons(pappl_system_t *system);

}  // namespace druvapp
