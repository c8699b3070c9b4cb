// A module low in the layers that reaches up into the module above it.
#pragma once

#include "High/High.h"
#include "Low/LowDetail.h"
