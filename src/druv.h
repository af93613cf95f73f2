// DRUV command writer: job setup, label framing and user command blocks.
#pragma once

#include "devmode.h"

int DRUV_SendJobStart(DEVMODE *dm);
int DRUV_SendUserCommand(DEVMODE *dm, int selector);
int DRUV_SendPageStart(DEVMODE *dm);
int DRUV_SendPageEnd(DEVMODE *dm);
int DRUV_SendJobEnd(DEVMODE *dm);
