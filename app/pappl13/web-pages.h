// PAPPL 1.3.1's own web pages, served once the app's check let the client
// in (server/auth.h puts the check in front of them).
#pragma once

#include <pappl/pappl.h>

#include <string_view>

namespace druvapp {

// Serves PAPPL's own page of this path: a printer's page by its path below
// the printer's ("" its home page, "printing" its defaults; object the
// printer), a system page by its own ("/config", "/security"; object the
// system).  True once answered: a page PAPPL's library lacks gets an
// error, never a page unchecked.
bool ServePapplPage(pappl_client_t *client, std::string_view path, void *object);

// Whether this thread is serving PAPPL's printing defaults page (the Label
// page takes some of its settings over).
bool ServingPapplDefaultsPage();

}  // namespace druvapp
