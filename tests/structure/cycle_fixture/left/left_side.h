// A fixture of tests/structure: two folders that include each other.
#pragma once
#include "right/right_side.h"
