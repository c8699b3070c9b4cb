// The other of the two.
#pragma once

#include "Ring/Ring.h"
