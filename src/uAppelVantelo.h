// The tool's binding to the terminal library: the nine entry points and the
// wait-callback registration, resolved by name when the program loads.
#pragma once

#include <vantelo.h>
