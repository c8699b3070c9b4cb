// The module above, which uses the one below as it declares.
#pragma once

#include "Low/Low.h"
