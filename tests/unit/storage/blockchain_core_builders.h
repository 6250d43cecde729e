#pragma once

// The signed record builders moved to support/ledger_builders.h; this header stays for
// the test files that still include it by this name.

#include "support/ledger_builders.h"
