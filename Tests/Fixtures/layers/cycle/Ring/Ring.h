// One of two modules that declare they use each other.
#pragma once

#include "Chain/Chain.h"
