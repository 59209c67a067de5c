// The tool's binding to the terminal library: every function of its header
// (the requests, the link, the outcome and answer getters, the late answers
// and the wait-callback registration), resolved by name when the program loads.
#pragma once

#include <vantelo.h>
