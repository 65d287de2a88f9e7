// What every subcommand shares: exit codes and reports, option parsing,
// whole-file input and output, and batches of inputs.
#pragma once

#include "arguments.h"
#include "batches.h"
#include "file_replacing.h"
#include "reports.h"
