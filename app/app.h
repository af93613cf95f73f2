// The app's front: what main.cpp needs to build the printer application's
// system (its drivers, pages, state, login checks and document path).
#pragma once

#include "attributes.h"
#include "auth.h"
#include "cli.h"
#include "cliquery.h"
#include "commandspage.h"
#include "device.h"
#include "discovery.h"
#include "documents.h"
#include "door.h"
#include "drivers.h"
#include "folders.h"
#include "icon.h"
#include "jobids.h"
#include "jobs.h"
#include "labelpage.h"
#include "labels.h"
#include "preview.h"
#include "rasterjob.h"
#include "statefile.h"
#include "store.h"
