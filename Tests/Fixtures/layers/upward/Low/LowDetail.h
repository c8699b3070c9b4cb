// A header of the module's own.
#pragma once
